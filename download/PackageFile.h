// The package on disk while its ranges arrive. A fresh file is created anew (whatever had
// the name is removed) only when the first range is written; a resumed one continues the
// file the previous run left. After every write the file holds exactly the bytes written so
// far. A file that cannot be made or written is refused (CannotWrite), with the system's reason.
// The file is writable by its owner alone (the user's umask may say otherwise): another user
// must not change the bytes the road checks and starts.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "download/Result.h"

class PackageFile {
 public:
  explicit PackageFile(const QString& path) : FFile(path) {}

  // Continues the file at `path` after its first `good` bytes (the rest is cut off). False,
  // with nothing changed, unless it is a plain file of ours with no other name, holding at
  // least `good` bytes: the next write then starts a new file.
  bool ContinueAt(qint64 good);
  // Adds a range at the end.
  Check Append(const QByteArray& bytes);
  // Makes `bytes` the whole content (a server that sent the whole package at once).
  Check Replace(const QByteArray& bytes);
  // Puts what was written on the disk itself, so that it survives the machine going off.
  Check Sync();
  QString Path() const { return FFile.fileName(); }
  // Bytes in the file so far.
  qint64 Size() const { return FWritten; }
  // The open file (for reading as well as writing), for the road's checks of what it wrote;
  // -1 before the first write. Valid while this object lives.
  int Descriptor() const { return FFile.isOpen() ? FFile.handle() : -1; }

 private:
  Check openEmptied();
  Check write(const QByteArray& bytes);
  Check refused(const QString& fileErrorText) const;

  QFile FFile;
  qint64 FWritten = 0;
};
