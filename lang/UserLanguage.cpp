#include "lang/UserLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "lang/QnLangGlobalDataModule.h"

namespace {

constexpr int kItaliano = 1;
constexpr int kInglese = 2;

// Qt's translation file for a language of the program; Francese shows Italian texts.
QString toolkitLocaleOf(int language) { return language == kInglese ? QString() : QStringLiteral("it"); }

}  // namespace

int LanguageForLocale(const QStringList& uiLanguages) {
  for (const QString& name : uiLanguages) {
    const QString language = name.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
    if (language == QLatin1String("it")) return kItaliano;
    if (language == QLatin1String("en")) return kInglese;
  }
  return kItaliano;
}

int UserLanguage() {
  // The "C" locale (no language set) lists "C", which is no language of the program.
  return LanguageForLocale(QLocale::system().uiLanguages());
}

void ApplyUserLanguage() {
  if (DataModuleQnLangGlobal) DataModuleQnLangGlobal->siLangDispatcherGlobal->SetActiveLanguage(UserLanguage());
}

ToolkitTranslation::ToolkitTranslation() = default;

ToolkitTranslation::~ToolkitTranslation() = default;  // a translator leaves the application as it goes

bool ToolkitTranslation::Follow(int language) {
  FTranslator.reset();
  const QString locale = toolkitLocaleOf(language);
  if (locale.isEmpty()) return true;
  if (!QCoreApplication::instance()) return false;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QLocale(locale), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  QCoreApplication::installTranslator(translator.get());
  FTranslator = std::move(translator);
  return true;
}
