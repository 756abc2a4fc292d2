#include "download/PackageInstall.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <cerrno>
#include <cstring>

#include "platform/base/Exception.h"
#include "platform/base/OpenFile.h"
#include "platform/base/Paths.h"
#include "platform/base/TrustedFile.h"
#include "platform/os/Shell.h"
#include "platform/zip/ZipFile.h"

namespace {

constexpr qint64 kCopyBlock = 1024 * 1024;

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool isZip(const QString& path) {
  return paths::ExtractFileExt(path).compare(QLatin1String(".zip"), Qt::CaseInsensitive) == 0;
}

// A folder made for one install, held open: nobody but this user may enter or write it.
class InstallFolder {
 public:
  ~InstallFolder() {
    if (FDescriptor >= 0) ::close(FDescriptor);
  }
  // Makes it in `destination` (ending with "/") as `base`, or `base-XXXXXX` when that name is
  // taken: never one that was there before.
  Check Make(const QString& destination, const QString& base);
  QString Path() const { return FPath; }  // ending with "/"
  int Descriptor() const { return FDescriptor; }
  // Removes it with everything in it.
  void Remove() const { QDir(FPath).removeRecursively(); }

 private:
  QString FPath;
  int FDescriptor = -1;
};

Check InstallFolder::Make(const QString& destination, const QString& base) {
  QByteArray path = QFile::encodeName(destination + base);
  if (::mkdir(path.constData(), 0700) != 0) {
    path += "-XXXXXX";
    if (errno != EEXIST || !::mkdtemp(path.data()))
      return Refuse(DownloadMessage::ExtractionFailed,
                    QStringLiteral("Cannot make a folder for it in %1 (%2).").arg(destination, systemError()));
  }
  FPath = QFile::decodeName(path) + QLatin1Char('/');
  // Opened without following a link, and checked on the open folder: in a folder that others
  // may write, the name could have been given to another folder in between.
  FDescriptor = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (FDescriptor < 0 || ::fstat(FDescriptor, &status) != 0 || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0)
    return Refuse(DownloadMessage::ExtractionFailed,
                  QStringLiteral("The folder %1 made for it is no longer the one this program made.").arg(FPath));
  return Passed();
}

// Extracts the archive into `folder` and answers its first entry's path there, empty when the
// first entry is no file. Raises Exception for an archive that cannot be extracted.
QString extractedFirstEntry(const DownloadedPackage& package, const InstallFolder& folder) {
  ZipFile zip;
  zip.OpenDescriptor(package.File->handle(), package.Path);
  zip.ExtractAllInto(folder.Descriptor(), folder.Path());
  const QString first = zip.FileCount() > 0 ? ZipEntryTargetName(zip.FileName(0)) : QString();
  zip.Close();
  return first.isEmpty() || first.endsWith(QLatin1Char('/')) ? QString() : folder.Path() + first;
}

// Puts the package into `folder` under its own name: the very file, when the file system
// allows a second name for it, else a copy of what the road holds open.
Result<QString> placedPackage(const DownloadedPackage& package, const InstallFolder& folder) {
  const QString name = paths::ExtractBareName(package.Path);
  const QByteArray encoded = QFile::encodeName(name);
  if (LinkOpenFile(package.File->handle(), folder.Descriptor(), encoded)) return folder.Path() + name;
  const int copy =
      ::openat(folder.Descriptor(), encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  QFile out;
  if (copy < 0 || !out.open(copy, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    if (copy >= 0) ::close(copy);
    return Refuse(DownloadMessage::ExtractionFailed,
                  QStringLiteral("Cannot place it in %1 (%2).").arg(folder.Path(), systemError()), {name});
  }
  QFile& in = *package.File;
  QByteArray block(kCopyBlock, Qt::Uninitialized);
  bool copied = in.seek(0);
  for (qint64 got = 0; copied && (got = in.read(block.data(), kCopyBlock)) != 0;)
    copied = got > 0 && out.write(block.constData(), got) == got;
  if (!copied)
    return Refuse(DownloadMessage::ExtractionFailed,
                  QStringLiteral("Cannot copy it into %1 (%2).").arg(folder.Path(), out.errorString()), {name});
  return folder.Path() + name;
}

// The user's own folder for installs: "Quarnell/Install/" in the user's cache folder
// (XDG_CACHE_HOME, else ~/.cache). Every level made new is 0700, as a cache folder should be
// (the umask may say otherwise), so that the place passes its own check.
Result<QString> privateInstallPlace() {
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!QDir::isAbsolutePath(cache)) cache = QDir::homePath() + QStringLiteral("/.cache");
  const QString place = QDir::cleanPath(cache + QStringLiteral("/Quarnell/Install"));
  QString level;
  for (const QString& name : place.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    level += QLatin1Char('/') + name;
    if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST)
      return Refuse(DownloadMessage::ExtractionFailed,
                    QStringLiteral("Cannot make the folder %1 for it (%2).").arg(level, systemError()));
  }
  return place;
}

// Where the install folder is made: beside the package, unless another user could rename it
// there (or a folder above it) and put a folder of theirs at its name between the
// extraction and the start; then in the user's own place. The place is named by its real
// path, free of links: a link on the way, in a folder others may change, could be turned to
// a folder of theirs after the check.
Result<QString> installPlace(const QString& destination) {
  const QString beside = QFileInfo(destination).canonicalFilePath();
  if (!beside.isEmpty() && !trustedfile::PathDistrust(beside)) return paths::IncludeTrailingPathDelimiter(beside);
  const Result<QString> made = privateInstallPlace();
  if (!made.Ok()) return made;
  const QString place = QFileInfo(made.Value()).canonicalFilePath();
  if (const std::optional<trustedfile::Distrust> why = trustedfile::PathDistrust(place))
    return Refuse(DownloadMessage::ExtractionFailed,
                  QStringLiteral("No folder for it that only you can change: %1").arg(trustedfile::DistrustText(*why)));
  return paths::IncludeTrailingPathDelimiter(place);
}

// The install of a verified package: what the shell starts, from a folder of its own.
Result<InstallTarget> installFromOwnFolder(const DownloadedPackage& package) {
  const QString name = paths::ExtractBareName(package.Path);
  const bool archive = isZip(name) && ZipFile::IsValid(*package.File);
  InstallFolder folder;
  const QString base = paths::ChangeFileExt(name, QString());
  Result<QString> place = installPlace(paths::ExtractFilePath(package.Path));
  Check made = place.Ok() ? folder.Make(place.Value(), base) : place.Pass<std::monostate>();
  if (!made.Ok()) {
    Refusal named = made.Reason();
    named.Args = QStringList{name};
    return named;
  }
  auto removeOnFailure = qScopeGuard([&folder] { folder.Remove(); });
  QString setup;
  if (archive) {
    try {
      setup = extractedFirstEntry(package, folder);
    } catch (const Exception& unextractable) {
      return Refuse(DownloadMessage::ExtractionFailed, unextractable.Message(), {name});
    }
  } else {
    const Result<QString> placed = placedPackage(package, folder);
    if (!placed.Ok()) return placed.Pass<InstallTarget>();
    setup = placed.Value();
  }
  removeOnFailure.dismiss();
  if (setup.isEmpty()) return InstallTarget{folder.Path(), {}, false, {}};  // nothing to start: what it holds is shown
  // Only a program is made executable; anything else goes to the program registered for it.
  if (IsProgramFile(setup)) paths::AddOwnerExecutePermission(setup);
  return InstallTarget{setup, folder.Path(), true, {}};
}

}  // namespace

Result<InstallTarget> PrepareInstall(const DownloadedPackage& package) {
  const QString name = paths::ExtractBareName(package.Path);
  if (!package.Verified)
    return InstallTarget{paths::ExtractFilePath(package.Path),
                         {},
                         false,
                         Refuse(DownloadMessage::PackageNotVerified, package.Why, {name})};
  return installFromOwnFolder(package);
}
