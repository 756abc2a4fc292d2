#include "download/DownloadLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>

DownloadLock::DownloadLock(const QString& targetPath) {
  const QByteArray folder = QFile::encodeName(QFileInfo(targetPath).absolutePath());
  // Not inherited by what the download starts: the lock ends with this object.
  FFolder = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFolder < 0) return;
  int locked;
  do locked = ::flock(FFolder, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  FHeld = locked == 0 || errno != EWOULDBLOCK;
}

DownloadLock::~DownloadLock() {
  if (FFolder >= 0) ::close(FFolder);
}
