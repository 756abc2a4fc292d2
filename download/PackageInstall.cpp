#include "download/PackageInstall.h"

#include <unistd.h>

#include <QFileInfo>

#include "platform/base/Exception.h"
#include "platform/base/Paths.h"
#include "platform/os/Shell.h"
#include "platform/zip/ZipFile.h"

namespace {

// The download folder may be shared by every local user: a program someone else put there,
// or a link to one, must not be started in the name of the user who downloads. Ours is what
// we extracted or what this user put there.
bool ownProgramFile(const QString& path) {
  const QFileInfo info(path);
  return paths::FileExists(path) && !info.isSymLink() && info.ownerId() == ::geteuid();
}

bool isZip(const QString& path) {
  return paths::ExtractFileExt(path).compare(QLatin1String(".zip"), Qt::CaseInsensitive) == 0;
}

// Extracts the archive into `folder` and answers its first entry's path there; none when the
// package is not a valid archive. Raises Exception for an archive that cannot be extracted.
std::optional<QString> extractedFirstEntry(const QString& archive, const QString& folder) {
  if (!ZipFile::IsValid(archive)) return std::nullopt;
  ZipFile zip;
  zip.Open(archive, ZipMode::Read);
  zip.ExtractAll(folder);
  const QString first = zip.FileCount() > 0 ? zip.FileName(0) : QString();
  zip.Close();
  return folder + ZipEntryTargetName(first);
}

}  // namespace

Result<InstallTarget> PrepareInstall(const QString& packagePath) {
  if (!paths::FileExists(packagePath)) return InstallTarget{packagePath, false};
  QString setup = paths::ChangeFileExt(packagePath, paths::ExecutableExtension());
  if (isZip(packagePath)) {
    try {
      if (const std::optional<QString> first = extractedFirstEntry(packagePath, paths::ExtractFilePath(packagePath)))
        setup = *first;
    } catch (const Exception& unextractable) {
      return Refuse(DownloadMessage::ExtractionFailed, unextractable.Message(), {paths::ExtractBareName(packagePath)});
    }
  }
  if (!ownProgramFile(setup)) return InstallTarget{packagePath, false};
  // Only a program is made executable; anything else goes to the program registered for it.
  if (IsProgramFile(setup)) paths::AddOwnerExecutePermission(setup);
  return InstallTarget{setup, true};
}
