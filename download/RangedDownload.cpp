#include "download/RangedDownload.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>
#include <cstdlib>

#include "download/PackageFile.h"
#include "download/ResumeRecord.h"
#include "download/RetryRules.h"
#include "platform/os/Clock.h"

namespace {

constexpr int kOk = 200;
constexpr int kPartialContent = 206;
// A server that ignores Range answers the first range with the whole package; it is taken so
// only up to this size. A larger package must come in ranges, each checked against what was
// asked and each a point a later run can continue from.
constexpr qint64 kMaxWholeReplyBytes = 256 * 1024 * 1024;
// How often what is known to be good is put on disk and remembered for a later run.
constexpr qint64 kCheckpointIntervalMs = 1000;
// Fresh ranges are asked at most this far beyond the good prefix: what a stop may have to drop.
constexpr int kAheadRanges = 512;
// A range holding the good prefix back is late once it took this much longer than twice a
// range's usual time (a lost last packet waits a retransmission time-out, 200 ms at least),
// and this many ranges asked after it came whole meanwhile.
constexpr qint64 kLateSlackMs = 200;
constexpr qint64 kArrivalsPassingLate = 2;
// The progress figure moves in at most about this many steps.
constexpr qint64 kProgressSteps = 1000;
// A connection the server refused is not asked for again before this long; then the
// connections come back one at a time, as ranges arrive.
constexpr qint64 kConnectionBackoffMs = 1000;

// The count of 1 to 18 digits at `at` in `text`, moving `at` past it; -1 when there is none.
qint64 countAt(QByteArrayView text, qsizetype& at) {
  const qsizetype from = at;
  qint64 count = 0;
  while (at < text.size() && at - from < 18 && text[at] >= '0' && text[at] <= '9')
    count = count * 10 + (text[at++] - '0');
  return at > from ? count : -1;
}

// True when `contentRange` is exactly "bytes first-last/length" ("*" allowed for the length).
bool contentRangeMatches(const QByteArray& contentRange, const PackageRange& range, qint64 length) {
  const QByteArrayView value = QByteArrayView(contentRange).trimmed();
  const auto charAt = [&value](qsizetype at, char wanted) { return at < value.size() && value[at] == wanted; };
  if (!value.startsWith("bytes ")) return false;
  qsizetype at = 6;
  if (countAt(value, at) != range.First || !charAt(at++, '-')) return false;
  if (countAt(value, at) != range.Last || !charAt(at++, '/')) return false;
  if (value.sliced(at) == "*") return true;
  return countAt(value, at) == length && at == value.size();
}

// The Content-Length among `lines`; -1 when there is none that reads as a count.
qint64 contentLengthIn(const QList<QByteArray>& lines) {
  bool ok = false;
  const qint64 length = HttpClient::HeaderIn(lines, "Content-Length").toLongLong(&ok);
  return ok && length >= 0 ? length : -1;
}

QString statusRefusal(int status) { return QStringLiteral("the reply has status %1 instead of 206.").arg(status); }

}  // namespace

// One request for one range, and the sink its body goes to: straight into the file.
class RangedDownload::Attempt final : public BodySink {
 public:
  Attempt(RangedDownload& download, int index) : FDownload(download), Index(index) {}
  Take Head(int status, const QList<QByteArray>& headerLines) override {
    return FDownload.headArrived(*this, status, headerLines);
  }
  bool Write(const char* data, qsizetype size) override { return FDownload.bodyArrived(*this, data, size); }

 private:
  RangedDownload& FDownload;

 public:
  const int Index;  // the requests' tag
  bool InUse = false;
  PackageRange Range;
  bool Probe = false;      // asked alone, to learn whether the server honours Range
  bool TakeWhole = false;  // the whole package is taken for it
  qint64 AskedMs = 0;
  qint64 DeliveredWhenAsked = 0;  // the window's count, for its round trips
  qint64 ArrivalsWhenAsked = 0;
  Answer Said = Answer::Unknown;  // what its reply's head said, once seen
  qint64 Written = 0;
  bool Retiring = false;  // its reply closes the connection after it
};

