// The program's own texts in every language (resources/program.tsv): the window's captions,
// labels and accessible names, and the answers of the command line.
#pragma once

#include <QString>

class TsiLang;

// Adds the program's texts to `table` as strings keyed "Window.ButtonSalva", "Label.Download"...
void LoadProgramTexts(TsiLang& table);
