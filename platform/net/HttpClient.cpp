#include "platform/net/HttpClient.h"

#include <QScopeGuard>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <utility>

#include "platform/base/Exception.h"
#include "platform/net/CurlSupport.h"
#include "platform/net/HttpForm.h"
#include "platform/net/Transfer.h"
#include "platform/os/Clock.h"

namespace {

constexpr int kPollMilliseconds = 20;
constexpr long kConnectTimeoutSeconds = 30;

QString hostOf(const QString& url) {
  const QUrl parsed(url);
  if (parsed.host().isEmpty()) return url.isEmpty() ? QStringLiteral("(no URL)") : url;
  return parsed.port() < 0 ? parsed.host() : parsed.host() + QLatin1Char(':') + QString::number(parsed.port());
}

// A transport failure said as a person reads it: which host, and what went wrong.
QString transportFailure(const QString& url, const QString& reason) {
  return QStringLiteral("Request to %1 failed: %2").arg(hostOf(url), reason);
}

QString silenceFailure(const QString& url, qint64 quietLimitMs) {
  return transportFailure(url, QStringLiteral("no data for %1 seconds.").arg(quietLimitMs / 1000));
}

// Whether a request keeps within its bounds, measured from when it goes out: its silence,
// the floor under what it delivers over the floor's window, and its deadline.
class RequestPace {
 public:
  void Start(qint64 quietLimitMs, qint64 deadlineBodyBytes, const RequestBounds& bounds) {
    FQuietLimitMs = quietLimitMs;
    FDeadlineBodyBytes = deadlineBodyBytes;
    FBounds = bounds;
    FAsked = false;
    FSeen = 0;
    FOwed = 0;
  }

  // Why the request is past a bound as of `nowMs`, having seen `bytesSeen` bytes so far (an
  // empty text while it is within them). Nothing counts until it is `asked`; the deadline
  // not for a reply announcing more than the request's DeadlineBodyBytes.
  QString Overdue(qint64 nowMs, qint64 bytesSeen, bool asked, qint64 announcedBytes, const QString& url) {
    if (!asked) return {};
    if (!FAsked) {
      FAsked = true;
      FAskedMs = FLastMs = FQuietSinceMs = nowMs;
    }
    const qint64 arrived = bytesSeen - FSeen;
    if (arrived > 0) {
      FSeen = bytesSeen;
      FQuietSinceMs = nowMs;
    }
    // What the floor asked for since the last look, less what came, in thousandths of a
    // byte; never below nothing, so that a fast start buys no later slowness.
    FOwed = std::max<qint64>(0, FOwed + FBounds.FloorBytesPerSecond * (nowMs - FLastMs) - arrived * 1000);
    FLastMs = nowMs;
    if (FQuietLimitMs > 0 && nowMs - FQuietSinceMs > FQuietLimitMs) return silenceFailure(url, FQuietLimitMs);
    if (FBounds.FloorBytesPerSecond > 0 && FBounds.FloorWindowMs > 0 &&
        FOwed > FBounds.FloorBytesPerSecond * FBounds.FloorWindowMs)
      return transportFailure(url, QStringLiteral("less than %1 bytes a second for %2 seconds.")
                                       .arg(FBounds.FloorBytesPerSecond)
                                       .arg(FBounds.FloorWindowMs / 1000));
    if (FBounds.DeadlineMs > 0 && announcedBytes <= FDeadlineBodyBytes && nowMs - FAskedMs > FBounds.DeadlineMs)
      return transportFailure(url, QStringLiteral("no whole reply within %1 seconds.").arg(FBounds.DeadlineMs / 1000));
    return {};
  }

 private:
  qint64 FQuietLimitMs = 0;
  qint64 FDeadlineBodyBytes = 0;
  RequestBounds FBounds;
  bool FAsked = false;
  qint64 FAskedMs = 0;
  qint64 FLastMs = 0;
  qint64 FQuietSinceMs = 0;
  qint64 FSeen = 0;  // header and body bytes at the last look
  qint64 FOwed = 0;  // thousandths of a byte the floor asked for and did not get
};

// Failures that may pass when the request is sent again.
bool mayPass(net::Failure failure) {
  switch (failure) {
    case net::Failure::TimedOut:
    case net::Failure::CannotConnect:
    case net::Failure::ConnectionReset:
    case net::Failure::ConnectionAborted: return true;
    default: return false;
  }
}

// Pumps the caller when due, tells it what arrived, and asks whether it wants to stop. The
// time of the last pump outlives one wait: a download made of many short waits still pumps.
class Waiter {
 public:
  Waiter(const WaitControl& control, qint64& lastPumpMs) : FControl(control), FLastPumpMs(lastPumpMs) {}

