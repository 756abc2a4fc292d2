/*
 * Builds one global language module that owns the system-wide dispatcher and the shared table,
 * loads that table from a resource, and selects language 1 on creation. Other tables join through
 * SetDispatcher and take the dispatcher's language. Only the shared table is listed for string
 * search. Each language change updates CurrentLanguageIndex and Qt's own translations.
 */
#include "lang/QnLangGlobalDataModule.h"

// Set by LangStartUp and cleared by LangShutDown; while it is null, SetGlobalLangDispatcher does
// nothing.
std::unique_ptr<TDataModuleQnLangGlobal> DataModuleQnLangGlobal;
qint32 CurrentLanguageIndex = 1;

namespace {

// Laid out as a table by hand.
// clang-format off
const QStringList kUntranslatedProperties = {
    "Category", "SecondaryShortCuts", "HelpKeyword", "InitialDir", "HelpKeyword", "ActivePage",
    "ImeName", "DefaultExt", "FileName", "FieldName", "PickList", "DisplayFormat",
    "EditMask", "KeyList", "LookupDisplayFields", "DropDownSpecRow", "TableName", "DatabaseName",
    "IndexName", "MasterFields", "SQL", "DeleteSQL", "UpdateSQL", "ModifySQL",
    "KeyFields", "LookupKeyFields", "LookupResultField", "DataField", "KeyField", "ListField"};
// clang-format on

}  // namespace

// The table lives in this static library; naming its resource keeps the linker from dropping it.
static void loadTableResource() { Q_INIT_RESOURCE(lang); }

// The shared table is loaded and attached here. DataModuleCreate then passes the same dispatcher
// again, which only lists the table for search and sets its language.
TDataModuleQnLangGlobal::TDataModuleQnLangGlobal()
    : siLangDispatcherGlobal(std::make_unique<TsiLangDispatcher>()), siLangGlobal(std::make_unique<TsiLang>()) {
  siLangDispatcherGlobal->OnLanguageChanged = [this](TsiLangDispatcher* sender) {
    siLangDispatcherGlobalLanguageChanged(sender);
  };
  siLangGlobal->DoNotTranslate = kUntranslatedProperties;
  loadTableResource();
  // A missing resource raises Exception, so the module is not built and LangStartUp passes the
  // exception on.
  siLangGlobal->LoadTable(QStringLiteral(":/lang/QnLangGlobal.tsv"));
  siLangGlobal->SetDispatcher(siLangDispatcherGlobal.get());
  DataModuleCreate();
}

TDataModuleQnLangGlobal::~TDataModuleQnLangGlobal() { DataModuleDestroy(); }

void TDataModuleQnLangGlobal::DataModuleCreate() {
  // A fresh list is made on each create; after DataModuleDestroy resets it, the guard in
  // SetDispatcher stops any further listing.
  siLangSearchStringList = std::make_unique<std::vector<TsiLang*>>();
  siLangDispatcherGlobal->DefaultLanguage = 1;
  siLangDispatcherGlobal->UseDefaultLanguage = true;
  siLangDispatcherGlobal->SetActiveLanguage(1);
  // The flag is true for the shared table only.
  SetDispatcher(siLangGlobal.get(), true);
}

void TDataModuleQnLangGlobal::DataModuleDestroy() { siLangSearchStringList.reset(); }

void TDataModuleQnLangGlobal::SetDispatcher(TsiLang* ASiLang, bool AFlagAddForSearchString) {
  if (!ASiLang) return;
  if (AFlagAddForSearchString && siLangSearchStringList) siLangSearchStringList->push_back(ASiLang);
  ASiLang->SetDispatcher(siLangDispatcherGlobal.get());
  ASiLang->SetActiveLanguage(siLangDispatcherGlobal->ActiveLanguage());
}

void TDataModuleQnLangGlobal::siLangDispatcherGlobalLanguageChanged(TsiLangDispatcher* Sender) {
  // An active language of 1 or below gives 1, and any higher one gives 2; for example, language 3
  // gives 2.
  CurrentLanguageIndex = Sender->ActiveLanguage() <= 1 ? 1 : 2;
  FToolkitTranslation.Follow(Sender->ActiveLanguage());
}

void SetGlobalLangDispatcher(TsiLang* ASiLang) {
  // Window tables are attached but never listed for search.
  if (DataModuleQnLangGlobal) DataModuleQnLangGlobal->SetDispatcher(ASiLang, false);
}

void LangStartUp() {
  CurrentLanguageIndex = 1;
  // The new module is fully built before any earlier one is destroyed.
  DataModuleQnLangGlobal = std::make_unique<TDataModuleQnLangGlobal>();
}

void LangShutDown() { DataModuleQnLangGlobal.reset(); }
