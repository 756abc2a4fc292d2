// One download at a time into a package file's folder: a second window of the tool asked to
// fetch into the same file while the first still does is refused, instead of both writing
// (and resuming) one file. The lock is an advisory lock (flock) on the folder itself, so
// every process that reaches the folder, whatever its environment or its spelling of the
// path, meets the same lock; it dies with its holder, so a killed download never blocks the
// next one. A folder holds the download of one package at a time.
//
// Threads: one thread.
#pragma once

#include <QString>

#include "platform/base/FileDescriptor.h"

class DownloadLock {
 public:
  // Takes the lock of `targetPath`'s folder if it is free, without waiting.
  explicit DownloadLock(const QString& targetPath);

  // False when another download into the folder holds it. True also when the folder cannot
  // be opened or its file system takes no locks: the download then meets its own error, or
  // goes on unlocked rather than not at all.
  bool Held() const { return FHeld; }

 private:
  FileDescriptor FFolder;  // holds the lock while open
  bool FHeld = true;
};
