#include "download/PackageDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStorageInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "download/AcceptedSignatures.h"
#include "download/DownloadLock.h"
#include "download/DownloadSettings.h"
#include "download/PackageFile.h"
#include "download/PackageTrust.h"
#include "download/RangedDownload.h"
#include "download/RequestOutcome.h"
#include "download/ResumeRecord.h"
#include "download/SafeFileName.h"
#include "platform/base/OpenFile.h"
#include "platform/base/Paths.h"
#include "platform/base/ProgressSink.h"
#include "platform/net/HttpClient.h"

namespace {

// More than one change of package during one download is a server that cannot be followed.
constexpr int kMostStarts = 2;
constexpr qsizetype kLongestValidator = 256;

// The HEAD's strong ETag, else its Last-Modified: what If-Range may name. Empty when the
// reply gives neither in a form that may be sent back.
QByteArray validatorOf(const HttpClient::Reply& reply) {
  QByteArray validator = reply.Header("ETag");
  if (validator.isEmpty() || validator.startsWith("W/")) validator = reply.Header("Last-Modified");
  const bool sendable = std::all_of(validator.begin(), validator.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return sendable && validator.size() <= kLongestValidator ? validator : QByteArray();
}

}  // namespace

PackageDownload::PackageDownload(ServiceReply reply, const QString& folder)
    : FReply(std::move(reply)),
      FFolder(paths::IncludeTrailingPathDelimiter(folder)),
      FTargetPath(FFolder + FReply.DownloadFileName),
      FClient(std::make_unique<HttpClient>()) {}

PackageDownload::~PackageDownload() = default;

Result<DownloadedPackage> PackageDownload::Run(const WaitControl& control) {
  const BusyScope busy;
  if (Check name = CheckFileName(FReply.DownloadFileName); !name.Ok()) return name.Pass<DownloadedPackage>();
  const DownloadLock onlyDownloadIntoTheFile(FTargetPath);
  if (!onlyDownloadIntoTheFile.Held()) return Refuse(DownloadMessage::AlreadyDownloading, {}, {FTargetPath});
  if (Check trusted = ApplyConnectionSettings(*FClient); !trusted.Ok()) return trusted.Pass<DownloadedPackage>();
  FClient->SetRequestBounds(DownloadRequestBoundsSetting());
  for (int start = 1;; ++start) {
    const Result<Head> head = askHead(control);
    if (!head.Ok()) return head.Pass<DownloadedPackage>();
    // The file holds the first ranges of the package that was replaced: without a length
    // the new one is not fetched, and those ranges must not pass for the download.
    if (start > 1 && head.Value().Length <= 0)
      return Refuse(DownloadMessage::DownloadFailed,
                    QStringLiteral("The package changed on the server, and its new length is not given."),
                    {FReply.DownloadFileName, QStringLiteral("0")});
    const Result<Received> received = receive(head.Value(), control);
    if (!received.Ok()) return received.Pass<DownloadedPackage>();
    // Nothing was fetched: whatever the name holds was not written, nor checked, by this run.
    if (head.Value().Length <= 0)
      return Refuse(DownloadMessage::NothingDownloaded,
                    QStringLiteral("The server gave no length for it: this run wrote no file at %1, and what that "
                                   "name holds was not checked.")
                        .arg(FTargetPath),
                    {FReply.DownloadFileName});
    if (received.Value() == Received::Complete) {
      const Result<std::shared_ptr<QFile>> written = writtenFile(head.Value().Length);
      if (!written.Ok()) return written.Pass<DownloadedPackage>();
      return checkTrust(written.Value(), control);
    }
    if (start == kMostStarts)
      return Refuse(DownloadMessage::DownloadFailed,
                    QStringLiteral("The server answered a range with the whole package twice (the package changed, "
                                   "or the server ignores byte ranges)."),
                    {FReply.DownloadFileName, QStringLiteral("0")});
  }
}

Result<PackageDownload::Head> PackageDownload::askHead(const WaitControl& control) {
  HttpClient::Request request;
  request.Method = HttpClient::Request::Verb::Head;
  request.Url = FReply.DownloadUrl;
  const Result<HttpClient::Reply> reply =
      Answered(FClient->Send(request, control), [this](const HttpClient::Reply&, const QString& why) {
        return Refuse(DownloadMessage::PackageNotFound, why, {FReply.DownloadFileName});
      });
  if (!reply.Ok()) return reply.Pass<Head>();
  return Head{reply.Value().ContentLength, validatorOf(reply.Value())};
}

// Continues the file an earlier run left when the record of it names this very package
// (path, URL, length and validator); any other record is dropped, and the file starts anew.
Result<PackageDownload::Received> PackageDownload::receive(const Head& head, const WaitControl& control) {
  if (head.Length <= 0) {
    // Nothing to fetch: what the file holds goes on, unless it is known to be unfinished.
    if (DownloadResume::Unfinished(FTargetPath))
      return Refuse(
          DownloadMessage::DownloadFailed,
          QStringLiteral("The server gives no length for it, and %1 holds an unfinished download.").arg(FTargetPath),
          {FReply.DownloadFileName, QStringLiteral("0")});
    report(0, 0);
    return Received::Complete;
  }
  FFile = std::make_unique<PackageFile>(FTargetPath);
  DownloadResume resume({FTargetPath, FReply.DownloadUrl, head.Length, head.Validator, 0});
  resume.Resume(*FFile);
  if (Check room = requireRoomFor(head.Length - FFile->ContinuedAt()); !room.Ok()) return room.Pass<Received>();

  // No range whole for two of the floor's windows: every request in flight has been held to
  // the floor at least once, and each has failed.
  const RequestBounds& bounds = FClient->Bounds();
  RangedDownload download(
      *FClient, *FFile, resume, {FReply.DownloadUrl, FReply.DownloadFileName, head.Length, head.Validator},
      DownloadConnectionsSetting(), bounds.FloorWindowMs > 0 ? 2 * bounds.FloorWindowMs : kDefaultStallLimitMs);
  download.Progressed = [this, &head](qint64 good) { report(good, head.Length); };
  const Result<RangedDownload::End> end = download.Run(control);
  if (!end.Ok()) return end.Pass<Received>();
  if (end.Value() == RangedDownload::End::PackageChanged) {
    // The file holds the first ranges of a package the server no longer has: left behind,
    // a later run whose HEAD gives no length would hand them on as the package.
    resume.Forget();
    removeWrittenFile();
    FFile.reset();
    return Received::PackageChanged;
  }
  resume.Forget();
  return Received::Complete;
}

// The announced length is the server's word: a package larger than the free space would
// fill the (shared) disk range by range before failing.
Check PackageDownload::requireRoomFor(qint64 bytes) const {
  const QStorageInfo storage(FFolder);
  if (bytes <= 0 || !storage.isValid() || storage.bytesAvailable() < 0 || bytes <= storage.bytesAvailable())
    return Passed();
  return Refuse(
      DownloadMessage::NotEnoughRoom, {},
      {FReply.DownloadFileName, QString::number(bytes), QString::number(storage.bytesAvailable()), storage.rootPath()});
}

Result<std::shared_ptr<QFile>> PackageDownload::writtenFile(qint64 length) const {
  const int reopened = FFile->Descriptor() < 0 ? -1 : ReopenForReading(FFile->Descriptor());
  auto written = std::make_shared<QFile>(FTargetPath);
  if (reopened < 0 || !written->open(reopened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    if (reopened >= 0) ::close(reopened);
    return Refuse(
        DownloadMessage::CannotWrite,
        QStringLiteral("The file written cannot be read back (%1).").arg(QString::fromLocal8Bit(std::strerror(errno))),
        {FTargetPath});
  }
  // Checked on the file written, not on the name: what is handed on is those bytes.
  if (written->size() != length)
    return Refuse(
        DownloadMessage::DownloadFailed,
        QStringLiteral("The file holds %1 bytes instead of the announced %2.").arg(written->size()).arg(length),
        {FReply.DownloadFileName, QStringLiteral("0")});
  if (Check here = stillAtTheName(*written); !here.Ok()) return here.Pass<std::shared_ptr<QFile>>();
  return written;
}

// In a folder that others may write, the name may be given to another file (one renamed over
// it, a link) while the download runs or while its signature arrives: what the user finds
// there, or what a later run continues, would not be what was checked.
Check PackageDownload::stillAtTheName(const QFile& written) const {
  struct stat held {};
  struct stat named {};
  QString why;
  if (::fstat(written.handle(), &held) != 0)
    why = QStringLiteral("the file written cannot be looked at (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
  else if (::lstat(QFile::encodeName(FTargetPath).constData(), &named) != 0)
    why = QStringLiteral("the name no longer exists (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
  else if (S_ISLNK(named.st_mode))
    why = QStringLiteral("the name is now a symbolic link");
  else if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    why = QStringLiteral("the name now names another file");
  else if (held.st_nlink != 1)
    why = QStringLiteral("the file written has %1 names").arg(held.st_nlink);
  else if (held.st_uid != ::geteuid() || (held.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = QStringLiteral("the file written now belongs to another user or may be written by others");
  if (why.isEmpty()) return Passed();
  return Refuse(DownloadMessage::FileReplaced, why.front().toUpper() + why.mid(1) + QLatin1Char('.'), {FTargetPath});
}

// A package that is not the maker's must not be left to be opened, nor one whose check the
// user stopped. One that passes is handed on held open, once the name is seen to hold it still.
Result<DownloadedPackage> PackageDownload::checkTrust(std::shared_ptr<QFile> written, const WaitControl& control) {
  const Result<PackageVerdict> verdict = CheckPackageTrust(*written, FReply, *FClient, control);
  if (!verdict.Ok()) {
    removeWrittenFile();
    return verdict.Pass<DownloadedPackage>();
  }
  if (Check here = stillAtTheName(*written); !here.Ok()) return here.Pass<DownloadedPackage>();
  if (verdict.Value().Signed) RememberAcceptedSignature(FReply.DownloadFileName, verdict.Value().Signed->Timestamp);
  // Handed on: nothing of the road's may write the file any more, and the system starts no
  // program that is open for writing.
  FFile.reset();
  return DownloadedPackage{FTargetPath, std::move(written), verdict.Value().Verified, verdict.Value().Why};
}

void PackageDownload::removeWrittenFile() const {
  struct stat held {};
  struct stat named {};
  const int descriptor = FFile ? FFile->Descriptor() : -1;
  if (descriptor < 0 || ::fstat(descriptor, &held) != 0 ||
      ::lstat(QFile::encodeName(FTargetPath).constData(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return;  // not ours to remove
  QFile::remove(FTargetPath);
}

void PackageDownload::report(qint64 good, qint64 total) {
  if (Progressed) Progressed({good, total});
}
