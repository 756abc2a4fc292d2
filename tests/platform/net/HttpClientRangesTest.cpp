// The ranges in flight of HttpClient against servers on 127.0.0.1: the loopback server for
// HTTP/1.1 with scripted faults, and nginx for HTTP/2 over TLS.
#include <gtest/gtest.h>

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/base/Exception.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpForm.h"
#include "tests/platform/net/ClientRequests.h"
#include "tests/support/Fakes.h"
#include "tests/support/RawReplyServer.h"
#include "tests/support/Replies.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"
#include "tools/LoopbackHttpServer.h"

namespace {

using End = HttpClient::Reply::End;
using ClientReply = HttpClient::Reply;

constexpr qint64 kRangeSize = 4096;

QByteArray contentRange(qint64 first, qint64 last, qint64 length) {
  return QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(length).toLatin1();
}

// "bytes=first-last" into `first` and `last`; false for any other form.
bool parseRange(const std::string& header, qint64& first, qint64& last) {
  return std::sscanf(header.c_str(), "bytes=%lld-%lld", &first, &last) == 2;
}

// What a server that honours Range answers from `package`: the asked part as a 206, the whole
// package as a 200 when no Range was asked, and a 416 for a range outside it.
HttpReply packageReply(const QByteArray& package, const HttpRequest& request) {
  if (request.Header("Range").empty()) return TextReply(package.toStdString());
  qint64 first = 0, last = 0;
  if (!parseRange(request.Header("Range"), first, last) || first > last || last >= package.size()) {
    HttpReply reply = TextReply("", 416, "Range Not Satisfiable");
    reply.Headers = {{"Content-Range", "bytes */" + std::to_string(package.size())}};
    return reply;
  }
  return PartialReply(package, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last));
}

HttpClient::Request rangeRequest(const QString& url, qint64 first, qint64 last, qint64 tag) {
  HttpClient::Request request = RequestTo(url);
  request.Headers << QStringLiteral("Range: bytes=%1-%2").arg(first).arg(last).toLatin1();
  request.Tag = tag;
  return request;
}

// The `index`th range of kRangeSize bytes of a package of `length` bytes (the last one may
// be shorter), tagged with a number unlike its position so that a mix-up shows.
struct Part {
  qint64 first, last, tag;
};
Part partOf(int index, qint64 length) {
  const qint64 first = index * kRangeSize;
  return {first, std::min(first + kRangeSize, length) - 1, 1000 + index};
}

// packageReply, going silent for 20 s after `stallAfter` body bytes when `stalls`.
HttpReply packageReplyStalling(const QByteArray& package, const HttpRequest& request, bool stalls,
                               std::uint64_t stallAfter) {
  HttpReply reply = packageReply(package, request);
  if (stalls) {
    reply.StallAfterBytes = stallAfter;
    reply.StallMilliseconds = 20000;
  }
  return reply;
}

// WaitForRanges until nothing is in flight; every reply in the order they came.
std::vector<ClientReply> waitForAll(HttpClient& client, const WaitControl& control = {}) {
  std::vector<ClientReply> all;
  while (client.RangesInFlight() > 0) {
    HttpClient::RangesEnded some = client.WaitForRanges(control);
    EXPECT_FALSE(some.Stopped);
    EXPECT_FALSE(some.Replies.empty()) << "WaitForRanges returned with ranges still in flight and none ended";
    if (some.Replies.empty()) break;
    all.insert(all.end(), some.Replies.begin(), some.Replies.end());
  }
  return all;
}

// The replies by tag; a tag that came back twice fails the test.
std::map<qint64, ClientReply> byTag(const std::vector<ClientReply>& replies) {
  std::map<qint64, ClientReply> tagged;
  for (const ClientReply& reply : replies) EXPECT_TRUE(tagged.emplace(reply.Tag, reply).second) << reply.Tag;
  return tagged;
}

void expectPart(const ClientReply& reply, const QByteArray& package, const Part& part) {
  SCOPED_TRACE(part.tag);
  EXPECT_EQ(reply.Ended, End::Replied) << reply.FailureText.toStdString();
  EXPECT_EQ(reply.Status, 206);
  EXPECT_EQ(reply.Header("Content-Range"), contentRange(part.first, part.last, package.size()));
  EXPECT_TRUE(reply.Body == package.mid(part.first, part.last - part.first + 1)) << "a body of " << reply.Body.size();
  EXPECT_TRUE(reply.FailureText.isEmpty());
}

// A 206 whose body comes one byte at a time, each only once the test lets it go, so that
// the test decides how much time passes between the bytes. Close lets a server that waits
// for the next byte go (the reply is then dropped): call it before the server stops.
class Trickle {
 public:
  static constexpr std::uint64_t kLength = 12;

  void LetOneGo() {
    const std::lock_guard lock(FMutex);
    ++FAllowed;
    FChanged.notify_all();
  }
  void Close() {
    const std::lock_guard lock(FMutex);
    FClosed = true;
    FChanged.notify_all();
  }
  HttpReply Reply() {
    HttpReply reply = TextReply("", 206, "Partial Content");
    reply.Headers = {{"Content-Range", contentRange(0, kLength - 1, kLength).toStdString()}};
    reply.Source = BodySource{kLength, [this](std::uint64_t, char* out, std::size_t) { return next(out); }};
    return reply;
  }

 private:
  std::size_t next(char* out) {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FAllowed > 0 || FClosed; });
    if (FClosed) return 0;
    --FAllowed;
    *out = 't';
    return 1;
  }

  std::mutex FMutex;
  std::condition_variable FChanged;
  int FAllowed = 0;
  bool FClosed = false;
};

}  // namespace

