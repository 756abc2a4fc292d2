// What "Salva e Installa" hands to the shell once the road has handed the package on. Only a
// verified package is started, and only the bytes that were checked: a zip package is
// extracted, from the file the road holds open, into a new folder made for this install (mode
// 0700) and its first entry is the setup; any other package is itself the setup, placed in
// such a folder (the same file under a second name, or a copy). That folder is made in the
// destination folder, unless another user could rename it away there and put one of theirs
// at its name (the destination, or a folder above it, is another user's, or others may write
// it and it is not sticky): then in the user's own "Quarnell/Install/" of the cache folder.
// Nobody else can write in it, so nothing in it can be swapped before it starts, and the
// setup starts with it as its working folder. A package that could not be verified is not
// started: its folder is opened, and the user is told.
//
// Threads: the user-interface thread.
#pragma once

#include <QString>
#include <optional>

#include "download/DownloadedPackage.h"
#include "download/Result.h"

struct InstallTarget {
  QString Path;                   // what the shell is handed: a file in the install folder, or a folder to show
  QString WorkingFolder;          // where a program handed on starts: the install folder; empty for a folder shown
  bool Setup = false;             // a file of the package is handed on (a program is started), not a folder shown
  std::optional<Refusal> Notice;  // what the user is told besides (PackageNotVerified, the package's name)
};

// Prepares the install of `package`. A program handed on has been made executable for its
// owner; a file that is no program goes to the program registered for its type. Refused,
// with nothing started: ExtractionFailed (the package's name, the reason) when a zip package cannot be extracted or no install folder
// can be made where only this user can change it; what the extraction made is removed then.
Result<InstallTarget> PrepareInstall(const DownloadedPackage& package);
