#include "download/PackageFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include "platform/base/FileError.h"

namespace {

// Takes the group's and others' write bits off the open file.
bool ownerWritesAlone(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && ::fchmod(fd, status.st_mode & 0755) == 0;
}

}  // namespace

bool PackageFile::ContinueAt(qint64 good) {
  // Opened without following a link, then checked on the open file itself: a name swapped
  // in the shared folder between a check and the open cannot redirect our writes. Without
  // waiting, too: opening a named pipe for writing would wait for a reader forever.
  const int fd = ::open(QFile::encodeName(FFile.fileName()).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                    status.st_uid == ::geteuid() && status.st_size >= good;
  if (!ours || !ownerWritesAlone(fd) || ::ftruncate(fd, good) != 0 || ::lseek(fd, good, SEEK_SET) != good ||
      !FFile.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  FWritten = good;
  return true;
}

Check PackageFile::Append(const QByteArray& bytes) {
  if (!FFile.isOpen())
    if (Check opened = openEmptied(); !opened.Ok()) return opened;
  return write(bytes);
}

Check PackageFile::Replace(const QByteArray& bytes) {
  if (!FFile.isOpen())
    if (Check opened = openEmptied(); !opened.Ok()) return opened;
  if (!FFile.resize(0) || !FFile.seek(0)) return refused(FileError(FileAction::Write, FFile).Message());
  FWritten = 0;
  return write(bytes);
}

Check PackageFile::Sync() {
  if (FFile.isOpen() && ::fdatasync(FFile.handle()) != 0)
    return refused(FileError(FileAction::Write, Path(), QString::fromLocal8Bit(strerror(errno))).Message());
  return Passed();
}

// Always a new file: opening the one at the name would write through a symbolic or hard link
// to a file elsewhere, or into a file that another user of a shared folder owns and may
// change between the signature check and the install.
Check PackageFile::openEmptied() {
  const bool named = QFileInfo(FFile.fileName()).isSymLink() || FFile.exists();
  if ((named && !FFile.remove()) || !FFile.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
    return refused(FileError(FileAction::Create, FFile).Message());
  if (!ownerWritesAlone(FFile.handle()))
    return refused(FileError(FileAction::Create, Path(), QString::fromLocal8Bit(strerror(errno))).Message());
  return Passed();
}

Check PackageFile::write(const QByteArray& bytes) {
  if (FFile.write(bytes) != bytes.size()) return refused(FileError(FileAction::Write, FFile).Message());
  FWritten += bytes.size();
  return Passed();
}

Check PackageFile::refused(const QString& fileErrorText) const {
  return Refuse(DownloadMessage::CannotWrite, fileErrorText, {Path()});
}
