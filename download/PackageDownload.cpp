#include "download/PackageDownload.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>

#include "download/DownloadLock.h"
#include "download/DownloadSettings.h"
#include "download/PackageFile.h"
#include "download/PackageTrust.h"
#include "download/RangedDownload.h"
#include "download/ResumeRecord.h"
#include "download/SafeFileName.h"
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

Result<std::monostate> PackageDownload::Run(const WaitControl& control) {
  const BusyScope busy;
  if (Check name = CheckFileName(FReply.DownloadFileName); !name.Ok()) return name;
  const DownloadLock onlyDownloadIntoTheFile(FTargetPath);
  if (!onlyDownloadIntoTheFile.Held()) return Refuse(DownloadMessage::AlreadyDownloading, {}, {FTargetPath});
  if (Check trusted = ApplyCaCertificatesSetting(*FClient); !trusted.Ok()) return trusted;
  FClient->SetRequestBounds(DownloadRequestBoundsSetting());
  for (int start = 1;; ++start) {
    const Result<Head> head = askHead(control);
    if (!head.Ok()) return head.Pass<std::monostate>();
    // The file holds the first ranges of the package that was replaced: without a length
    // the new one is not fetched, and those ranges must not pass for the download.
    if (start > 1 && head.Value().Length <= 0)
      return Refuse(DownloadMessage::DownloadFailed,
                    QStringLiteral("The package changed on the server, and its new length is not given."),
                    {FReply.DownloadFileName, QStringLiteral("0")});
    const Result<Received> received = receive(head.Value(), control);
    if (!received.Ok()) return received.Pass<std::monostate>();
    if (received.Value() == Received::Complete) break;
    if (start == kMostStarts)
      return Refuse(DownloadMessage::DownloadFailed,
                    QStringLiteral("The server answered a range with the whole package twice (the package changed, "
                                   "or the server ignores byte ranges)."),
                    {FReply.DownloadFileName, QStringLiteral("0")});
  }
  return checkTrust(control);
}

Result<PackageDownload::Head> PackageDownload::askHead(const WaitControl& control) {
  HttpClient::Request request;
  request.Method = HttpClient::Request::Verb::Head;
  request.Url = FReply.DownloadUrl;
  const HttpClient::Reply reply = FClient->Send(request, control);
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::Stopped: return Stopped{};
    // The user must learn which host could not be trusted, and why.
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::TransientFailure:
    case HttpClient::Reply::End::Failure:
      return Refuse(DownloadMessage::PackageNotFound, reply.FailureText, {FReply.DownloadFileName});
  }
  if (reply.Status >= 300)
    return Refuse(DownloadMessage::PackageNotFound, QString::fromLatin1(reply.StatusLine), {FReply.DownloadFileName});
  return Head{reply.ContentLength, validatorOf(reply)};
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
  PackageFile package(FTargetPath);
  DownloadResume resume({FTargetPath, FReply.DownloadUrl, head.Length, head.Validator, 0});
  resume.Resume(package);
  if (Check room = requireRoomFor(head.Length - package.ContinuedAt()); !room.Ok()) return room.Pass<Received>();

  // No range whole for two of the floor's windows: every request in flight has been held to
  // the floor at least once, and each has failed.
  const RequestBounds bounds = DownloadRequestBoundsSetting();
  RangedDownload download(
      *FClient, package, resume, {FReply.DownloadUrl, FReply.DownloadFileName, head.Length, head.Validator},
      DownloadConnectionsSetting(), bounds.FloorWindowMs > 0 ? 2 * bounds.FloorWindowMs : kDefaultStallLimitMs);
  download.Progressed = [this, &head](qint64 good) { report(good, head.Length); };
  const Result<RangedDownload::End> end = download.Run(control);
  if (!end.Ok()) return end.Pass<Received>();
  if (end.Value() == RangedDownload::End::PackageChanged) {
    // The file holds the first ranges of a package the server no longer has: left behind,
    // a later run whose HEAD gives no length would hand them on as the package.
    resume.Forget();
    QFile::remove(FTargetPath);
    return Received::PackageChanged;
  }
  // Checked on disk: what the completion actions will hand on is the file, not our count.
  const qint64 onDisk = QFileInfo(FTargetPath).size();
  if (onDisk != head.Length)
    return Refuse(DownloadMessage::DownloadFailed,
                  QStringLiteral("The file holds %1 bytes instead of the announced %2.").arg(onDisk).arg(head.Length),
                  {FReply.DownloadFileName, QStringLiteral("0")});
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

// A package that is not the maker's must not be left to be opened, nor one whose check the
// user stopped.
Check PackageDownload::checkTrust(const WaitControl& control) {
  QFile package(FTargetPath);
  (void)package.open(QIODevice::ReadOnly);  // a file that cannot be read fails whatever check is due
  const Check trusted = CheckPackageTrust(package, FReply, *FClient, control);
  package.close();
  if (!trusted.Ok()) QFile::remove(FTargetPath);
  return trusted;
}

void PackageDownload::report(qint64 good, qint64 total) {
  if (Progressed) Progressed({good, total});
}
