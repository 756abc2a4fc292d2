// The package on disk while its ranges arrive: each range written where it belongs, as its
// bytes come, in any order. A fresh file is created anew (whatever had the name is removed)
// when the first bytes are written; a resumed one continues the file the previous run left.
// KeepOnly then cuts the file to its good prefix, so that what a stop or a failure leaves is
// exactly the bytes known to be good. A file that cannot be made or written is refused
// (CannotWrite), with the system's reason. The file is writable by its owner alone (the
// user's umask may say otherwise): another user must not change the bytes the road checks
// and starts.
//
// Threads: one thread.
#pragma once

#include <QString>

#include "download/Result.h"

class PackageFile {
 public:
  explicit PackageFile(const QString& path) : FPath(path) {}
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Continues the file at the path after its first `good` bytes (the rest is cut off). False,
  // with nothing changed, unless it is a plain file of ours with no other name, holding at
  // least `good` bytes: the next write then starts a new file.
  bool ContinueAt(qint64 good);
  // Writes `size` bytes at `offset`.
  Check WriteAt(qint64 offset, const char* data, qsizetype size);
  // Cuts the file to its first `good` bytes. A file this run made and kept nothing of is
  // removed: it holds nothing of the package.
  Check KeepOnly(qint64 good);
  // Puts what was written on the disk itself, so that it survives the machine going off.
  Check Sync();
  QString Path() const { return FPath; }
  // The good bytes of an earlier run this file continues after; 0 for a new file.
  qint64 ContinuedAt() const { return FContinuedAt; }
  // The open file (for reading as well as writing), for the road's checks of what it wrote;
  // -1 before the first write. Valid while this object lives.
  int Descriptor() const { return FFd; }

 private:
  Check openEmptied();
  Check refused(const QString& fileErrorText) const;

  QString FPath;
  int FFd = -1;
  bool FMadeHere = false;  // this run created the file
  qint64 FContinuedAt = 0;
};