RangedDownload::RangedDownload(HttpClient& client, PackageFile& file, DownloadResume& resume, PackageSource source,
                               int connections, qint64 stallLimitMs)
    : FClient(client),
      FFile(file),
      FResume(resume),
      FSource(std::move(source)),
      // One connection keeps to the file's order, one range at a time.
      FPlan(FSource.Length, file.ContinuedAt(), connections > 1 ? kAheadRanges : 1),
      FWindow(std::min(kMostRangesInFlight, std::max(1, connections))),
      FConnections(std::max(1, connections)),
      FConnectionsNow(FConnections),
      FStallLimitMs(stallLimitMs),
      FLastCheckpointMs(Clock::Current().NowMs()) {}

RangedDownload::~RangedDownload() = default;

Result<RangedDownload::End> RangedDownload::Run(const WaitControl& control) {
  Clock& clock = Clock::Current();
  const auto dropWhatIsInFlight = qScopeGuard([this] { FClient.DropRanges(); });
  WaitControl ranges = control;
  ranges.Received = [this](qint64 inFlight) { reportProgress(inFlight, false); };
  FLastArrivalMs = clock.NowMs();
  reportProgress(0, true);
  while (!FPlan.Complete()) {
    askWhatMayBeAsked();
    if (FPlan.InFlight() == 0) {
      // Every missing range waits for its retry; the window is kept alive meanwhile.
      const std::optional<qint64> due = FPlan.NextRetryAt();
      if (!due)
        return failedKeeping(
            rangeFailed(RangeAt(FPlan.Good(), FSource.Length), QStringLiteral("no range is left to ask.")));
      if (!waitUntil(control, std::min(*due, FLastArrivalMs + FStallLimitMs + 1))) return stoppedKeeping();
    } else {
      const HttpClient::RangesEnded ended = FClient.WaitForRanges(ranges, wakeAt());
      if (ended.Stopped) return stoppedKeeping();
      const int othersInFlight = FClient.RangesInFlight() + static_cast<int>(ended.Replies.size()) - 1;
      for (const HttpClient::Reply& reply : ended.Replies) {
        Attempt& attempt = *FAttempts[static_cast<std::size_t>(reply.Tag)];
        // Dropped: another request for its range won. But a refused secure connection has ended
        // every range in flight, whichever request met it: the user must learn why.
        if (!attempt.InUse && reply.Ended != HttpClient::Reply::End::InsecureConnection) continue;
        const Result<Verdict> verdict = judge(attempt, reply, othersInFlight);
        if (FWriteFailure) return failedKeeping(*FWriteFailure);
        if (!verdict.Ok()) return failedKeeping(verdict.Reason());
        if (verdict.Value() == Verdict::Changed) return End::PackageChanged;
        if (verdict.Value() == Verdict::WholePackage) return End::Complete;
        if (verdict.Value() == Verdict::Taken) arrived(attempt, reply);
        release(attempt);
      }
      // What arrived is shown now: the next range may come whole before any byte is counted.
      reportProgress(FClient.RangeBytesInFlight(), false);
    }
    if (stalled()) {
      Refusal stall = rangeFailed(RangeAt(FPlan.Good(), FSource.Length),
                                  QStringLiteral("no range came whole for %1 seconds.").arg(FStallLimitMs / 1000));
      stall.MayPass = true;  // a server too slow now may not be later
      return failedKeeping(stall);
    }
    checkpoint(false);
  }
  reportProgress(0, true);
  return End::Complete;
}

// ---- what the replies' heads and bodies bring, as they come ---------------------------

