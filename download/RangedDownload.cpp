#include "download/RangedDownload.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>

#include "download/PackageFile.h"
#include "download/ResumeRecord.h"
#include "download/RetryRules.h"
#include "platform/os/Clock.h"

namespace {

constexpr int kOk = 200;
constexpr int kPartialContent = 206;
// Ranges in flight or waiting for their turn once the server has shown it honours Range.
// 16 × 32 KiB covers the bandwidth-delay product of a 100 Mbit/s link with 40 ms round trips.
constexpr int kRangesInFlight = 16;
// A whole-file reply is held in memory until it is complete: only a package this small may
// come that way; a larger one must come in ranges, whatever length the HEAD announced.
constexpr qint64 kMaxWholeReplyBytes = 256 * 1024 * 1024;
// How often what is known to be good is put on disk and remembered for a later run.
constexpr qint64 kCheckpointIntervalMs = 1000;

// True when `contentRange` is exactly "bytes first-last/length" ("*" allowed for the length).
bool contentRangeMatches(const QByteArray& contentRange, const PackageRange& range, qint64 length) {
  static const QRegularExpression form(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
  const QRegularExpressionMatch match = form.match(QString::fromLatin1(contentRange.trimmed()));
  if (!match.hasMatch()) return false;
  return match.captured(1).toLongLong() == range.First && match.captured(2).toLongLong() == range.Last &&
         (match.captured(3) == QLatin1String("*") || match.captured(3).toLongLong() == length);
}

// Whether a whole-file reply could be a package of `length` bytes: a body that arrived
// whole with that length, or one cut by the network (it may be asked again). A body refused
// as larger than `length`, or whole with another length, is not.
bool couldBeWholeOfLength(const HttpClient::Reply& reply, qint64 length) {
  if (reply.Ended == HttpClient::Reply::End::TransientFailure) return true;
  return reply.Replied() && reply.Body.size() == length;
}

QString statusRefusal(int status) { return QStringLiteral("the reply has status %1 instead of 206.").arg(status); }

}  // namespace

RangedDownload::RangedDownload(HttpClient& client, PackageFile& file, DownloadResume& resume, PackageSource source,
                               int connections)
    : FClient(client),
      FFile(file),
      FResume(resume),
      FSource(std::move(source)),
      FPlan(FSource.Length, file.Size()),
      FConnections(std::max(1, connections)),
      FWindow(FConnections == 1 ? 1 : kRangesInFlight),
      FLastCheckpointMs(Clock::Current().NowMs()) {}

Result<RangedDownload::End> RangedDownload::Run(const WaitControl& control) {
  FClient.SetConnectionLimit(FConnections);
  FPlan.SetWindow(1);
  const auto dropWhatIsInFlight = qScopeGuard([this] { FClient.DropRanges(); });
  WaitControl ranges = control;
  ranges.Received = [this](qint64 inFlight) { reportProgress(inFlight); };
  reportProgress(0);
  while (!FPlan.Complete()) {
    askWhatMayBeAsked();
    if (FClient.RangesInFlight() == 0) {
      // Ranges are asked in file order, so the one the file waits for is in flight or
      // waits for its retry; a plan that could not go on must not freeze the window.
      if (!FPlan.NextRetryAt())
        return failedKeeping(
            rangeFailed(RangeAt(FPlan.Written(), FSource.Length), QStringLiteral("no range is left to ask.")));
      if (!waitForRetries(control)) return stoppedKeeping();
      continue;
    }
    const HttpClient::RangesEnded ended = FClient.WaitForRanges(ranges);
    if (ended.Stopped) return stoppedKeeping();  // what arrived in flight is not written
    const int othersInFlight = FClient.RangesInFlight() + static_cast<int>(ended.Replies.size()) - 1;
    for (const HttpClient::Reply& reply : ended.Replies) {
      const PackageRange range = RangeAt(reply.Tag, FSource.Length);
      const Result<Verdict> verdict = judge(reply, range, othersInFlight);
      if (!verdict.Ok()) return failedKeeping(verdict.Reason());
      if (verdict.Value() == Verdict::Changed) return End::PackageChanged;
      if (verdict.Value() == Verdict::WholePackage) {
        if (Check replaced = FFile.Replace(reply.Body); !replaced.Ok()) return replaced.Pass<End>();
        return End::Complete;
      }
    }
    if (Check written = writeInOrder(); !written.Ok()) return written.Pass<End>();
    checkpoint(false);
  }
  return End::Complete;
}

// The user's stop keeps what the file holds for a later run.
Result<RangedDownload::End> RangedDownload::stoppedKeeping() {
  checkpoint(true);
  return Stopped{};
}

// A failed range loses only itself and what follows it: the good ranges that arrived before
// their turn and now continue the file are written and remembered, and the user learns how
// much a later run keeps.
Result<RangedDownload::End> RangedDownload::failedKeeping(Refusal refusal) {
  if (writeInOrder().Ok()) checkpoint(true);
  if (refusal.Message == DownloadMessage::DownloadFailed)
    refusal.Args = QStringList{FSource.FileName, QString::number(FResume.Keeps() ? FResume.Remembered() : 0)};
  return refusal;
}

void RangedDownload::askWhatMayBeAsked() {
  const qint64 nowMs = Clock::Current().NowMs();
  while (const std::optional<PackageRange> range = FPlan.NextToAsk(nowMs)) {
    HttpClient::Request request;
    request.Url = FSource.Url;
    request.Headers << "Range: " + range->Header();
    if (!FSource.Validator.isEmpty()) request.Headers << "If-Range: " + FSource.Validator;
    request.Tag = range->First;
    // A server that ignores Range answers with the whole package: only the first range
    // may bring it, and only when it is small enough to hold. Every other reply is held to
    // the range it answers.
    const bool mayBeWhole = FProbing && range->First == 0 && FSource.Length <= kMaxWholeReplyBytes;
    request.MaxBody = mayBeWhole ? FSource.Length : range->Length();
    request.MaxPartialBody = range->Length();
    FClient.StartRange(request);
  }
}

// Nothing is in flight and every missing range waits for its retry: the window is kept
// alive meanwhile, so a close still stops at once. False when the caller stopped.
bool RangedDownload::waitForRetries(const WaitControl& control) {
  Clock& clock = Clock::Current();
  const qint64 dueMs = FPlan.NextRetryAt().value_or(clock.NowMs());
  for (;;) {
    if (control.Pump) control.Pump();
    if (control.Stopping && control.Stopping()) return false;
    if (clock.NowMs() >= dueMs) return true;
    clock.SleepMs(std::min(kPumpIntervalMs, dueMs - clock.NowMs()));
  }
}

Result<RangedDownload::Verdict> RangedDownload::judge(const HttpClient::Reply& reply, const PackageRange& range,
                                                      int othersInFlight) {
  const bool askedFromStart = FProbing && range.First == 0;
  // The whole package for a later range: If-Range saying the package changed, or a server
  // that stopped honouring Range. Either way only a fresh start gives a sound file; the
  // reply itself was held to the range's length. A 200 to the first range may be a server
  // that ignores Range, but then it brings the HEAD's length; with If-Range sent, another
  // length is a changed package.
  if (reply.Status == kOk &&
      (!askedFromStart || (!FSource.Validator.isEmpty() && !couldBeWholeOfLength(reply, FSource.Length))))
    return Verdict::Changed;
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::TransientFailure: return retryOrFail(reply, range, othersInFlight, reply.FailureText);
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::Stopped:
    case HttpClient::Reply::End::Failure: return rangeFailed(range, reply.FailureText);
  }
  if (IsTransientStatus(reply.Status)) return retryOrFail(reply, range, othersInFlight, statusRefusal(reply.Status));
  if (reply.Status == kOk && askedFromStart) {
    if (reply.Body.size() != FSource.Length)
      return rangeFailed(range, QStringLiteral("the whole-file reply holds %1 bytes instead of %2.")
                                    .arg(reply.Body.size())
                                    .arg(FSource.Length));
    return Verdict::WholePackage;  // the server ignored Range and sent the whole package
  }
  if (reply.Status != kPartialContent) return rangeFailed(range, statusRefusal(reply.Status));
  if (validatorChanged(reply)) return Verdict::Changed;  // a server that ignores If-Range still names its version
  const QByteArray contentRange = reply.Header("Content-Range");
  if (!contentRangeMatches(contentRange, range, FSource.Length))
    return rangeFailed(range, QStringLiteral("the reply's Content-Range is \"%1\" instead of \"bytes %2-%3/%4\".")
                                  .arg(QString::fromLatin1(contentRange))
                                  .arg(range.First)
                                  .arg(range.Last)
                                  .arg(FSource.Length));
  if (reply.Body.size() != range.Length())
    return rangeFailed(
        range, QStringLiteral("the reply holds %1 bytes instead of %2.").arg(reply.Body.size()).arg(range.Length()));
  FPlan.Arrived(range, reply.Body);
  if (FProbing) {
    FProbing = false;  // the server honours Range: open the window
    FPlan.SetWindow(FWindow);
  }
  return Verdict::Taken;
}

