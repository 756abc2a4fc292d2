/*
 * Opens files for the user and copies folder trees. Open and OpenIn run a file directly when it is
 * executable and starts as an ELF binary or a "#!" script, and pass anything else to xdg-open.
 * CopyFolder refuses copies onto or into the source folder and then copies the tree recursively,
 * replacing files already at the target.
 */
#include "platform/os/Shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

Shell& Shell::Default() {
  static DesktopShell desktop;
  return desktop;
}

bool IsProgramFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // A file that cannot be opened is not a program; a shorter read simply fails both tests.
  const QByteArray start = file.read(4);
  return start ==
             "\x7f"
             "ELF" ||
         start.startsWith("#!");
}

void DesktopShell::Open(const QString& path) { OpenIn(path, QFileInfo(path).absolutePath()); }

void DesktopShell::OpenIn(const QString& path, const QString& workingFolder) {
  const QFileInfo info(path);
  // The working folder applies only to programs started directly; xdg-open gets just the path.
  if (info.isFile() && info.isExecutable() && IsProgramFile(path))
    QProcess::startDetached(info.absoluteFilePath(), {}, workingFolder);
  else
    QProcess::startDetached(QStringLiteral("xdg-open"), {path});
}

namespace {

// Goes on after a failed entry, so as much as possible is copied and false reports that something
// failed; a symlink to a folder is not entered but goes through QFile::copy like a file.
bool copyTree(const QString& source, const QString& dest) {
  if (!QDir().mkpath(dest)) return false;
  bool copied = true;
  const QDir folder(source);
  for (const QFileInfo& entry :
       folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = dest + QLatin1Char('/') + entry.fileName();
    if (entry.isDir() && !entry.isSymLink()) {
      copied = copyTree(entry.filePath(), target) && copied;
      continue;
    }
    // QFile::copy will not overwrite an existing file, so any old one is removed first.
    QFile::remove(target);
    copied = QFile::copy(entry.filePath(), target) && copied;
  }
  return copied;
}

}  // namespace

bool Shell::CopyFolder(const QString& source, const QString& dest) {
  const QFileInfo from(source);
  if (!from.isDir()) return false;
  QString target = QDir::cleanPath(dest);
  // Copying /a/src into an existing /b gives /b/src, while a target that does not exist is used as
  // the new folder's own name.
  if (QFileInfo(target).isDir()) target += QLatin1Char('/') + from.fileName();
  const QString canonicalSource = from.canonicalFilePath();
  // For example source /a/src with target /a/src/sub is refused, as is a target that resolves to
  // /a/src itself.
  if (QFileInfo(target).canonicalFilePath() == canonicalSource ||
      QDir::cleanPath(QFileInfo(target).absoluteFilePath()).startsWith(canonicalSource + QLatin1Char('/')))
    return false;  // onto itself or into itself
  return copyTree(from.absoluteFilePath(), target);
}
