#include "download/DownloadLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>

// Not inherited by what the download starts: the lock ends with this object.
DownloadLock::DownloadLock(const QString& targetPath)
    : FFolder(::open(QFile::encodeName(QFileInfo(targetPath).absolutePath()).constData(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (FFolder.Fd() < 0) return;
  int locked;
  do locked = ::flock(FFolder.Fd(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  FHeld = locked == 0 || errno != EWOULDBLOCK;
}