// The reply names another version of the package than the HEAD did: its ETag when the
// validator is one (ETags are quoted), else its Last-Modified.
bool RangedDownload::validatorChanged(const HttpClient::Reply& reply) const {
  if (FSource.Validator.isEmpty()) return false;
  const QByteArray named = reply.Header(FSource.Validator.startsWith('"') ? "ETag" : "Last-Modified");
  return !named.isEmpty() && named != FSource.Validator;
}

// A failure while other ranges were in flight may be the server refusing the extra
// connections or streams: it costs them, not the range's retries.
Result<RangedDownload::Verdict> RangedDownload::retryOrFail(const HttpClient::Reply& reply, const PackageRange& range,
                                                            int othersInFlight, const QString& why) {
  const bool refusedTheExtra = othersInFlight > 0 && (FWindow > 1 || FConnections > 1) &&
                               (reply.Ended == HttpClient::Reply::End::TransientFailure || IsBusyStatus(reply.Status));
  int retry = 1;
  if (refusedTheExtra) {
    fallBackToFewer();
  } else {
    retry = ++FRetries[range.First];
    if (retry > kMaxRetries) return rangeFailed(range, why);
  }
  const qint64 waitMs = RetryWaitMs(retry, reply.Header("Retry-After"), QDateTime::currentDateTimeUtc());
  FPlan.GiveBack(range, Clock::Current().NowMs() + waitMs);
  return Verdict::Retry;
}