TEST(HttpClientRanges, RangesAnsweredOutOfOrderComeBackWholeUnderTheirTagsWithinTheConnectionLimit) {
  constexpr int kRanges = 16;
  const QByteArray package = PatternBytes(kRanges * kRangeSize - 100);
  // Each range waits its own time on the server, in a fixed scramble, so that later ones
  // overtake earlier ones on the other connections.
  const auto scrambled = [&](const HttpRequest& request) {
    qint64 first = 0, last = 0;
    parseRange(request.Header("Range"), first, last);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(first / kRangeSize) * 7 % kRanges * 3));
    return packageReply(package, request);
  };
  // No limit set: one connection, as the header promises.
  for (const std::optional<int> limit : {std::optional<int>(), std::optional<int>(1), std::optional<int>(4)}) {
    SCOPED_TRACE(limit.value_or(0));
    LoopbackHttpServer server(scrambled);
    HttpClient client;
    if (limit) client.SetConnectionLimit(*limit);
    for (int i = 0; i < kRanges; ++i) {
      const Part part = partOf(i, package.size());
      client.StartRange(rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag));
    }
    EXPECT_EQ(client.RangesInFlight(), kRanges);

    const std::map<qint64, ClientReply> replies = byTag(waitForAll(client));
    ASSERT_EQ(replies.size(), static_cast<size_t>(kRanges));
    for (int i = 0; i < kRanges; ++i) {
      const Part part = partOf(i, package.size());
      ASSERT_TRUE(replies.contains(part.tag)) << part.tag;
      expectPart(replies.at(part.tag), package, part);
    }
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kRanges));  // none asked twice
    EXPECT_LE(server.ConnectionCount(), limit.value_or(1));
    if (limit.value_or(1) > 1) {
      EXPECT_GT(server.ConnectionCount(), 1);
    }
  }
}

TEST(HttpClientRanges, RangesTakeTheHeadsConnectionAndShareCookiesBothWays) {
  const QByteArray package = PatternBytes(3 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) {
    HttpReply reply = packageReply(package, request);
    reply.Headers.push_back({"Set-Cookie", request.Method == "HEAD" ? "session=abc; Path=/" : "ranged=yes; Path=/"});
    return reply;
  });
  HttpClient client;
  client.SetConnectionLimit(2);
  const HttpClient::Request head = RequestTo(UrlOf(server, "/pkg"), HttpClient::Request::Verb::Head);
  ASSERT_EQ(client.Send(head, {}).ContentLength, package.size());
  for (int i = 0; i < 3; ++i) {
    const Part part = partOf(i, package.size());
    client.StartRange(rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag));
  }
  const std::map<qint64, ClientReply> replies = byTag(waitForAll(client));
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; ++i) expectPart(replies.at(partOf(i, package.size()).tag), package, partOf(i, package.size()));
  ASSERT_EQ(client.Send(head, {}).ContentLength, package.size());

  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  bool headsConnectionReused = false;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NE(requests[i].Header("Cookie").find("session=abc"), std::string::npos) << requests[i].Raw;
    headsConnectionReused |= requests[i].ConnectionId == requests[0].ConnectionId;
  }
  EXPECT_TRUE(headsConnectionReused);
  EXPECT_LE(server.ConnectionCount(), 2);
  const std::string lastCookies = requests[4].Header("Cookie");
  EXPECT_NE(lastCookies.find("session=abc"), std::string::npos) << lastCookies;
  EXPECT_NE(lastCookies.find("ranged=yes"), std::string::npos) << lastCookies;
}

// Each range holds its reply to its own limits, chosen by the reply's status.
TEST(HttpClientRanges, ABodyOverTheLimitForItsStatusEndsTheRangeAsAFailure) {
  const std::string body(5000, 'b');
  LoopbackHttpServer server([&](const HttpRequest& request) {
    if (request.Target == "/whole") return TextReply(body);
    HttpReply reply = TextReply(body, 206, "Partial Content");
    reply.Headers = {{"Content-Range", "bytes 0-4999/5000"}};
    return reply;
  });
  constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();
  struct Case {
    const char* path;
    qint64 maxBody, maxPartialBody;
    End ended;
  };
  const std::vector<Case> cases = {
      {"/partial", kNoLimit, 4999, End::Failure},
      {"/partial", 1000, 5000, End::Replied},
      {"/whole", 4999, kNoLimit, End::Failure},
      {"/whole", 5000, 1000, End::Replied},
  };
  HttpClient client;
  client.SetConnectionLimit(2);
  for (size_t i = 0; i < cases.size(); ++i) {
    HttpClient::Request request = rangeRequest(UrlOf(server, cases[i].path), 0, 4999, static_cast<qint64>(i));
    request.MaxBody = cases[i].maxBody;
    request.MaxPartialBody = cases[i].maxPartialBody;
    client.StartRange(request);
  }
  const std::map<qint64, ClientReply> replies = byTag(waitForAll(client));
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ClientReply& reply = replies.at(static_cast<qint64>(i));
    EXPECT_EQ(reply.Ended, cases[i].ended) << reply.FailureText.toStdString();
    if (cases[i].ended == End::Failure) {
      EXPECT_EQ(reply.FailureText, "The reply is larger than 4999 bytes.");
      EXPECT_TRUE(reply.Body.isEmpty()) << reply.Body.size();
    } else {
      EXPECT_EQ(reply.Body.toStdString(), body);
    }
  }
}

