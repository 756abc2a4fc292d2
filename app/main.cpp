// ombrevia-download: the command line's answers and the display check, then start-up in the
// fixed order, the message loop, shut-down in reverse.
#include <QApplication>
#include <optional>

#include "app/CommandLine.h"
#include "app/ModuleList.h"
#include "app/OmbreviaMainForm.h"
#include "app/ProgramTexts.h"
#include "download/DownloadSettings.h"
#include "fileutils/_QnFileUtils.h"
#include "lang/QnLangGlobalDataModule.h"
#include "lang/UserLanguage.h"
#include "platform/base/NumberFormat.h"
#include "platform/ui/Application.h"
#include "platform/ui/BusyCursor.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/StyleManager.h"
#include "progress/QnProgressSink.h"
#include "settings/QnSharedFolders.h"
#include "settings/_QnProductManager.h"
#include "web/_QnWebUtils.h"

namespace {

QStringList argumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Answered before any window or query, and with no display needed, in the user's language.
  TsiLang texts;
  LoadProgramTexts(texts);
  texts.SetActiveLanguage(UserLanguage());
  if (const std::optional<int> answered = AnswerHelpOrVersion(argumentsOf(argc, argv), texts)) return *answered;
  if (!DisplayNamed(argumentsOf(argc, argv), texts)) return 1;
  std::optional<DisplayStartWatch> displayWatch(std::in_place, argumentsOf(argc, argv), texts);
  QApplication toolkit(argc, argv);
  displayWatch.reset();
  if (const std::optional<int> refused = RefuseArguments(QCoreApplication::arguments(), texts)) return *refused;
  // The window's class (WM_CLASS, the application's name) and desktop entry tie it to the menu
  // entry, so that docks show its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("example.quarnell.OmbreviaDownload"));
  QApplication::setWindowIcon(ProgramIcon());
  // The library core reaches the boxes, the busy pointer and the progress window through these.
  WidgetDialogs dialogs;
  const ScopedService<Dialogs> dialogsInForce(dialogs);
  WaitCursorIndicator waitCursor;
  const ScopedService<BusyIndicator> waitCursorInForce(waitCursor);
  TQnProgressWindowSink progressWindow;
  const ScopedService<ProgressSink> progressWindowInForce(progressWindow);
  ModuleList modules;
  // The library's modules in their fixed order.
  modules.Start(LangStartUp, LangShutDown);
  modules.Start(ApplyUserLanguage, nullptr);  // Italian unless the user's locale asks for English
  modules.Start(OpenFileRegistryStartUp, OpenFileRegistryShutDown);
  modules.Start([] { ProductList = std::make_unique<TQnQuarnellProductList>(); }, [] { ProductList.reset(); });
  modules.Start(SettingsStartUp, SettingsShutDown);
  modules.Start([] { SetDecimalSeparator(QLatin1Char('.')); }, nullptr);
  modules.Start([] { HttpManager = std::make_unique<TQnHttpManager>(); }, [] { HttpManager.reset(); });

  Application application(QStringLiteral("ombrevia-download"));
  application.RunHandler([] { StyleManager::Activate(QStringLiteral("Charcoal Dark Slate")); });
  TMainFormDownloadSetup form(DownloadServiceUrl());
  MainFormDownloadSetup = &form;
  application.SetMainForm(&form);
  return application.Run();
}
