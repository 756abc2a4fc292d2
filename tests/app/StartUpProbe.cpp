// A program for tests that run as another user or with another environment: it goes through
// the tool's start-up as main does (modules, settings, the default folder and what the
// start-up tells the user) or takes the download lock, and prints what came out.
//   startup_probe places        folder=<default folder>, one line per box, then the trust
//                               settings in force: server=<query URL>, keys=<keys|refused>
//   startup_probe lock PATH     "held" or "refused", then holds the lock until stdin ends
// A box prints as "box:<Information|Warning|Error>:<text, line breaks as \n>".
#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "app/DestinationFolder.h"
#include "app/TrustedSettingsReport.h"
#include "download/DownloadLock.h"
#include "download/DownloadSettings.h"
#include "lang/QnLangGlobalDataModule.h"
#include "platform/base/Dialogs.h"
#include "settings/QnSharedFolders.h"
#include "settings/_QnProductManager.h"

namespace {

class PrintedBoxes final : public Dialogs {
 public:
  void Show(MessageKind kind, const QString&, const QString& text) override {
    const char* kinds[] = {"Information", "Warning", "Error"};
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::printf("box:%s:%s\n", kinds[static_cast<int>(kind)], oneLine.toUtf8().constData());
  }
  bool Confirm(const QString&, const QString&) override { return false; }
};

int places() {
  PrintedBoxes boxes;
  const ScopedService<Dialogs> boxesInForce(boxes);
  LangStartUp();
  ProductList = std::make_unique<TQnQuarnellProductList>();
  SettingsStartUp();
  const QString folder = GetDefaultDownloadFolder();
  std::printf("folder=%s\n", folder.toUtf8().constData());
  ReportUnusableDownloadFolder(folder);
  ReportUntrustedSettings();
  std::printf("server=%s\n", DownloadServiceUrl().toUtf8().constData());
  const Result<QStringList> keys = PackagePublicKeysSetting();
  std::printf("keys=%s\n", keys.Ok() ? keys.Value().join(QLatin1Char(',')).toUtf8().constData() : "refused");
  SettingsShutDown();
  ProductList.reset();
  LangShutDown();
  return 0;
}

int lock(const QString& path) {
  const DownloadLock held(path);
  std::printf("%s\n", held.Held() ? "held" : "refused");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments().mid(1);
  if (args.value(0) == QLatin1String("places")) return places();
  if (args.value(0) == QLatin1String("lock") && args.size() == 2) return lock(args[1]);
  std::fprintf(stderr, "usage: startup_probe places | lock PATH\n");
  return 2;
}