TEST(HttpClientRanges, AnEndlessBodyIsCutAtTheRangesLimit) {
  constexpr qint64 kLimit = 1 << 20;
  constexpr std::uint64_t kEndless = 1ull << 50;
  for (const int status : {206, 200}) {
    SCOPED_TRACE(status);
    std::atomic<std::uint64_t> produced{0};
    LoopbackHttpServer server([&](const HttpRequest&) {
      HttpReply reply = TextReply("", status, status == 206 ? "Partial Content" : "OK");
      if (status == 206) reply.Headers = {{"Content-Range", contentRange(0, kEndless - 1, kEndless).toStdString()}};
      reply.Source = BodySource{kEndless, [&](std::uint64_t, char* out, std::size_t max) {
                                  std::memset(out, 'e', max);
                                  produced += max;
                                  return max;
                                }};
      return reply;
    });
    HttpClient client;
    qint64 mostReported = 0;
    WaitControl control;
    control.Received = [&](qint64 bytes) { mostReported = std::max(mostReported, bytes); };
    HttpClient::Request request = rangeRequest(UrlOf(server, "/endless"), 0, kEndless - 1, 7);
    request.MaxBody = request.MaxPartialBody = kLimit;
    client.StartRange(request);
    const std::vector<ClientReply> replies = waitForAll(client, control);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Ended, End::Failure);
    EXPECT_EQ(replies[0].FailureText, QStringLiteral("The reply is larger than %1 bytes.").arg(kLimit));
    EXPECT_TRUE(replies[0].Body.isEmpty());
    EXPECT_LE(mostReported, kLimit);
    server.Stop();
    // The client stopped reading: what the server could send is the limit and the socket buffers.
    EXPECT_LT(produced.load(), 64u << 20);
  }
}

TEST(HttpClientRanges, FailuresThatMayPassAreTransientAndEveryStatusComesBackAsAReply) {
  LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.Target == "/dropped") {
      HttpReply reply = TextReply(std::string(5000, 'd'), 206, "Partial Content");
      reply.Headers = {{"Content-Range", "bytes 0-4999/5000"}};
      reply.DropAfterBytes = 1000;
      return reply;
    }
    if (request.Target == "/moved") {
      HttpReply reply = TextReply("", 302, "Found");
      reply.Headers = {{"Location", "/elsewhere"}};
      return reply;
    }
    if (request.Target == "/busy") {
      HttpReply reply = TextReply("busy", 503, "Service Unavailable");
      reply.Headers = {{"Retry-After", "7"}};
      return reply;
    }
    HttpReply reply = TextReply("", 416, "Range Not Satisfiable");
    reply.Headers = {{"Content-Range", "bytes */5000"}};
    return reply;
  });
  RawReplyServer notHttp("SSH-2.0-Ombrevia\r\n");
  const int closedPort = UnusedLoopbackPort();
  struct Case {
    QString url;
    End ended;
    int status;
    QByteArray body, contentRange, retryAfter;
  };
  const std::vector<Case> cases = {
      {UrlOf(server, "/dropped"), End::TransientFailure, 206, {}, "bytes 0-4999/5000", {}},
      {QString("http://127.0.0.1:%1/p").arg(closedPort), End::TransientFailure, 0, {}, {}, {}},
      {QString("http://127.0.0.1:%1/p").arg(notHttp.Port()), End::Failure, 0, {}, {}, {}},
      {UrlOf(server, "/busy"), End::Replied, 503, "busy", {}, "7"},
      {UrlOf(server, "/beyond"), End::Replied, 416, {}, "bytes */5000", {}},
      {UrlOf(server, "/moved"), End::Replied, 302, {}, {}, {}},  // not followed
  };
  HttpClient client;
  for (size_t i = 0; i < cases.size(); ++i)
    client.StartRange(rangeRequest(cases[i].url, 0, 4999, static_cast<qint64>(i)));
  const std::map<qint64, ClientReply> replies = byTag(waitForAll(client));
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url.toStdString());
    const ClientReply& reply = replies.at(static_cast<qint64>(i));
    const QString host = QUrl(c.url).host() + ':' + QString::number(QUrl(c.url).port());
    EXPECT_EQ(reply.Ended, c.ended) << reply.FailureText.toStdString();
    EXPECT_EQ(reply.Host, host);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_EQ(reply.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(reply.Header("Retry-After"), c.retryAfter);
    if (c.ended == End::Replied) {
      EXPECT_TRUE(reply.FailureText.isEmpty());
    } else {
      EXPECT_TRUE(reply.FailureText.startsWith("Request to " + host + " failed: ")) << reply.FailureText.toStdString();
    }
  }
}

// Received counts the bodies of every range in flight; while they are silent the caller is
// still pumped, and asked whether it wants to stop.
TEST(HttpClientRanges, ReceivedCountsTheBodiesOfAllRangesInFlightAndSilenceGivesTurns) {
  LoopbackHttpServer server([](const HttpRequest&) {
    HttpReply reply = StalledReply(100000, 50000, 20000);
    reply.Status = 206;
    return reply;
  });
  HttpClient client;
  client.SetConnectionLimit(2);
  std::vector<qint64> counts;
  int silentPumps = 0;
  WaitControl control;
  control.Received = [&](qint64 bytes) { counts.push_back(bytes); };
  // Both stall at 50000 bytes: the count then holds both halves.
  control.Pump = [&] {
    if (!counts.empty() && counts.back() == 100000) ++silentPumps;
  };
  control.Stopping = [&] { return silentPumps == 5; };
  client.StartRange(rangeRequest(UrlOf(server, "/a"), 0, 99999, 1));
  client.StartRange(rangeRequest(UrlOf(server, "/b"), 0, 99999, 2));
  const HttpClient::RangesEnded ended = client.WaitForRanges(control);
  EXPECT_TRUE(ended.Stopped);  // the rest of the bodies comes after 20 s
  EXPECT_TRUE(ended.Replies.empty());
  EXPECT_EQ(silentPumps, 5);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << ::testing::PrintToString(counts);
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end()) << "a count told twice";
  EXPECT_EQ(client.RangesInFlight(), 0);
}