BodySink::Take RangedDownload::headArrived(Attempt& attempt, int status, const QList<QByteArray>& headerLines) {
  attempt.Said = answerOf(attempt, status, headerLines);
  // The server closes this connection after this reply: its successor is asked for now, so
  // that it is open by the time it is needed.
  if (!FMultiplexed && HttpClient::HeaderIn(headerLines, "Connection").toLower().contains("close")) {
    attempt.Retiring = true;
    ++FRetiringNow;
    FClient.WakeWait();
  }
  switch (attempt.Said) {
    case Answer::Range:
      if (!contentRangeMatches(HttpClient::HeaderIn(headerLines, "Content-Range"), attempt.Range, FSource.Length))
        return BodySink::Take::Drop;  // refused when it ends, saying what it was
      if (FProbing) {
        FProbing = false;  // the server honours Range: the other ranges need not wait for this one's body
        FClient.WakeWait();
      }
      return BodySink::Take::Keep;
    case Answer::WholePackage: {
      const qint64 announced = contentLengthIn(headerLines);
      return announced < 0 || announced == FSource.Length ? BodySink::Take::Keep : BodySink::Take::Drop;
    }
    case Answer::RangeIgnored:
    case Answer::OtherVersion: return BodySink::Take::Refuse;  // not worth a byte more
    case Answer::Unknown:
    case Answer::Other: break;
  }
  return BodySink::Take::Drop;
}

bool RangedDownload::bodyArrived(Attempt& attempt, const char* data, qsizetype size) {
  const qint64 from = attempt.Said == Answer::WholePackage ? 0 : attempt.Range.First;
  const Check written = FFile.WriteAt(from + attempt.Written, data, size);
  if (!written.Ok()) {
    FWriteFailure = written.Reason();
    return false;
  }
  attempt.Written += size;
  // The whole package comes as one body: its bytes are the download's progress, not a stall.
  if (attempt.Said == Answer::WholePackage) FLastArrivalMs = Clock::Current().NowMs();
  return true;
}

// What a reply's status and headers say it is for `attempt`.
RangedDownload::Answer RangedDownload::answerOf(const Attempt& attempt, int status,
                                                const QList<QByteArray>& headerLines) const {
  // The reply's version, when the HEAD gave one: its ETag if the validator is one (ETags are
  // quoted), else its Last-Modified. Empty when it names none.
  const QByteArray named =
      FSource.Validator.isEmpty()
          ? QByteArray()
          : HttpClient::HeaderIn(headerLines, FSource.Validator.startsWith('"') ? "ETag" : "Last-Modified");
  if (status == kPartialContent)
    return !named.isEmpty() && named != FSource.Validator ? Answer::OtherVersion : Answer::Range;
  if (status != kOk) return Answer::Other;
  if ((attempt.Probe && attempt.Range.First == 0) || attempt.TakeWhole) {
    // A server that ignores Range. Too large a package is held to the range's length, and
    // refused as too large; with If-Range sent, a length other than the HEAD's is another version.
    if (!mayBeWhole(attempt)) return Answer::Other;
    const qint64 announced = contentLengthIn(headerLines);
    const bool otherLength = !FSource.Validator.isEmpty() && announced >= 0 && announced != FSource.Length;
    // The whole package in place of a later range must be of the version the ranges written
    // so far are of; the first range has none beside it.
    const bool otherVersion = attempt.TakeWhole && named != FSource.Validator;
    return otherLength || otherVersion ? Answer::OtherVersion : Answer::WholePackage;
  }
  // The whole package for a later range: the version the HEAD named (the server ignored
  // Range this once), or If-Range saying the package changed. Without a validator nothing
  // tells the two apart, and only a fresh start is safe.
  return !named.isEmpty() && named == FSource.Validator ? Answer::RangeIgnored : Answer::OtherVersion;
}

// ---- what each ended request means -----------------------------------------------------