  // True when the caller asked to stop.
  bool PumpAndAskStop() {
    const qint64 nowMs = Clock::Current().NowMs();
    if (FControl.Pump && nowMs - FLastPumpMs >= kPumpIntervalMs) {
      FLastPumpMs = nowMs;
      FControl.Pump();
    }
    return FControl.Stopping && FControl.Stopping();
  }
  void Report(qint64 received) {
    if (received == FReported) return;
    FReported = received;
    if (FControl.Received) FControl.Received(received);
  }

 private:
  const WaitControl& FControl;
  qint64& FLastPumpMs;
  qint64 FReported = -1;
};

// The reply to a request the client cannot take now; nothing was sent.
HttpClient::Reply busyReply(const HttpClient::Request& request) {
  HttpClient::Reply busy;
  busy.Ended = HttpClient::Reply::End::Failure;
  busy.Tag = request.Tag;
  busy.Host = hostOf(request.Url);
  busy.FailureText = QStringLiteral("The HTTP client is already busy with a request.");
  return busy;
}

}  // namespace

QByteArray HttpClient::HeaderIn(const QList<QByteArray>& lines, const char* name) {
  const QByteArrayView wanted(name);
  for (const QByteArray& line : lines)
    if (line.size() > wanted.size() && line[wanted.size()] == ':' &&
        QByteArrayView(line).first(wanted.size()).compare(wanted, Qt::CaseInsensitive) == 0)
      return line.mid(wanted.size() + 1).trimmed();
  return {};
}

