// Which of the program's languages the user reads, and Qt's own texts (the buttons of its
// boxes, its folder picker) kept in the same language as the selection.
//
// The choice follows the user's own language setting, as the desktop keeps it per user: the
// locale's list of languages (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG). The first language of
// that list that the program speaks wins: Italian gives Italiano (1), English gives Inglese
// (2). When none of them is one of these, or no locale is set, Italiano (the default language).
// Francese is never chosen: its texts are Italian ones.
//
// Threads: the user-interface thread.
#pragma once

#include <QStringList>
#include <memory>

class QTranslator;

// The program's language (1 Italiano, 2 Inglese) for the locale languages `uiLanguages`
// (BCP 47 names such as "it-IT", "en", "de-DE"), in the user's order of preference.
int LanguageForLocale(const QStringList& uiLanguages);

// The program's language for this user's locale.
int UserLanguage();

// Makes the user's language the active one of the language selection (nothing before the
// language module has started).
void ApplyUserLanguage();

// Qt's own translations for one of the program's languages: installed on the application
// while it lives, replaced when the language changes. English needs none (Qt's own texts).
class ToolkitTranslation {
 public:
  ToolkitTranslation();
  ~ToolkitTranslation();
  ToolkitTranslation(const ToolkitTranslation&) = delete;
  ToolkitTranslation& operator=(const ToolkitTranslation&) = delete;

  // Installs Qt's translation for `language` (1 to 3), removing the one before. False when
  // the language needs one and it cannot be loaded (not installed: Qt's texts stay English)
  // or no application object exists yet.
  bool Follow(int language);

 private:
  std::unique_ptr<QTranslator> FTranslator;
};