void RangedDownload::fallBackToFewer() {
  FConnections = std::max(1, FConnections - 1);
  FWindow = std::max(1, FWindow / 2);
  FClient.SetConnectionLimit(FConnections);
  if (!FProbing) FPlan.SetWindow(FWindow);
}

Check RangedDownload::writeInOrder() {
  const QByteArray writable = FPlan.TakeWritable();
  if (!writable.isEmpty())
    if (Check appended = FFile.Append(writable); !appended.Ok()) return appended;
  reportProgress(0);
  return Passed();
}

// The file's bytes reach the disk before the record says they are good: after a crash the
// record never claims more than the file holds.
void RangedDownload::checkpoint(bool now) {
  Clock& clock = Clock::Current();
  if (!FResume.Keeps() || FFile.Size() <= FResume.Remembered()) return;
  if (!now && clock.NowMs() - FLastCheckpointMs < kCheckpointIntervalMs) return;
  FLastCheckpointMs = clock.NowMs();
  if (FFile.Sync().Ok()) FResume.Remember(FFile.Size());
}

Refusal RangedDownload::rangeFailed(const PackageRange& range, const QString& why) const {
  return Refuse(DownloadMessage::DownloadFailed, QString::fromLatin1(range.Header()) + QStringLiteral(": ") + why,
                {FSource.FileName, QStringLiteral("0")});
}

void RangedDownload::reportProgress(qint64 inFlight) {
  if (Progressed) Progressed(FPlan.Settled() + inFlight);
}