// One multi handle carries the single requests and the ranges in flight, so that they
// share connections; one share carries the cookies between their easy handles.
struct HttpClient::CurlHandles {
  CurlHandles() {
    InitialiseCurlOnce();
    multi = curl_multi_init();
    share = curl_share_init();
    if (!multi || !share) {
      release();
      throw Exception(QStringLiteral("The HTTP client could not be created."));
    }
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  ~CurlHandles() { release(); }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  void release() {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
};

// One request on the multi handle and what the client keeps of it while it runs.
struct HttpClient::Slot {
  // What cut a request short before its end, if anything did.
  enum class Cut { None, Overdue, Stopped };

  explicit Slot(CURLM* multi) : transfer(multi) {}

  // How the request ended, cut short by `cut` or not. Its body is taken out of the
  // transfer and kept only for a whole reply: a failure's or a stop's part of a body is no
  // answer to the request.
  Reply TakeReply(Cut cut) {
    const net::ReplyHead& head = transfer.Head();
    Reply reply;
    reply.Tag = tag;
    reply.Host = hostOf(url);
    reply.Status = head.Status;
    reply.StatusLine = head.StatusLine.trimmed();
    reply.ContentLength = head.ContentLength;
    reply.HeaderLines = head.Lines;
    reply.BodyBytes = transfer.BodyReceived();
    reply.FirstByteUs = transfer.FirstByteMicroseconds();
    reply.NewConnection = transfer.OnNewConnection();
    reply.Multiplexed = transfer.Multiplexed();
    QByteArray body = transfer.TakeBody();
    endReply(reply, cut);
    if (reply.Replied()) reply.Body = std::move(body);
    return reply;
  }

  // Whether the request is past its bounds as of `nowMs`; overdueText then says how. A
  // range that waits for its turn on a connection is not counted: nobody was asked yet.
  bool Overdue(qint64 nowMs) {
    const qint64 announced = transfer.Head().Complete ? transfer.Head().ContentLength : -1;
    overdueText = pace.Overdue(nowMs, transfer.BytesSeen(), transfer.Asked(), announced, url);
    return !overdueText.isEmpty();
  }

  // How `reply` ended: its outcome and, for a failure, why.
  void endReply(Reply& reply, Cut cut) const {
    if (cut == Cut::Stopped) {
      reply.Ended = Reply::End::Stopped;
      return;
    }
    if (cut == Cut::Overdue && !transfer.Finished()) {
      reply.Ended = Reply::End::TransientFailure;
      reply.FailureText = overdueText;
      return;
    }
    const net::Failure failure = transfer.Result();
    if (failure == net::Failure::None) return;
    if (failure == net::Failure::TooLarge && reply.Status >= 300) return;  // an error's long page: its status counts
    if (failure == net::Failure::Certificate || failure == net::Failure::SecureConnection) {
      reply.Ended = Reply::End::InsecureConnection;
      reply.FailureText = transfer.FailureText();
      return;
    }
    reply.Ended = mayPass(failure) ? Reply::End::TransientFailure : Reply::End::Failure;
    reply.FailureText =
        failure == net::Failure::TooLarge ? transfer.FailureText() : transportFailure(url, transfer.FailureText());
  }

  net::Transfer transfer;
  QString url;
  qint64 tag = 0;
  RequestPace pace;
  QString overdueText;                 // why the request is past its bounds, once it is
  std::optional<Reply> refused;        // a range refused as it was started, for the next wait to return
  std::optional<QByteArray> caBundle;  // the CAs this handle was last given; none before its first request
  bool inFlight = false;
};

HttpClient::HttpClient() : FCurl(std::make_unique<CurlHandles>()), FSingle(std::make_unique<Slot>(FCurl->multi)) {
  SetRequestHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  SetRequestHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
  SetConnectionLimit(FConnectionLimit);  // libcurl's own default is no limit
}

// Members go in reverse order: the transfers leave the multi handle before it is cleaned up.
HttpClient::~HttpClient() = default;

void HttpClient::SetTransportSecurity(const TransportSecurity& security) {
  FExtraCaBundle = security.ExtraCaFile.isEmpty() ? QByteArray() : CaBundleWith(security.ExtraCaFile);
}

void HttpClient::SetExtraCaCertificates(const QByteArray& pem, const QString& source) {
  FExtraCaBundle = CaBundleWithCertificates(pem, source);
}

void HttpClient::SetRequestHeader(const QByteArray& name, const QByteArray& value) { FHeaders[name] = value; }

net::RequestOptions HttpClient::requestOptions(const Request& request) const {
  const bool post = request.Method == Request::Verb::Post;
  net::RequestOptions options;
  options.Url = request.Url.toUtf8();
  options.KeepCookies = true;
  options.Verb = request.Method == Request::Verb::Head ? net::Method::Head
                 : post                                ? net::Method::Post
                                                       : net::Method::Get;
  options.Http10 = post;
  options.AllowHttp2 = !post;
  options.Share = FCurl->share;
  if (post) options.Body = request.Body;
  for (const auto& [name, value] : FHeaders) options.Headers << name + ": " + value;
  if (!FHeaders.contains("Accept")) options.Headers << "Accept:";  // libcurl would add its own
  if (post) options.Headers << "Content-Type: " + request.ContentType;
  options.Headers << request.Headers;
  options.ConnectTimeoutSeconds = kConnectTimeoutSeconds;
  options.Proxy = FProxy;
  options.ExtraOptions = [bundle = FExtraCaBundle](CURL* easy) { ApplyExtraCaBundle(easy, bundle); };
  return options;
}

void HttpClient::start(Slot& slot, const Request& request) {
  net::RequestOptions options = requestOptions(request);
  // The handle keeps its options from one request to the next: giving it the same CAs again
  // would copy the whole bundle for every range.
  const bool sameCas = slot.caBundle && slot.caBundle->constData() == FExtraCaBundle.constData() &&
                       slot.caBundle->size() == FExtraCaBundle.size();
  if (sameCas) options.ExtraOptions = nullptr;
  slot.caBundle = FExtraCaBundle;
  slot.transfer.SetMaxBody(request.MaxBody, request.MaxPartialBody);
  slot.transfer.SetBodySink(request.Sink);
  slot.transfer.Start(options);
  slot.url = request.Url;
  slot.tag = request.Tag;
  slot.pace.Start(request.QuietLimitMs, request.DeadlineBodyBytes, FBounds);
  slot.overdueText.clear();
  slot.inFlight = true;
}

HttpClient::Reply HttpClient::Send(const Request& request, const WaitControl& control) {
  Slot& slot = *FSingle;
  if (RangesInFlight() > 0 || slot.inFlight) return busyReply(request);
  start(slot, request);
  // Leaving an unfinished transfer closes its connection; it is left on every way out, a
  // pump that raises too, so that it holds no connection the ranges may need.
  const auto leave = qScopeGuard([&slot] {
    slot.transfer.Stop();
    slot.inFlight = false;
  });
  Waiter waiter(control, FLastPumpMs);
  QByteArray body;
  bool stopped = false;
  net::DriveRules rules;
  rules.PollMs = kPollMilliseconds;
  rules.Cancelled = [&stopped] { return stopped; };
  rules.Overdue = [&slot] { return slot.Overdue(Clock::Current().NowMs()); };
  rules.EachPass = [&] {
    if (slot.transfer.HasBody()) body.append(slot.transfer.TakeBody());
    if (slot.transfer.Head().Complete) waiter.Report(slot.transfer.BodyReceived());
    if (!slot.transfer.Finished()) stopped = waiter.PumpAndAskStop();
  };
  const net::DriveEnd end = slot.transfer.Drive(rules);
  Reply reply = slot.TakeReply(end == net::DriveEnd::Cancelled  ? Slot::Cut::Stopped
                               : end == net::DriveEnd::TimedOut ? Slot::Cut::Overdue
                                                                : Slot::Cut::None);
  if (reply.Replied()) reply.Body.prepend(body);
  return reply;
}

QByteArray HttpClient::Post(const QString& url, const HttpForm& form) {
  Request request;
  request.Method = Request::Verb::Post;
  request.Url = url;
  request.Body = form.Body();
  request.ContentType = form.ContentType();
  Reply reply = Send(request, {});
  if (reply.Ended == Reply::End::InsecureConnection) throw SecureConnectionRefused(reply.Host, reply.FailureText);
  if (!reply.Replied()) throw Exception(reply.FailureText);
  if (FRaisesOnErrorStatus && reply.Status >= 300) throw Exception(QString::fromLatin1(reply.StatusLine));
  return reply.Body;
}

void HttpClient::SetConnectionLimit(int connections) {
  FConnectionLimit = std::max(1, connections);
  curl_multi_setopt(FCurl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(FConnectionLimit));
}

int HttpClient::RangesInFlight() const {
  return static_cast<int>(
      std::count_if(FRanges.begin(), FRanges.end(), [](const auto& slot) { return slot->inFlight; }));
}

qint64 HttpClient::RangeBytesInFlight() const {
  qint64 received = 0;
  for (const auto& slot : FRanges)
    if (slot->inFlight && !slot->refused && slot->transfer.Head().Complete) received += slot->transfer.BodyReceived();
  return received;
}

void HttpClient::StartRange(const Request& request) {
  auto idle = std::find_if(FRanges.begin(), FRanges.end(), [](const auto& slot) { return !slot->inFlight; });
  if (idle == FRanges.end()) idle = FRanges.insert(FRanges.end(), std::make_unique<Slot>(FCurl->multi));
  if (FSingle->inFlight) {
    // Sent now, it would run on the shared handles beside the single request.
    (*idle)->refused = busyReply(request);
    (*idle)->inFlight = true;
    return;
  }
  Request get = request;
  get.Method = Request::Verb::Get;
  start(**idle, get);
}

void HttpClient::DropRanges() {
  for (const auto& slot : FRanges) drop(*slot);
}

void HttpClient::DropRange(qint64 tag) {
  for (const auto& slot : FRanges)
    if (slot->inFlight && slot->tag == tag) drop(*slot);
}

void HttpClient::drop(Slot& slot) {
  slot.transfer.Stop();
  slot.refused.reset();
  slot.inFlight = false;
}

HttpClient::RangesEnded HttpClient::WaitForRanges(const WaitControl& control, std::optional<qint64> untilMs) {
  Clock& clock = Clock::Current();
  Waiter waiter(control, FLastPumpMs);
  RangesEnded ended;
  FWakeRequested = false;
  while (RangesInFlight() > 0) {
    net::Transfer::PerformAll(FCurl->multi);
    const qint64 nowMs = clock.NowMs();
    for (const auto& slot : FRanges) {
      if (!slot->inFlight) continue;
      if (slot->refused) {
        ended.Replies.push_back(*std::exchange(slot->refused, std::nullopt));
        slot->inFlight = false;
        continue;
      }
      const bool overdue = !slot->transfer.Finished() && slot->Overdue(nowMs);
      if (!slot->transfer.Finished() && !overdue) continue;
      ended.Replies.push_back(slot->TakeReply(overdue ? Slot::Cut::Overdue : Slot::Cut::None));
      slot->transfer.Stop();
      slot->inFlight = false;
    }
    // A refused secure connection ends every range: the user must learn why at once.
    const bool insecure = std::any_of(ended.Replies.begin(), ended.Replies.end(),
                                      [](const Reply& reply) { return reply.Ended == Reply::End::InsecureConnection; });
    if (insecure) DropRanges();
    if (ended.Replies.empty()) waiter.Report(RangeBytesInFlight());
    // On every pass, one that ends ranges too: on a fast link most passes do, and the caller
    // must still be pumped every kPumpIntervalMs.
    if (waiter.PumpAndAskStop()) {
      DropRanges();
      return RangesEnded{true, {}};
    }
    if (!ended.Replies.empty() || std::exchange(FWakeRequested, false)) return ended;
    const qint64 leftMs = untilMs ? *untilMs - clock.NowMs() : kPollMilliseconds;
    if (leftMs <= 0) return ended;
    net::Transfer::WaitForActivity(FCurl->multi, static_cast<int>(std::min<qint64>(leftMs, kPollMilliseconds)));
  }
  return ended;
}