// A stop asked from the pump drops every range in flight and closes their connections; the
// client goes on as before, on new connections.
TEST(HttpClientRanges, AStopDropsEveryRangeAndLeavesTheClientUsable) {
  const QByteArray package = PatternBytes(4 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return packageReplyStalling(package, request, request.Target == "/slow", 100);
  });
  HttpClient client;
  client.SetConnectionLimit(2);
  for (int i = 0; i < 4; ++i) {
    const Part part = partOf(i, package.size());
    client.StartRange(rangeRequest(UrlOf(server, "/slow"), part.first, part.last, part.tag));
  }
  qint64 received = 0;
  WaitControl control;
  control.Received = [&](qint64 bytes) { received = bytes; };
  control.Stopping = [&] { return received > 0; };
  const HttpClient::RangesEnded ended = client.WaitForRanges(control);
  EXPECT_TRUE(ended.Stopped);  // not held until the stall ends
  EXPECT_TRUE(ended.Replies.empty());
  EXPECT_EQ(client.RangesInFlight(), 0);
  const int slowConnections = server.ConnectionCount();

  const HttpClient::Request head = RequestTo(UrlOf(server, "/fast"), HttpClient::Request::Verb::Head);
  EXPECT_EQ(client.Send(head, {}).ContentLength, package.size());
  const Part part = partOf(1, package.size());
  client.StartRange(rangeRequest(UrlOf(server, "/fast"), part.first, part.last, part.tag));
  const std::vector<ClientReply> replies = waitForAll(client);
  ASSERT_EQ(replies.size(), 1u);
  expectPart(replies[0], package, part);
  for (const HttpRequest& request : server.Requests()) {
    if (request.Target == "/fast") {
      EXPECT_GT(request.ConnectionId, slowConnections) << request.Raw;
    }
  }
}

// A stop ends the wait it was asked in, and nothing later.
TEST(HttpClientRanges, AStopEndsOnlyTheWaitItWasAskedIn) {
  const QByteArray package = PatternBytes(2 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return packageReplyStalling(package, request, request.Target == "/slow", 100);
  });
  HttpClient client;
  WaitControl stopAtOnce;
  stopAtOnce.Stopping = [] { return true; };
  const std::vector<std::pair<const char*, std::function<void()>>> stops = {
      {"a wait with nothing in flight", [&] { EXPECT_TRUE(client.WaitForRanges(stopAtOnce).Replies.empty()); }},
      {"a single request",
       [&] { EXPECT_EQ(client.Send(RequestTo(UrlOf(server, "/slow")), stopAtOnce).Ended, End::Stopped); }},
      {"ranges",
       [&] {
         const Part slow = partOf(0, package.size());
         client.StartRange(rangeRequest(UrlOf(server, "/slow"), slow.first, slow.last, slow.tag));
         EXPECT_TRUE(client.WaitForRanges(stopAtOnce).Stopped);
       }},
  };
  for (const auto& [stopped, stop] : stops) {
    SCOPED_TRACE(stopped);
    stop();
    const Part part = partOf(1, package.size());
    client.StartRange(rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag));
    const std::vector<ClientReply> replies = waitForAll(client);
    ASSERT_EQ(replies.size(), 1u);
    expectPart(replies[0], package, part);
  }
}

