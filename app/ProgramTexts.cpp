#include "app/ProgramTexts.h"

#include "lang/TsiLang.h"

// The table lives in this static library; naming its resource keeps the linker from dropping it.
static void loadProgramResource() { Q_INIT_RESOURCE(app); }

void LoadProgramTexts(TsiLang& table) {
  loadProgramResource();
  table.LoadTable(QStringLiteral(":/app/program.tsv"));
}
