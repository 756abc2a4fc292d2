// What "Salva e Installa" may start once the package is checked: a zip package is extracted
// next to itself and its first entry is the setup; a package without extension is its own
// setup; otherwise the program named like the package without its extension. Only a plain
// file of this user's own is started; anything else goes to the program registered for the
// package's type.
//
// Threads: the user-interface thread.
#pragma once

#include <QString>

#include "download/Result.h"

struct InstallTarget {
  QString Path;        // what the shell is handed
  bool Setup = false;  // a setup program started (made executable first), not the package opened
};

// Prepares the install of the package at `packagePath`. Refused (ExtractionFailed, the
// package's name, the archive's error) when a zip package cannot be extracted; nothing is
// started then.
Result<InstallTarget> PrepareInstall(const QString& packagePath);