// Silence is measured per range, and only once the range is asked: a range that trickles
// goes on past the minute, and so does one that waits for its turn behind it, while a
// silent one beside it ends as a transient failure. Each byte of the trickle takes 10 s.
TEST(HttpClientRanges, ASilentRangeEndsAloneWhileATricklingOneGoesOn) {
  constexpr qint64 kByteEveryMs = 10000;
  const QByteArray package = PatternBytes(kRangeSize);
  struct Case {
    const char* name;
    int connections;
    const char* besidePath;
    End besideEnds;
  };
  const Case cases[] = {
      {"a silent range beside it", 2, "/silent", End::TransientFailure},
      {"a range waiting for its turn behind it", 1, "/pkg", End::Replied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Trickle trickle;
    LoopbackHttpServer server([&](const HttpRequest& request) {
      if (request.Target == "/trickle") return trickle.Reply();
      if (request.Target == "/silent") return StalledReply(1000, 0, 600000);
      return packageReply(package, request);
    });
    const auto letTheServerGo = qScopeGuard([&] { trickle.Close(); });
    HttpClient client;
    client.SetConnectionLimit(c.connections);
    WaitControl control;
    control.Received = [&](qint64) {
      clock.Advance(kByteEveryMs);
      trickle.LetOneGo();
    };
    const qint64 startMs = clock.NowMs();
    client.StartRange(rangeRequest(UrlOf(server, "/trickle"), 0, Trickle::kLength - 1, 1));
    const Part part = partOf(0, package.size());
    client.StartRange(rangeRequest(UrlOf(server, c.besidePath), part.first, part.last, 2));

    const std::map<qint64, ClientReply> replies = byTag(waitForAll(client, control));
    ASSERT_EQ(replies.size(), 2u);
    const ClientReply& trickled = replies.at(1);
    EXPECT_EQ(trickled.Ended, End::Replied) << trickled.FailureText.toStdString();
    EXPECT_EQ(trickled.Body, QByteArray(Trickle::kLength, 't'));
    EXPECT_GT(clock.NowMs() - startMs, kDefaultQuietLimitMs + kByteEveryMs);  // the trickle outlived a minute
    const ClientReply& beside = replies.at(2);
    EXPECT_EQ(beside.Ended, c.besideEnds) << beside.FailureText.toStdString();
    if (c.besideEnds == End::Replied) {
      expectPart(beside, package, part);
    } else {
      EXPECT_EQ(beside.FailureText,
                QString("Request to 127.0.0.1:%1 failed: no data for 60 seconds.").arg(server.Port()));
      EXPECT_TRUE(beside.Body.isEmpty());
    }
  }
}

// Ranges silent for a minute end as transient failures; one that waited for its turn behind
// them is asked once their connections are gone and has its own minute.
TEST(HttpClientRanges, EverySilentRangeEndsAfterItsOwnMinute) {
  constexpr qint64 kPumpStepMs = 15000;
  FakeClock clock;
  LoopbackHttpServer server([](const HttpRequest&) { return StalledReply(1000, 10, 600000); });
  HttpClient client;
  client.SetConnectionLimit(2);
  // Time passes at the caller's pumps once the ranges asked have their first bytes.
  qint64 expected = 0;
  qint64 received = 0;
  std::optional<qint64> allInAt;
  WaitControl control;
  control.Received = [&](qint64 bytes) {
    received = bytes;
    if (bytes == expected) allInAt = clock.NowMs();
  };
  control.Pump = [&] {
    if (received == expected) clock.Advance(kPumpStepMs);
  };
  for (int i = 0; i < 3; ++i) client.StartRange(rangeRequest(UrlOf(server, "/p"), 0, 999, i));  // one waits its turn
  for (const size_t asked : {2u, 1u}) {
    SCOPED_TRACE(asked);
    expected = 10 * static_cast<qint64>(asked);
    allInAt.reset();
    const HttpClient::RangesEnded ended = client.WaitForRanges(control);
    ASSERT_EQ(ended.Replies.size(), asked);  // those asked together end together
    for (const ClientReply& reply : ended.Replies) {
      EXPECT_EQ(reply.Ended, End::TransientFailure);
      EXPECT_EQ(reply.FailureText,
                QString("Request to 127.0.0.1:%1 failed: no data for 60 seconds.").arg(server.Port()));
      EXPECT_TRUE(reply.Body.isEmpty());
    }
    ASSERT_TRUE(allInAt);
    EXPECT_GT(clock.NowMs() - *allInAt, kDefaultQuietLimitMs);
    EXPECT_LE(clock.NowMs() - *allInAt, kDefaultQuietLimitMs + kPumpStepMs + 100);  // one further pass at most
  }
  EXPECT_EQ(client.RangesInFlight(), 0);
  EXPECT_EQ(server.Requests().size(), 3u);
}

// One single request at a time, and none while ranges are in flight: a request refused for
// that ends at once as a failure, sends nothing and disturbs nothing.
TEST(HttpClientRanges, SingleRequestsAndRangesNeverOverlap) {
  const QByteArray package = PatternBytes(3 * kRangeSize);
  Trickle trickle;
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return request.Target == "/trickle" ? trickle.Reply() : packageReply(package, request);
  });
  const auto letTheServerGo = qScopeGuard([&] { trickle.Close(); });
  const QString busy = "The HTTP client is already busy with a request.";
  HttpClient client;
  client.StartRange(rangeRequest(UrlOf(server, "/trickle"), 0, Trickle::kLength - 1, 1));
  for (const auto verb : {HttpClient::Request::Verb::Head, HttpClient::Request::Verb::Get}) {
    HttpClient::Request request = RequestTo(UrlOf(server, "/pkg"), verb);
    request.Tag = 5;
    const HttpClient::Reply refused = client.Send(request, {});
    EXPECT_EQ(refused.Ended, End::Failure);
    EXPECT_EQ(refused.FailureText, busy);
    EXPECT_EQ(refused.Tag, 5);
  }
  EXPECT_EQ(client.RangesInFlight(), 1);
  // From inside the wait for the ranges too; the trickle lets a byte go at every pump, so
  // the range is still in flight at the first one.
  std::optional<HttpClient::Reply> fromThePump;
  WaitControl sendingFromThePump;
  sendingFromThePump.Pump = [&] {
    if (!fromThePump) fromThePump = client.Send(RequestTo(UrlOf(server, "/pkg")), {});
    trickle.LetOneGo();
  };
  const std::vector<ClientReply> trickled = waitForAll(client, sendingFromThePump);  // the refusals disturbed nothing
  ASSERT_EQ(trickled.size(), 1u);
  EXPECT_EQ(trickled[0].Ended, End::Replied);
  EXPECT_EQ(trickled[0].Body, QByteArray(Trickle::kLength, 't'));
  ASSERT_TRUE(fromThePump);
  EXPECT_EQ(fromThePump->Ended, End::Failure);
  EXPECT_EQ(fromThePump->FailureText, busy);

  // A range, and another single request, started while a single request runs.
  const Part part = partOf(2, package.size());
  std::optional<HttpClient::Reply> nested;
  WaitControl startingMore;
  startingMore.Received = [&](qint64) {
    if (nested) return;
    client.StartRange(rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag));
    nested = client.Send(RequestTo(UrlOf(server, "/pkg")), {});
  };
  const HttpClient::Reply whole = client.Send(RequestTo(UrlOf(server, "/pkg")), startingMore);
  EXPECT_EQ(whole.Ended, End::Replied);
  EXPECT_TRUE(whole.Body == package);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Ended, End::Failure);
  EXPECT_EQ(nested->FailureText, busy);
  const std::vector<ClientReply> refusedRanges = waitForAll(client);
  ASSERT_EQ(refusedRanges.size(), 1u);
  EXPECT_EQ(refusedRanges[0].Ended, End::Failure);
  EXPECT_EQ(refusedRanges[0].FailureText, busy);
  EXPECT_EQ(refusedRanges[0].Tag, part.tag);
  EXPECT_EQ(client.RangesInFlight(), 0);
  EXPECT_EQ(server.Requests().size(), 2u);  // the trickle and the whole package
}