Result<RangedDownload::Verdict> RangedDownload::judge(Attempt& attempt, const HttpClient::Reply& reply,
                                                      int othersInFlight) {
  if (reply.Multiplexed && !FMultiplexed && FConnections > 1) {
    FMultiplexed = true;  // streams of one connection: the connections allowed no longer bound them
    FWindow.SetMost(kMostRangesInFlight);
  }
  const Answer answer =
      attempt.Said != Answer::Unknown ? attempt.Said : answerOf(attempt, reply.Status, reply.HeaderLines);
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::TransientFailure:
      return retry(attempt, reply, Fault::Transient, othersInFlight, reply.FailureText);
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::Stopped:
    case HttpClient::Reply::End::Failure:
      if (answer == Answer::RangeIgnored)
        return retry(attempt, reply, Fault::RangeIgnored, othersInFlight, statusRefusal(reply.Status));
      if (answer == Answer::OtherVersion) return Verdict::Changed;
      return rangeFailed(attempt.Range, reply.FailureText);
  }
  return judgeReplied(attempt, answer, reply, othersInFlight);
}

Result<RangedDownload::Verdict> RangedDownload::judgeReplied(const Attempt& attempt, Answer answer,
                                                             const HttpClient::Reply& reply, int othersInFlight) {
  const PackageRange& range = attempt.Range;
  if (IsTransientStatus(reply.Status))
    return retry(attempt, reply, IsBusyStatus(reply.Status) ? Fault::Busy : Fault::Transient, othersInFlight,
                 statusRefusal(reply.Status));
  switch (answer) {
    case Answer::OtherVersion: return Verdict::Changed;
    case Answer::RangeIgnored:
      return retry(attempt, reply, Fault::RangeIgnored, othersInFlight, statusRefusal(reply.Status));
    case Answer::WholePackage:
      if (reply.BodyBytes != FSource.Length)
        return rangeFailed(range, QStringLiteral("the whole-file reply holds %1 bytes instead of %2.")
                                      .arg(reply.BodyBytes)
                                      .arg(FSource.Length));
      return Verdict::WholePackage;  // the server ignored Range and sent the whole package
    case Answer::Range: {
      const QByteArray contentRange = reply.Header("Content-Range");
      if (!contentRangeMatches(contentRange, range, FSource.Length))
        return rangeFailed(range, QStringLiteral("the reply's Content-Range is \"%1\" instead of \"bytes %2-%3/%4\".")
                                      .arg(QString::fromLatin1(contentRange))
                                      .arg(range.First)
                                      .arg(range.Last)
                                      .arg(FSource.Length));
      if (reply.BodyBytes != range.Length())
        return rangeFailed(
            range, QStringLiteral("the reply holds %1 bytes instead of %2.").arg(reply.BodyBytes).arg(range.Length()));
      return Verdict::Taken;
    }
    case Answer::Unknown:
    case Answer::Other: break;
  }
  return rangeFailed(range, statusRefusal(reply.Status));
}

