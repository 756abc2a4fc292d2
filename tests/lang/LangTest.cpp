/*
 * Checks the global language module. Each fixture test starts the module and shuts it down
 * afterwards. Selecting a language on the dispatcher switches the shared table's texts and
 * `CurrentLanguageIndex`. It also switches the properties of every window table handed to
 * `SetGlobalLangDispatcher`, where an empty cell falls back to the Italian column.
 * `LanguageForLocale` picks the start language from the user's locale list. Qt's own translation
 * is installed with the module and removed again by `LangShutDown`.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QRegularExpression>

#include "lang/QnLangGlobalDataModule.h"
#include "lang/UserLanguage.h"

namespace {

// Pairs `LangStartUp` in the constructor with `LangShutDown` in the destructor, so every `TEST_F`
// here runs between exactly one start and one shutdown.
class LanguageModule : public ::testing::Test {
 protected:
  LanguageModule() { LangStartUp(); }
  ~LanguageModule() override { LangShutDown(); }
  // These tests use the dispatcher and the table only while the module is started, since both are
  // reached through `DataModuleQnLangGlobal`.
  TsiLangDispatcher& Dispatcher() { return *DataModuleQnLangGlobal->siLangDispatcherGlobal; }
  TsiLang& Table() { return *DataModuleQnLangGlobal->siLangGlobal; }
};

}  // namespace

TEST_F(LanguageModule, StartsInItalianAndFollowsTheSelection) {
  EXPECT_EQ(CurrentLanguageIndex, 1);
  EXPECT_EQ(Dispatcher().ActiveLanguage(), 1);
  EXPECT_EQ(Dispatcher().LangNames, (QStringList{"Italiano", "Inglese", "Francese"}));
  ASSERT_EQ(DataModuleQnLangGlobal->siLangSearchStringList->size(), 1u);
  // English (2) and French (3) both give `CurrentLanguageIndex` 2, so that index only tells
  // Italian apart from any other selection.
  for (int language : {2, 3}) {
    Dispatcher().SetActiveLanguage(language);
    EXPECT_EQ(CurrentLanguageIndex, 2);
  }
  Dispatcher().SetActiveLanguage(1);
  EXPECT_EQ(CurrentLanguageIndex, 1);
}

// The third column of each row is empty. Selecting French (3) therefore shows the first, Italian
// column, as with "Interrompi" below.
TEST_F(LanguageModule, AWindowTableFollowsTheSelectionWithItalianForEmptyTexts) {
  QLabel button, caption;
  TsiLang windowTable;
  windowTable.AddProperty(&button, "text", {"Interrompi", "Stop", ""});
  windowTable.AddProperty(&caption, "text", {"Operazione in corso...", "Processing...", ""});
  windowTable.DoNotTranslate = {"FileName"};
  windowTable.AddProperty(&caption, "FileName", {"a", "b", "c"});  // never translated
  SetGlobalLangDispatcher(&windowTable);
  EXPECT_EQ(DataModuleQnLangGlobal->siLangSearchStringList->size(), 1u);  // none added
  Dispatcher().SetActiveLanguage(2);
  EXPECT_EQ(button.text(), "Stop");
  EXPECT_EQ(caption.text(), "Processing...");
  EXPECT_FALSE(caption.property("FileName").isValid());
  Dispatcher().SetActiveLanguage(3);
  EXPECT_EQ(button.text(), "Interrompi");
  EXPECT_EQ(Table().GetText("STR_GEN_ANNULLA"), "Annulla");  // Francese empty: Italiano
  Dispatcher().SetActiveLanguage(2);
  EXPECT_EQ(Table().GetText("STR_GEN_ANNULLA"), "Cancel");
  SetGlobalLangDispatcher(nullptr);  // ignored
}

// `GetTextIn(key, n)` reads column n directly, while `GetText` follows the active language.
TEST_F(LanguageModule, TheSharedTableHoldsEveryRow) {
  EXPECT_EQ(Table().DialogCaptionKeys().size(), 15);
  EXPECT_EQ(Table().GetDialogCaption("No To All"), "N&o to All");
  const QStringList keys = Table().StringKeys();
  ASSERT_EQ(keys.size(), 732);
  struct Family {
    const char* pattern;
    int rows;
  };
  // The ten prefixes are disjoint and their counts add up to 717, so 15 of the 732 keys belong to
  // no family. The `[1-57]` class matches 001 to 005 plus 007, which gives the six `STR_VT` rows.
  for (const Family& family :
       {Family{"^STR_BUON", 4}, Family{"^STR_GEN_CAD_LT_", 12}, Family{"^STR_GEN_CMD_MICMAC_\\d{3}$", 59},
        Family{"^STR_GEN_COLOR_", 24}, Family{"^STR_GEN_ERRORE", 19}, Family{"^STR_GEN_ID_\\d{3}$", 574},
        Family{"^STR_GEN_SALVATAGGIO", 2}, Family{"^STR_GEN_UPLOAD_", 2}, Family{"^STR_START_\\d{3}$", 15},
        Family{"^STR_VT_00[1-57]$", 6}}) {
    SCOPED_TRACE(family.pattern);
    EXPECT_EQ(keys.filter(QRegularExpression(family.pattern)).size(), family.rows);
  }
  int withFrench = 0;
  for (const QString& key : keys) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_FALSE(Table().GetTextIn(key, 1).isEmpty());
    EXPECT_FALSE(Table().GetTextIn(key, 2).isEmpty());
    // Falling back to the default language is switched off only for the French lookup. An empty
    // French cell then counts as empty instead of reading as Italian, and the setting is restored
    // before the next check.
    Table().UseDefaultLanguage = false;
    withFrench += !Table().GetTextIn(key, 3).isEmpty();
    Table().UseDefaultLanguage = true;
    EXPECT_FALSE(Table().GetTextIn(key, 1).contains("TODO"));
  }
  // Only two keys carry their own French text; every other French cell is empty.
  EXPECT_EQ(withFrench, 2);
  struct Fixed {
    const char* key;
    const char* italiano;
    const char* inglese;
  };
  for (const Fixed& row :
       {Fixed{"STR_BUONPOMERIGGIO", "Buon pomeriggio", "Good afternoon"},
        Fixed{"STR_GEN_HOCOMPRESO", "Ho compreso", "I got it"}, Fixed{"STR_GEN_SI", "Sì", "Yes"},
        Fixed{"STR_GEN_CAD_LT_TRATTI_PUNTI", "TRATTI-PUNTI", "DASHES-DOTS"},
        Fixed{"STR_GEN_COLOR_GRAY3", "Grigio3", "Gray3"}, Fixed{"STR_GEN_COLOR_SALAD", "Verde sedano", "Salad"},
        Fixed{"STR_GEN_ERRORE", "Errore", "Error"},
        Fixed{"STR_GEN_SALVATAGGIO_2", "Attendere... salvataggio e chiusura in corso.", "Saving..."}}) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Table().GetTextIn(row.key, 1), QString::fromUtf8(row.italiano));
    EXPECT_EQ(Table().GetTextIn(row.key, 2), QString::fromUtf8(row.inglese));
  }
  EXPECT_TRUE(Table().GetTextIn("STR_GEN_ERRORE_MICMAC_010", 1).contains('\n'));  // multi-line texts
}

// Entries are tried in order, and the first one the program has texts for decides. A region or
// separator after the language code, as in "it_CH", does not matter. Anything unmatched, including
// an empty list, gives 1.
TEST(UserLanguage, TheFirstLanguageOfTheLocaleThatTheProgramSpeaksWins) {
  struct Case {
    QStringList uiLanguages;
    int language;
  };
  const Case cases[] = {
      {{"it-IT"}, 1},
      {{"en-GB"}, 2},
      {{"en"}, 2},
      {{"it_CH"}, 1},
      {{"de-DE", "en-US"}, 2},  // LANGUAGE=de:en: English before the default
      {{"en-US", "it-IT"}, 2},
      {{"it-IT", "en-US"}, 1},
      {{"fr-FR"}, 1},  // French texts are Italian ones: the default
      {{"C"}, 1},      // no locale set
      {{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uiLanguages.join(',').toStdString());
    EXPECT_EQ(LanguageForLocale(c.uiLanguages), c.language);
  }
}

// Qt's own texts (the folder picker's title, the boxes' buttons) follow the selection.
TEST_F(LanguageModule, QtsOwnTextsFollowTheSelection) {
  // Asks Qt's translator for a `QFileDialog` string, so the result shows which Qt translation is
  // installed at that moment.
  const auto pickerTitle = [] { return QCoreApplication::translate("QFileDialog", "Find Directory"); };
  ASSERT_EQ(Dispatcher().ActiveLanguage(), 1);
  const QString italian = pickerTitle();
  EXPECT_NE(italian, "Find Directory") << "Qt's Italian translation (qt6-translations-l10n) is not installed";
  // Ends on 1, so the fixture is left on Italian as it started. French (3) is expected to give the
  // Italian translation.
  for (int language : {2, 3, 1}) {
    SCOPED_TRACE(language);
    Dispatcher().SetActiveLanguage(language);
    EXPECT_EQ(pickerTitle(), language == 2 ? QString("Find Directory") : italian);
  }
  // Restarting afterwards gives the fixture destructor's `LangShutDown` a started module to shut
  // down.
  LangShutDown();
  EXPECT_EQ(pickerTitle(), "Find Directory");  // the module takes its translation with it
  LangStartUp();
}