// A single request left through a pump that raises must not stay on the shared connections.
TEST(HttpClientRanges, ASingleRequestLeftByARaisingPumpHoldsNoConnection) {
  const QByteArray package = PatternBytes(2 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return packageReplyStalling(package, request, request.Header("Range").empty(), 1000);
  });
  HttpClient client;  // one connection to the host
  qint64 received = 0;
  WaitControl raising;
  raising.Received = [&](qint64 bytes) { received = bytes; };
  raising.Pump = [&] {
    if (received > 0) throw std::runtime_error("the caller gave up");
  };
  EXPECT_THROW(client.Send(RequestTo(UrlOf(server, "/pkg")), raising), std::runtime_error);
  const Part part = partOf(0, package.size());
  client.StartRange(rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag));
  const std::vector<ClientReply> replies = waitForAll(client);
  ASSERT_EQ(replies.size(), 1u);
  expectPart(replies[0], package, part);
  // The abandoned GET's connection was closed, not waited for (for 20 s) and then reused.
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].ConnectionId, requests[0].ConnectionId);
}

namespace {

// nginx on 127.0.0.1 serving one file over TLS and HTTP/2, started as the current user with
// everything it writes in `folder`. Its access log holds one line per request: the
// connection's serial number, the protocol and the Range asked. nginx writes that line once
// it is done with a request, which may be a moment after the client has the reply; its
// counters of connections accepted and requests read, answered on a plain port of their
// own, move as these happen.
class Http2Server {
 public:
  // What nginx has served: connections accepted and requests read.
  struct Counts {
    qint64 Connections = 0;
    qint64 Requests = 0;
  };

  Http2Server(const TempFolder& folder, const TestCertificates& certificates, const QByteArray& file)
      : FFolder(folder), FPort(UnusedLoopbackPort()), FCountersPort(UnusedLoopbackPort()) {
    const QString nginx = Executable();
    if (nginx.isEmpty()) return;
    folder.Write("www/pkg.bin", file);
    const QString root = folder.Path();
    folder.Write("nginx.conf", QStringLiteral(R"(daemon off;
master_process off;
pid %1nginx.pid;
error_log %1error.log;
events { worker_connections 64; }
http {
  log_format ranges '$connection $server_protocol $http_range';
  access_log %1access.log ranges;
  client_body_temp_path %1body;
  proxy_temp_path %1proxy;
  fastcgi_temp_path %1fastcgi;
  uwsgi_temp_path %1uwsgi;
  scgi_temp_path %1scgi;
  server {
    listen 127.0.0.1:%2 ssl http2;
    ssl_certificate %3;
    ssl_certificate_key %4;
    root %1www;
  }
  server {
    listen 127.0.0.1:%5;
    access_log off;
    location = /counters { stub_status; }
  }
}
)")
                                   .arg(root)
                                   .arg(FPort)
                                   .arg(certificates.Path("server.pem"), certificates.Path("server.key"))
                                   .arg(FCountersPort)
                                   .toUtf8());
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
    FProcess.start(nginx, {"-p", root, "-c", root + "nginx.conf", "-e", root + "error.log"});
    // nginx writes its pid file once it listens.
    if (!waitFor([&] { return !ReadFile(root + "nginx.pid").trimmed().isEmpty(); }))
      ADD_FAILURE() << "nginx did not start: " << FProcess.readAll().toStdString()
                    << ReadFile(root + "error.log").toStdString();
  }
  ~Http2Server() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000)) FProcess.kill();
    FProcess.waitForFinished(5000);
  }
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  static QString Executable() { return QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/local/sbin"}); }
  QString Url() const { return QStringLiteral("https://127.0.0.1:%1/pkg.bin").arg(FPort); }
  int Port() const { return FPort; }

  // What nginx has served so far, the questions for these counts left out (each is one
  // connection and one request).
  Counts Served() {
    HttpClient asking;
    const HttpClient::Reply reply =
        asking.Send(RequestTo(QStringLiteral("http://127.0.0.1:%1/counters").arg(FCountersPort)), {});
    ++FQuestions;
    // "Active connections: 1 \nserver accepts handled requests\n 5 5 20 \nReading: ..."
    const QList<QByteArray> numbers = reply.Body.split('\n').value(2).simplified().split(' ');
    EXPECT_EQ(numbers.size(), 3) << reply.Body.toStdString() << reply.FailureText.toStdString();
    return {numbers.value(0).toLongLong() - FQuestions, numbers.value(2).toLongLong() - FQuestions};
  }
  // The access log's lines, once it holds at least `count` (or after a while).
  QList<QByteArray> LogLinesOnceThere(qsizetype count) {
    waitFor([&] { return logLines().size() >= count; });
    return logLines();
  }

 private:
  QList<QByteArray> logLines() const {
    const QByteArray log = ReadFile(FFolder.Path() + "access.log").trimmed();
    return log.isEmpty() ? QList<QByteArray>() : log.split('\n');
  }
  // Whether `done` came true within about 10 s, while nginx runs.
  bool waitFor(const std::function<bool()>& done) {
    for (int turn = 0; turn < 1000 && FProcess.state() != QProcess::NotRunning; ++turn) {
      if (done()) return true;
      FProcess.waitForFinished(10);
    }
    return done();
  }

  const TempFolder& FFolder;
  int FPort;
  int FCountersPort;
  int FQuestions = 0;
  QProcess FProcess;
};

