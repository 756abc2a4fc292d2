#include "download/PackageFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "platform/base/FileError.h"

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(strerror(error)); }

// Takes the group's and others' write bits off the open file.
bool ownerWritesAlone(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && ::fchmod(fd, status.st_mode & 0755) == 0;
}

}  // namespace

PackageFile::~PackageFile() {
  if (FFd >= 0) ::close(FFd);
}

bool PackageFile::ContinueAt(qint64 good) {
  // Opened without following a link, then checked on the open file itself: a name swapped
  // in the shared folder between a check and the open cannot redirect our writes. Without
  // waiting, too: opening a named pipe for writing would wait for a reader forever.
  const int fd = ::open(QFile::encodeName(FPath).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                    status.st_uid == ::geteuid() && status.st_size >= good;
  if (!ours || !ownerWritesAlone(fd) || ::ftruncate(fd, good) != 0) {
    ::close(fd);
    return false;
  }
  if (FFd >= 0) ::close(FFd);
  FFd = fd;
  FMadeHere = false;
  FContinuedAt = good;
  return true;
}

Check PackageFile::WriteAt(qint64 offset, const char* data, qsizetype size) {
  if (FFd < 0)
    if (Check opened = openEmptied(); !opened.Ok()) return opened;
  while (size > 0) {
    const ssize_t written = ::pwrite(FFd, data, static_cast<size_t>(size), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      return refused(FileError(FileAction::Write, FPath, systemReason(written < 0 ? errno : ENOSPC)).Message());
    data += written;
    size -= written;
    offset += written;
  }
  return Passed();
}

Check PackageFile::KeepOnly(qint64 good) {
  if (FFd < 0) return Passed();
  if (good == 0 && FMadeHere) {
    ::close(FFd);
    FFd = -1;
    FMadeHere = false;
    QFile::remove(FPath);
    return Passed();
  }
  if (::ftruncate(FFd, good) != 0) return refused(FileError(FileAction::Write, FPath, systemReason(errno)).Message());
  return Passed();
}

Check PackageFile::Sync() {
  if (FFd >= 0 && ::fdatasync(FFd) != 0)
    return refused(FileError(FileAction::Write, FPath, systemReason(errno)).Message());
  return Passed();
}

// Always a new file: opening the one at the name would write through a symbolic or hard link
// to a file elsewhere, or into a file that another user of a shared folder owns and may
// change between the signature check and the install.
Check PackageFile::openEmptied() {
  const QByteArray name = QFile::encodeName(FPath);
  if (::unlink(name.constData()) != 0 && errno != ENOENT)
    return refused(FileError(FileAction::Create, FPath, systemReason(errno)).Message());
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return refused(FileError(FileAction::Create, FPath, systemReason(errno)).Message());
  if (!ownerWritesAlone(fd)) {
    const int error = errno;
    ::close(fd);
    ::unlink(name.constData());
    return refused(FileError(FileAction::Create, FPath, systemReason(error)).Message());
  }
  FFd = fd;
  FMadeHere = true;
  return Passed();
}

Check PackageFile::refused(const QString& fileErrorText) const {
  return Refuse(DownloadMessage::CannotWrite, fileErrorText, {FPath});
}
