#include "platform/base/TrustedFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/base/Exception.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/TextFile.h"

namespace trustedfile {

namespace {

constexpr int kMaxLinkHops = 40;  // as the system's own limit

QString accountName(uid_t uid) {
  const passwd* account = ::getpwuid(uid);
  return account ? QString::fromLocal8Bit(account->pw_name) : QString::number(uid);
}

Read unreadable(const QString& error) {
  Read read;
  read.Is = Read::Outcome::Unreadable;
  read.Error = error;
  return read;
}

Read unreadable(const QString& path, const QString& why) {
  return unreadable(QStringLiteral("\"%1\": %2").arg(path, why));
}

Read unreadable(const QString& path, int error) {
  return unreadable(path, QString::fromLocal8Bit(std::strerror(error)));
}

// Null when `status` (of `path`) passes the rule, else why not.
std::optional<Distrust> distrustOf(const struct stat& status, const QString& path) {
  if (status.st_uid != 0 && status.st_uid != ::geteuid())
    return Distrust{Distrust::Why::OwnedByOther, path, accountName(status.st_uid)};
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return Distrust{Distrust::Why::WritableByOthers, path, {}};
  return std::nullopt;
}

Read notTrusted(const Distrust& why) {
  Read read;
  read.Is = Read::Outcome::NotTrusted;
  read.Distrusted = why;
  return read;
}

}  // namespace

QString DistrustText(const Distrust& why) {
  return why.Reason == Distrust::Why::OwnedByOther
             ? QStringLiteral("%1 belongs to the user %2.").arg(why.Path, why.OwnerName)
             : QStringLiteral("Other users may write %1.").arg(why.Path);
}

Read ReadTrusted(const QString& path) {
  QString current = QFileInfo(path).absoluteFilePath();
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const QString folderPath = QFileInfo(current).path();
    const QByteArray name = QFile::encodeName(QFileInfo(current).fileName());
    // O_PATH: a folder that may be passed but not listed still counts.
    const FileDescriptor folder(::open(QFile::encodeName(folderPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.Fd() < 0) return errno == ENOENT || errno == ENOTDIR ? Read{} : unreadable(folderPath, errno);
    const FileDescriptor file(::openat(folder.Fd(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int openError = errno;
    if (file.Fd() < 0 && (openError == ENOENT || openError == ENOTDIR)) return Read{};
    struct stat folderStatus {};
    if (::fstat(folder.Fd(), &folderStatus) != 0) return unreadable(folderPath, errno);
    const std::optional<Distrust> folderDistrust = distrustOf(folderStatus, folderPath);
    if (file.Fd() < 0 && openError == ELOOP) {
      if (folderDistrust) return notTrusted(*folderDistrust);
      // A link of another account's was made when others could write the folder, and still
      // says where it leads: its owner's choice. (Its own mode says nothing.)
      struct stat linkStatus {};
      if (::fstatat(folder.Fd(), name.constData(), &linkStatus, AT_SYMLINK_NOFOLLOW) != 0)
        return unreadable(current, errno);
      if (linkStatus.st_uid != 0 && linkStatus.st_uid != ::geteuid())
        return notTrusted(Distrust{Distrust::Why::OwnedByOther, current, accountName(linkStatus.st_uid)});
      // A link: its target is read by the same rule, from the link's folder.
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(folder.Fd(), name.constData(), target, sizeof target - 1);
      if (length < 0) return unreadable(current, openError);
      const QString next = QFile::decodeName(QByteArray(target, length));
      current = QDir::cleanPath(QDir::isAbsolutePath(next) ? next : folderPath + QLatin1Char('/') + next);
      continue;
    }
    // What another user could have put there is not taken, and never refuses this user's run
    // as unreadable: only a file of root's or the user's own, in such a folder, may do that.
    struct stat fileStatus {};
    const int statError =
        (file.Fd() >= 0 ? ::fstat(file.Fd(), &fileStatus)
                        : ::fstatat(folder.Fd(), name.constData(), &fileStatus, AT_SYMLINK_NOFOLLOW)) == 0
            ? 0
            : errno;
    const std::optional<Distrust> fileDistrust = statError == 0 ? distrustOf(fileStatus, current) : std::nullopt;
    if (fileDistrust) return notTrusted(*fileDistrust);
    if (folderDistrust) return notTrusted(*folderDistrust);
    if (file.Fd() < 0) return unreadable(current, openError);
    if (statError != 0) return unreadable(current, statError);
    if (!S_ISREG(fileStatus.st_mode)) return unreadable(current, QStringLiteral("not a regular file"));
    Read read;
    try {
      read.Bytes = textfile::ReadOpenFile(file.Fd(), current);
    } catch (const Exception& error) {
      return unreadable(error.Message());
    }
    read.Is = Read::Outcome::Taken;
    return read;
  }
  return unreadable(path, ELOOP);
}

std::optional<Distrust> PathDistrust(const QString& folder) {
  const QString resolved = QFileInfo(folder).canonicalFilePath();
  if (resolved.isEmpty()) return Distrust{Distrust::Why::WritableByOthers, folder, {}};
  for (QString current = resolved;; current = QFileInfo(current).path()) {
    struct stat status {};
    if (::lstat(QFile::encodeName(current).constData(), &status) != 0)
      return Distrust{Distrust::Why::WritableByOthers, current, {}};
    if ((status.st_mode & S_ISVTX) != 0) status.st_mode &= ~(S_IWGRP | S_IWOTH);  // others rename only their own
    if (std::optional<Distrust> distrust = distrustOf(status, current)) return distrust;
    if (current == QLatin1String("/")) return std::nullopt;
  }
}

}  // namespace trustedfile