class HttpClientRangesHttp2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Http2Server::Executable().isEmpty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    certificates.Issue("server", "IP:127.0.0.1", 30);
  }

  TempFolder folder;
  TestCertificates certificates{folder};
  const QByteArray package = PatternBytes(16 * kRangeSize);
};

}  // namespace

// With or without a HEAD before them to open the connection, the ranges wait for it and
// share it rather than open one each.
TEST_F(HttpClientRangesHttp2, SixteenRangesShareOneConnection) {
  Http2Server server(folder, certificates, package);
  for (const bool headFirst : {true, false}) {
    SCOPED_TRACE(headFirst ? "after a HEAD" : "on a fresh client");
    const Http2Server::Counts before = server.Served();
    std::set<QByteArray> expectedRanges;
    {
      HttpClient client;
      client.SetTransportSecurity({certificates.Path("ca.pem")});
      client.SetConnectionLimit(4);
      if (headFirst) {
        ASSERT_EQ(client.Send(RequestTo(server.Url(), HttpClient::Request::Verb::Head), {}).ContentLength,
                  package.size());
      }
      for (int i = 0; i < 16; ++i) {
        const Part part = partOf(i, package.size());
        client.StartRange(rangeRequest(server.Url(), part.first, part.last, part.tag));
        expectedRanges.insert(QStringLiteral("bytes=%1-%2").arg(part.first).arg(part.last).toLatin1());
      }
      const std::map<qint64, ClientReply> replies = byTag(waitForAll(client));
      ASSERT_EQ(replies.size(), 16u);
      for (int i = 0; i < 16; ++i)
        expectPart(replies.at(partOf(i, package.size()).tag), package, partOf(i, package.size()));
    }

    const Http2Server::Counts after = server.Served();
    EXPECT_EQ(after.Connections - before.Connections, 1);
    EXPECT_EQ(after.Requests - before.Requests, headFirst ? 17 : 16);
    // Every request nginx read is logged once it is done with it.
    const QList<QByteArray> log = server.LogLinesOnceThere(after.Requests);
    ASSERT_EQ(log.size(), after.Requests);
    const QList<QByteArray> lines = log.mid(before.Requests);
    ASSERT_FALSE(lines.isEmpty());
    const QByteArray connection = lines[0].split(' ')[0];
    std::set<QByteArray> loggedRanges;
    for (const QByteArray& line : lines) {
      const QList<QByteArray> fields = line.split(' ');
      ASSERT_EQ(fields.size(), 3) << line.toStdString();
      EXPECT_EQ(fields[0], connection) << line.toStdString();
      EXPECT_EQ(fields[1], "HTTP/2.0") << line.toStdString();
      if (fields[2] != "-") loggedRanges.insert(fields[2]);
    }
    EXPECT_EQ(loggedRanges, expectedRanges);
  }
}

// A refused certificate ends every range at once, and a single request, with the host and
// the reason; Post raises it. Trusting the CA then makes the same client work.
TEST_F(HttpClientRangesHttp2, AnUntrustedCertificateEndsEveryRequestSayingWhy) {
  Http2Server server(folder, certificates, package);
  const QString host = QStringLiteral("127.0.0.1:%1").arg(server.Port());
  HttpClient client;  // the test CA is not trusted
  client.SetConnectionLimit(4);
  for (int i = 0; i < 4; ++i) {
    const Part part = partOf(i, package.size());
    client.StartRange(rangeRequest(server.Url(), part.first, part.last, part.tag));
  }
  const HttpClient::RangesEnded ended = client.WaitForRanges({});
  EXPECT_FALSE(ended.Stopped);
  ASSERT_FALSE(ended.Replies.empty());
  for (const ClientReply& reply : ended.Replies) {
    EXPECT_EQ(reply.Ended, End::InsecureConnection);
    EXPECT_EQ(reply.Host, host);
    EXPECT_FALSE(reply.FailureText.isEmpty());
  }
  EXPECT_EQ(client.RangesInFlight(), 0);
  const HttpClient::Request head = RequestTo(server.Url(), HttpClient::Request::Verb::Head);
  const HttpClient::Reply refused = client.Send(head, {});
  EXPECT_EQ(refused.Ended, End::InsecureConnection);
  EXPECT_EQ(refused.Host, host);
  EXPECT_FALSE(refused.FailureText.isEmpty());
  try {
    client.Post(server.Url(), HttpForm());
    ADD_FAILURE() << "the certificate was not refused";
  } catch (const TransportSecurityError& error) {
    EXPECT_TRUE(error.Message().startsWith("The secure connection to " + host + " was refused: ")) << error.what();
  }

  client.SetTransportSecurity({certificates.Path("ca.pem")});
  EXPECT_EQ(client.Send(head, {}).ContentLength, package.size());
  const Part part = partOf(3, package.size());
  client.StartRange(rangeRequest(server.Url(), part.first, part.last, part.tag));
  const std::vector<ClientReply> replies = waitForAll(client);
  ASSERT_EQ(replies.size(), 1u);
  expectPart(replies[0], package, part);
}