// A fault costs the range it hit one of its retries, with three exceptions: a busy status
// while other ranges came whole costs none (it slows the whole download instead); an extra
// connection refused costs a connection instead; and a range whose whole package came back
// is asked again at once.
Result<RangedDownload::Verdict> RangedDownload::retry(const Attempt& attempt, const HttpClient::Reply& reply,
                                                      Fault fault, int othersInFlight, const QString& why) {
  const qint64 nowMs = Clock::Current().NowMs();
  const QDateTime utcNow = QDateTime::currentDateTimeUtc();
  const QByteArray retryAfter = reply.Header("Retry-After");
  const PackageRange& range = attempt.Range;
  // A reply cut once some of its body came was not refused: the server took the connection.
  const bool cutMidway = reply.Ended == HttpClient::Reply::End::TransientFailure && reply.BodyBytes > 0;
  const bool refusedTheExtra = !FMultiplexed && FConnectionsNow > 1 && reply.NewConnection && !cutMidway &&
                               othersInFlight > 0 && fault != Fault::RangeIgnored;
  if (refusedTheExtra) {
    --FConnectionsNow;
    FConnectionsBackAtMs = nowMs + kConnectionBackoffMs;
    FPlan.GiveBack(range, nowMs + RetryWaitMs(1, retryAfter, utcNow));
    return Verdict::Retry;
  }
  // The download goes on while other ranges are in flight, or when one came whole since this
  // range last failed (or, the first time, since it was asked).
  RetryState& state = FRetries.try_emplace(range.First, RetryState{0, attempt.ArrivalsWhenAsked}).first->second;
  const bool progressing = FPlan.InFlight() > FPlan.RequestsFor(range) || FArrivals > state.ArrivalsAtFault;
  state.ArrivalsAtFault = FArrivals;
  const bool costsARetry = fault != Fault::Busy || !progressing;
  if (costsARetry && ++state.Spent > kMaxRetries) {
    if (fault != Fault::RangeIgnored || FSource.Length > kMaxWholeReplyBytes) {
      // A reset or a busy server that outlasted the retries may well pass by the next try.
      Refusal failed = rangeFailed(range, why);
      failed.MayPass = fault != Fault::RangeIgnored;
      return failed;
    }
    state.TakeWhole = true;  // its next ask takes the whole package as it comes
    state.Spent = 0;         // with retries of its own: one long body meets more faults
  }
  // A server that ignored Range once, or cut one reply midway while the others still come, is
  // asked again at once: a wait would only hold the download's end back. Faults again back off.
  const bool askAtOnce = fault == Fault::RangeIgnored || (cutMidway && progressing && state.Spent == 1);
  const qint64 waitMs = askAtOnce ? 0 : RetryWaitMs(costsARetry ? state.Spent : 1, retryAfter, utcNow);
  if (fault == Fault::Busy) FWindow.Busy(retryAfter.isEmpty() ? nowMs : nowMs + waitMs);
  FPlan.GiveBack(range, nowMs + waitMs);
  return Verdict::Retry;
}

void RangedDownload::arrived(Attempt& attempt, const HttpClient::Reply& reply) {
  const qint64 nowMs = Clock::Current().NowMs();
  if (!FPlan.Arrived(attempt.Range)) return;
  ++FArrivals;
  FLastArrivalMs = nowMs;
  FRetries.erase(attempt.Range.First);
  // A new connection's first byte waits for its handshake too: that is no queue on the link.
  FWindow.Completed(attempt.Range.Length(), attempt.DeliveredWhenAsked, reply.NewConnection ? -1 : reply.FirstByteUs,
                    nowMs);
  const double tookMs = static_cast<double>(nowMs - attempt.AskedMs);
  FRangeMs = FRangeMs < 0 ? tookMs : FRangeMs + (tookMs - FRangeMs) / 8;
  // The first answer wins: the other request for the range goes.
  if (Attempt* other = attemptFor(attempt.Range, &attempt)) {
    FClient.DropRange(other->Index);
    FPlan.Dropped(other->Range);
    release(*other);
  }
  if (FConnectionsNow < FConnections && nowMs >= FConnectionsBackAtMs) {
    ++FConnectionsNow;
    FConnectionsBackAtMs = nowMs + kConnectionBackoffMs;
  }
}

// ---- asking ----------------------------------------------------------------------------

void RangedDownload::askWhatMayBeAsked() {
  setConnectionLimit();
  const qint64 nowMs = Clock::Current().NowMs();
  askAgainIfLate(nowMs);
  while (FPlan.InFlight() < limit()) {
    const std::optional<PackageRange> range = FPlan.NextToAsk(nowMs);
    if (!range) break;
    start(*range);
  }
}

