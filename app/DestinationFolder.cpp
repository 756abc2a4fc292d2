#include "app/DestinationFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>

#include "app/DownloadMessages.h"
#include "app/OmbreviaMainForm.h"
#include "platform/base/Dialogs.h"
#include "platform/base/Paths.h"
#include "platform/os/Environment.h"
#include "platform/ui/StyleManager.h"

namespace {

// Makes `folder` with its parents, the folder itself readable and writable by its owner only.
void makeOwnFolder(const QString& folder) {
  if (paths::DirectoryExists(folder)) return;
  const QString path = QDir::cleanPath(folder);
  paths::ForceDirectories(QFileInfo(path).path());
  ::mkdir(QFile::encodeName(path).constData(), 0700);
}

QString userName(uid_t uid) {
  const passwd* account = ::getpwuid(uid);
  return account ? QString::fromLocal8Bit(account->pw_name) : QString::number(uid);
}

// Why `folder` cannot take this user's downloads, as a row of the table and its blank (an
// empty key when it can), and whether it cannot be written at all or is only not the user's own.
struct Unusable {
  QString Key;
  QString Arg;
  bool Writable = false;
};

Unusable whyUnusable(const QString& folder) {
  const QFileInfo info(folder);
  if (info.isDir()) {
    struct stat status {};
    if (!info.isWritable() || ::stat(QFile::encodeName(folder).constData(), &status) != 0)
      return {QStringLiteral("FolderCannotWrite"), {}};
    if (status.st_uid != ::geteuid()) return {QStringLiteral("FolderOwnedBy"), userName(status.st_uid), true};
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return {QStringLiteral("FolderShared"), {}, true};
    return {};
  }
  // The nearest part of the path that exists is what refused the new folder.
  QString part = QDir::cleanPath(folder);
  while (!QFileInfo::exists(part) && part != QFileInfo(part).path()) part = QFileInfo(part).path();
  const QFileInfo nearest(part);
  if (!nearest.isDir()) return {QStringLiteral("FolderNotAFolder"), part};
  if (!nearest.isWritable()) return {QStringLiteral("FolderCannotWriteIn"), part};
  return {QStringLiteral("FolderNotMade"), {}};
}

}  // namespace

QString GetDefaultDownloadFolder() {
  const Environment& environment = Environment::Current();
  const QString folder =
      environment.RootOverridden()
          ? paths::IncludeTrailingPathDelimiter(environment.SystemRoot()) + QStringLiteral("Quarnell/Download/")
          : paths::IncludeTrailingPathDelimiter(environment.DownloadsFolder()) + QStringLiteral("Quarnell/");
  makeOwnFolder(folder);
  return folder;
}

void ReportUnusableDownloadFolder(const QString& folder) {
  const Unusable why = whyUnusable(folder);
  if (why.Key.isEmpty()) return;
  const DownloadMessages messages;
  // A folder others reach can still be written: a warning that it is not the user's alone.
  ShowBox(
      why.Writable ? MessageKind::Warning : MessageKind::Error,
      messages.Text(why.Writable ? QStringLiteral("DownloadFolderNotOwn") : QStringLiteral("DownloadFolderUnusable"),
                    {QDir::toNativeSeparators(folder), messages.Text(why.Key, {why.Arg})}));
}

void TMainFormDownloadSetup::ButtonSelectFolderClick(QObject*) {
  const StyleManager::SystemDialogRestylingOff platformLook;
  const QString typed = EditDestFolder->text();
  const QString initial = !typed.isEmpty() && paths::DirectoryExists(typed) ? typed : GetDefaultDownloadFolder();
  FileOpenDialog1->SetFileName(initial);
  if (!FileOpenDialog1->FileName().isEmpty()) FileOpenDialog1->SetDefaultFolder(FileOpenDialog1->FileName());
  if (FileOpenDialog1->Execute(this)) EditDestFolder->setText(FileOpenDialog1->FileName());
  // Also after a cancel, so that a folder typed into the box takes effect.
  SetPercorsoDest(EditDestFolder->text());
}