namespace {

// A body sink that notes what it is shown and answers as the test says.
class NotingSink final : public BodySink {
 public:
  explicit NotingSink(Take take, qint64 refuseWriteAfter = -1) : FTake(take), FRefuseWriteAfter(refuseWriteAfter) {}
  Take Head(int status, const QList<QByteArray>& headerLines) override {
    ++Heads;
    Status = status;
    ContentRange = HttpClient::HeaderIn(headerLines, "Content-Range");
    return FTake;
  }
  bool Write(const char* data, qsizetype size) override {
    if (FRefuseWriteAfter >= 0 && Written.size() + size > FRefuseWriteAfter) return false;
    Written.append(data, size);
    return true;
  }
  int Heads = 0;
  int Status = 0;
  QByteArray ContentRange;
  QByteArray Written;

 private:
  Take FTake;
  qint64 FRefuseWriteAfter;
};

}  // namespace

// A range whose body goes to a sink: the sink sees the head first, then the body in order
// (Keep), or nothing of it, the reply still ending with its status on a connection kept
// for the next request (Drop); a refused body, or a write the sink refuses, ends the range
// as a failure and closes its connection.
TEST(HttpClientRanges, ABodySinkTakesDropsOrRefusesTheBody) {
  const QByteArray package = PatternBytes(3 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) { return packageReply(package, request); });
  struct Case {
    const char* name;
    BodySink::Take take;
    qint64 refuseWriteAfter;
    End ended;
    bool written;
    bool sameConnectionAfter;
  };
  const Case cases[] = {
      {"kept", BodySink::Take::Keep, -1, End::Replied, true, true},
      {"dropped", BodySink::Take::Drop, -1, End::Replied, false, true},
      {"refused", BodySink::Take::Refuse, -1, End::Failure, false, false},
      {"a write refused midway", BodySink::Take::Keep, 1000, End::Failure, false, false},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Part part = partOf(1, package.size());
    NotingSink sink(c.take, c.refuseWriteAfter);
    HttpClient::Request request = rangeRequest(UrlOf(server, "/pkg"), part.first, part.last, part.tag);
    request.Sink = &sink;
    client.StartRange(request);
    const std::vector<ClientReply> replies = waitForAll(client);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Ended, c.ended) << replies[0].FailureText.toStdString();
    EXPECT_TRUE(replies[0].Body.isEmpty());
    EXPECT_EQ(sink.Heads, 1);
    EXPECT_EQ(sink.Status, 206);
    EXPECT_EQ(sink.ContentRange, contentRange(part.first, part.last, package.size()));
    if (c.written) {
      EXPECT_TRUE(sink.Written == package.mid(part.first, kRangeSize));
      EXPECT_EQ(replies[0].BodyBytes, kRangeSize);
    } else {
      EXPECT_LE(sink.Written.size(), std::max<qint64>(0, c.refuseWriteAfter));
    }
    // The next request goes on the same connection only when the body was read to its end.
    const int connectionsBefore = server.ConnectionCount();
    client.StartRange(rangeRequest(UrlOf(server, "/pkg"), 0, kRangeSize - 1, 1));
    ASSERT_EQ(waitForAll(client).size(), 1u);
    EXPECT_EQ(server.ConnectionCount() == connectionsBefore, c.sameConnectionAfter);
  }
}

// The wait for ranges also ends, with nothing ended, when its time comes or when a sink asks
// for it from inside; one range may be dropped while the others go on.
TEST(HttpClientRanges, AWaitEndsAtItsTimeOrOnAWakeAndOneRangeMayBeDropped) {
  FakeClock clock;
  clock.RealWaitMs = 2;
  const QByteArray package = PatternBytes(2 * kRangeSize);
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return packageReplyStalling(package, request, request.Target == "/slow", 100);
  });
  HttpClient client;
  client.SetConnectionLimit(3);
  client.StartRange(rangeRequest(UrlOf(server, "/slow"), 0, kRangeSize - 1, 1));

  const qint64 untilMs = clock.NowMs() + 2000;
  const HttpClient::RangesEnded timedOut = client.WaitForRanges({}, untilMs);
  EXPECT_FALSE(timedOut.Stopped);
  EXPECT_TRUE(timedOut.Replies.empty());
  EXPECT_GE(clock.NowMs(), untilMs);
  EXPECT_EQ(client.RangesInFlight(), 1);

  class WakingSink final : public BodySink {
   public:
    explicit WakingSink(HttpClient& client) : FClient(client) {}
    Take Head(int, const QList<QByteArray>&) override {
      FClient.WakeWait();
      return Take::Keep;
    }
    bool Write(const char*, qsizetype) override { return true; }

   private:
    HttpClient& FClient;
  } waking(client);
  HttpClient::Request woken = rangeRequest(UrlOf(server, "/slow"), kRangeSize, 2 * kRangeSize - 1, 2);
  woken.Sink = &waking;
  client.StartRange(woken);
  const HttpClient::RangesEnded wake = client.WaitForRanges({});
  EXPECT_FALSE(wake.Stopped);
  EXPECT_TRUE(wake.Replies.empty());
  EXPECT_EQ(client.RangesInFlight(), 2);

  client.StartRange(rangeRequest(UrlOf(server, "/pkg"), 0, kRangeSize - 1, 3));
  client.DropRange(1);
  client.DropRange(2);
  const std::vector<ClientReply> replies = waitForAll(client);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Tag, 3);
  expectPart(replies[0], package, Part{0, kRangeSize - 1, 3});
}