// The range the good prefix waits for, late while ranges asked after it came whole, is asked
// once more on another connection or stream; whichever answer comes whole first is taken.
void RangedDownload::askAgainIfLate(qint64 nowMs) {
  const Attempt* first = mayBeAskedAgain();
  if (!first || nowMs - first->AskedMs < lateAfterMs()) return;
  FPlan.AskedAgain(first->Range);
  start(first->Range);
}

// The one request for the range the good prefix waits for, once ranges asked after it came
// whole, when there is another connection or stream to ask it on; null otherwise.
const RangedDownload::Attempt* RangedDownload::mayBeAskedAgain() const {
  if (FProbing || FConnections == 1 || (!FMultiplexed && FConnectionsNow == 1)) return nullptr;
  const std::optional<PackageRange> holder = FPlan.PrefixHolder();
  if (!holder || FPlan.RequestsFor(*holder) != 1) return nullptr;
  for (const auto& attempt : FAttempts)
    if (attempt->InUse && attempt->Range.First == holder->First)
      return FArrivals - attempt->ArrivalsWhenAsked >= kArrivalsPassingLate ? attempt.get() : nullptr;
  return nullptr;
}

void RangedDownload::start(const PackageRange& range) {
  auto idle = std::find_if(FAttempts.begin(), FAttempts.end(), [](const auto& attempt) { return !attempt->InUse; });
  if (idle == FAttempts.end())
    idle = FAttempts.insert(FAttempts.end(), std::make_unique<Attempt>(*this, static_cast<int>(FAttempts.size())));
  Attempt& attempt = **idle;
  attempt.InUse = true;
  attempt.Range = range;
  attempt.Probe = FProbing;
  const auto failing = FRetries.find(range.First);
  attempt.TakeWhole = failing != FRetries.end() && failing->second.TakeWhole;
  attempt.AskedMs = Clock::Current().NowMs();
  attempt.DeliveredWhenAsked = FWindow.Delivered();
  attempt.ArrivalsWhenAsked = FArrivals;
  attempt.Said = Answer::Unknown;
  attempt.Written = 0;
  attempt.Retiring = false;

  HttpClient::Request request;
  request.Url = FSource.Url;
  request.Headers << "Range: " + range.Header();
  if (!FSource.Validator.isEmpty()) request.Headers << "If-Range: " + FSource.Validator;
  request.Tag = attempt.Index;
  request.Sink = &attempt;
  // Every reply is held to the range it answers; only the first may bring the whole package.
  request.MaxBody = mayBeWhole(attempt) ? FSource.Length : range.Length();
  request.DeadlineBodyBytes = range.Length();  // a whole package is held to the floor alone
  request.MaxPartialBody = range.Length();
  FClient.StartRange(request);
}

// Whether the reply to `attempt` may be the whole package: the first range, asked alone, or a
// range the server keeps answering so, of a package small enough to take that way.
bool RangedDownload::mayBeWhole(const Attempt& attempt) const {
  return ((attempt.Probe && attempt.Range.First == 0) || attempt.TakeWhole) && FSource.Length <= kMaxWholeReplyBytes;
}

void RangedDownload::release(Attempt& attempt) {
  if (attempt.Retiring) --FRetiringNow;
  attempt.Retiring = false;
  attempt.InUse = false;
}

RangedDownload::Attempt* RangedDownload::attemptFor(const PackageRange& range, const Attempt* besides) {
  for (const auto& attempt : FAttempts)
    if (attempt->InUse && attempt.get() != besides && attempt->Range.First == range.First) return attempt.get();
  return nullptr;
}

// Ranges that may be in flight now: one while probing; else the window, over HTTP/1.1 no
// more than the connections allowed, and one more for each connection about to close.
int RangedDownload::limit() const {
  if (FProbing) return 1;
  const int window = FMultiplexed ? FWindow.Ranges() : std::min(FWindow.Ranges(), FConnectionsNow);
  return window + FRetiringNow;
}

void RangedDownload::setConnectionLimit() { FClient.SetConnectionLimit(FConnectionsNow + FRetiringNow); }

qint64 RangedDownload::lateAfterMs() const {
  return (FRangeMs < 0 ? 0 : static_cast<qint64>(2 * FRangeMs)) + kLateSlackMs;
}

// When the wait for ranges should return even if none ends: a retry comes due while the
// window has room for it, the range holding the prefix back becomes late, the download stalls.
// Never now: what is due now has been asked, or waits for a range to end.
std::optional<qint64> RangedDownload::wakeAt() const {
  qint64 at = FLastArrivalMs + FStallLimitMs + 1;
  if (const std::optional<qint64> due = FPlan.NextRetryAt(); due && FPlan.InFlight() < limit()) at = std::min(at, *due);
  if (const Attempt* late = mayBeAskedAgain()) at = std::min(at, late->AskedMs + lateAfterMs());
  return std::max(at, Clock::Current().NowMs() + 1);
}

// Nothing is in flight: the window is kept alive until `dueMs`, so a close still stops at
// once. False when the caller stopped.
bool RangedDownload::waitUntil(const WaitControl& control, qint64 dueMs) {
  Clock& clock = Clock::Current();
  for (;;) {
    if (control.Pump) control.Pump();
    if (control.Stopping && control.Stopping()) return false;
    if (clock.NowMs() >= dueMs) return true;
    clock.SleepMs(std::min(kPumpIntervalMs, dueMs - clock.NowMs()));
  }
}

bool RangedDownload::stalled() const { return Clock::Current().NowMs() - FLastArrivalMs > FStallLimitMs; }

// ---- what is kept ----------------------------------------------------------------------

// The user's stop keeps the good prefix for a later run.
Result<RangedDownload::End> RangedDownload::stoppedKeeping() {
  FClient.DropRanges();  // no more bytes land beyond the cut
  if (FFile.KeepOnly(FPlan.Good()).Ok()) checkpoint(true);
  return Stopped{};
}

// A failed range loses only itself and what follows it: the good prefix is kept and
// remembered, and the user learns how much a later run keeps.
Result<RangedDownload::End> RangedDownload::failedKeeping(Refusal refusal) {
  FClient.DropRanges();
  if (FFile.KeepOnly(FPlan.Good()).Ok()) checkpoint(true);
  if (refusal.Message == DownloadMessage::DownloadFailed)
    refusal.Args = QStringList{FSource.FileName, QString::number(FResume.Keeps() ? FResume.Remembered() : 0)};
  return refusal;
}

// The file's bytes reach the disk before the record says they are good: after a crash the
// record never claims more than the file holds.
void RangedDownload::checkpoint(bool now) {
  Clock& clock = Clock::Current();
  if (!FResume.Keeps() || FPlan.Good() <= FResume.Remembered()) return;
  if (!now && clock.NowMs() - FLastCheckpointMs < kCheckpointIntervalMs) return;
  FLastCheckpointMs = clock.NowMs();
  if (FFile.Sync().Ok()) FResume.Remember(FPlan.Good());
}

Refusal RangedDownload::rangeFailed(const PackageRange& range, const QString& why) const {
  return Refuse(DownloadMessage::DownloadFailed, QString::fromLatin1(range.Header()) + QStringLiteral(": ") + why,
                {FSource.FileName, QStringLiteral("0")});
}

// Told when the figure moved by a thousandth of the package at least (less is not a pixel
// of any bar), or when `now`.
void RangedDownload::reportProgress(qint64 inFlight, bool now) {
  if (!Progressed) return;
  // A range asked twice, or a body that is not kept, counts while it comes: never past the end.
  const qint64 bytes = std::min(FSource.Length, FPlan.Arrived() + inFlight);
  if (!now && std::abs(bytes - FLastProgress) < std::max<qint64>(1, FSource.Length / kProgressSteps)) return;
  FLastProgress = bytes;
  Progressed(bytes);
}
