// Several ranges in flight over several connections: replies that come back out of order
// are written where they belong as they come, a server that will not take the extra
// connections gets fewer, a failure that may pass is asked again after its wait, and one
// that will not is reported with the range it hit. The road runs alone, but for the close
// of the window.
#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "download/RetryRules.h"
#include "tests/app/PackageServerFixture.h"

namespace {

using namespace std::chrono_literals;

HttpReply statusReply(int status, const std::string& reason, const std::string& retryAfter = {}) {
  HttpReply reply;
  reply.Status = status;
  reply.Reason = reason;
  reply.Body = reason;
  if (!retryAfter.empty()) reply.Headers = {{"Retry-After", retryAfter}};
  return reply;
}

// What the package server saw of the GETs, noted from the connections' threads.
struct GetLog {
  std::mutex Mutex;
  std::vector<qint64> Asked;             // first bytes, in the order the GETs arrived
  std::vector<qint64> FileSizeAtGet;     // the file's size when each arrived
  std::vector<bool> FirstAnsweredAtGet;  // whether the first GET's reply had gone out when each arrived
  std::vector<qint64> Answered;          // first bytes, in the order their replies went out
  std::vector<qint64> ClockAtGet;        // Clock::Current() when each arrived
  std::set<int> Connections;
  int Busy = 0;
  int MostBusy = 0;

  void Clear() {
    std::lock_guard lock(Mutex);
    Asked.clear();
    FileSizeAtGet.clear();
    FirstAnsweredAtGet.clear();
    Answered.clear();
    ClockAtGet.clear();
    Connections.clear();
    MostBusy = 0;
  }
};

class RangesInFlight : public PackageServerFixture {
 protected:
  std::vector<qint64> AskedOf(qint64 first) {
    std::lock_guard lock(log.Mutex);
    std::vector<qint64> times;
    for (std::size_t i = 0; i < log.Asked.size(); ++i)
      if (log.Asked[i] == first) times.push_back(log.ClockAtGet[i]);
    return times;
  }
  // Notes a GET as it arrives (its reply is then on its way unless `late` holds it).
  void Note(const HttpRequest& request, std::chrono::milliseconds late = 0ms) {
    const qint64 first = FirstByte(request);
    {
      std::lock_guard lock(log.Mutex);
      log.Asked.push_back(first);
      log.FileSizeAtGet.push_back(TargetSize());
      log.FirstAnsweredAtGet.push_back(!log.Answered.empty());
      log.ClockAtGet.push_back(Clock::Current().NowMs());
      log.Connections.insert(request.ConnectionId);
      log.MostBusy = std::max(log.MostBusy, ++log.Busy);
    }
    std::this_thread::sleep_for(late);
    std::lock_guard lock(log.Mutex);
    --log.Busy;
    log.Answered.push_back(first);
  }

  GetLog log;
};

}  // namespace

TEST_F(RangesInFlight, RepliesComeBackOutOfOrderAndLandWhereTheyBelong) {
  for (int connections : {4, 1}) {
    SCOPED_TRACE(connections);
    SetConnections(connections);
    QFile::remove(TargetPath());
    Publish(PatternBytes(40 * kRangeSize + 1000));
    log.Clear();
    Script([this](const HttpRequest& request, HttpReply&) {
      if (request.Method != "GET") return;
      // Every fourth range is late, so that the ones after it overtake it.
      Note(request, FirstByte(request) / kRangeSize % 4 == 1 ? 60ms : 0ms);
    });
    WatchTheFile();
    EXPECT_TRUE(RunTheRoad().Ok());

    EXPECT_EQ(Target(), package);
    EXPECT_TRUE(fileFaults.empty()) << fileFaults.front();
    EXPECT_GT(fileSizesSeen.size(), 3u) << "the file was hardly seen while it grew";
    std::lock_guard lock(log.Mutex);
    ASSERT_EQ(log.Asked.size(), 41u);  // each range once
    // The first range goes alone, until its reply shows that the server honours Range.
    EXPECT_EQ(log.Asked[0], 0);
    for (std::size_t i = 1; i < log.Asked.size(); ++i) EXPECT_TRUE(log.FirstAnsweredAtGet[i]) << "GET " << i;
    if (connections == 1) {
      // One range at a time on one connection, each asked once the one before is in the file.
      EXPECT_EQ(log.Connections.size(), 1u);
      EXPECT_EQ(log.MostBusy, 1);
      EXPECT_EQ(log.FileSizeAtGet, log.Asked);
    } else {
      EXPECT_GT(log.Connections.size(), 1u);
      EXPECT_LE(log.Connections.size(), 4u);
      EXPECT_GT(log.MostBusy, 1);
      EXPECT_FALSE(std::is_sorted(log.Answered.begin(), log.Answered.end()));
    }
  }
}

// A server that lets one connection in at a time, while it is busy, and refuses the others
// with "busy" or by closing them: the download falls back to fewer connections instead of
// failing or spending the ranges' retries.
TEST_F(RangesInFlight, AServerRefusingTheExtraConnectionsGetsFewer) {
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> refuse;
  };
  const Case cases[] = {
      {"503", [](HttpReply& r) { r = statusReply(503, "Service Unavailable"); }},
      {"closed",
       [](HttpReply& r) {
         r.DropAfterBytes = 0;
         r.Close = true;
       }},
  };
  FakeClock clock;  // the waits before the retries pass at once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(24 * kRangeSize));
    std::mutex mutex;
    int first = 0;  // the connection of the first GET
    int busy = 0;
    int refused = 0;
    Script([&](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET") return;
      {
        std::lock_guard lock(mutex);
        if (first == 0) first = request.ConnectionId;
        if (request.ConnectionId != first && busy > 0) {
          ++refused;
          c.refuse(reply);
          return;
        }
        if (request.ConnectionId != first) return;
        ++busy;
      }
      std::this_thread::sleep_for(15ms);
      std::lock_guard lock(mutex);
      --busy;
    });
    EXPECT_TRUE(RunTheRoad().Ok());
    EXPECT_EQ(Target(), package);
    std::lock_guard lock(mutex);
    EXPECT_GT(refused, 0);  // the road under test was taken
  }
}

// One range fails once, the others go through. It is asked again, once, after the wait the
// reply asked for (within 30 s), else after 0.5 s; a reply cut midway while the others come
// at once. The clock is a fake one, so the waits are exact and cost no time.
TEST_F(RangesInFlight, AFailureThatMayPassIsAskedAgainAfterItsWait) {
  const auto inThreeSeconds = [] {
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc().addSecs(3), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toStdString();
  };
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> fail;
    qint64 leastWaitMs;
    qint64 mostWaitMs;
  };
  const Case cases[] = {
      {"dropped midway",
       [](HttpReply& r) {
         r.DropAfterBytes = 1000;
         r.Close = true;
       },
       0, 0},
      {"503, Retry-After: 1", [](HttpReply& r) { r = statusReply(503, "Service Unavailable", "1"); }, 1000, 2000},
      {"503 without Retry-After", [](HttpReply& r) { r = statusReply(503, "Service Unavailable"); }, 500, 1500},
      {"503, Retry-After: an HTTP-date 3 s ahead",
       [&](HttpReply& r) { r = statusReply(503, "Service Unavailable", inThreeSeconds()); }, 2000, 4000},
      {"429, Retry-After: 120 is cut to 30 s", [](HttpReply& r) { r = statusReply(429, "Too Many Requests", "120"); },
       30000, 31000},
      {"429, Retry-After: nonsense", [](HttpReply& r) { r = statusReply(429, "Too Many Requests", "soon"); }, 500,
       1500},
      {"502", [](HttpReply& r) { r = statusReply(502, "Bad Gateway"); }, 500, 1500},
      {"504", [](HttpReply& r) { r = statusReply(504, "Gateway Timeout"); }, 500, 1500},
      {"500", [](HttpReply& r) { r = statusReply(500, "Internal Server Error"); }, 500, 1500},
      {"408", [](HttpReply& r) { r = statusReply(408, "Request Timeout"); }, 500, 1500},
  };
  constexpr qint64 kFailing = 2 * kRangeSize;
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(12 * kRangeSize + 77));
    log.Clear();
    Script([&](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET") return;
      const bool firstTime = AskedOf(FirstByte(request)).empty();
      Note(request);
      if (FirstByte(request) == kFailing && firstTime) c.fail(reply);
    });
    EXPECT_TRUE(RunTheRoad().Ok());
    EXPECT_EQ(Target(), package);
    const std::vector<qint64> asked = AskedOf(kFailing);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[1] - asked[0], c.leastWaitMs);
    EXPECT_LE(asked[1] - asked[0], c.mostWaitMs);
  }
}

// 404 and 416 will not pass: the range is asked once, the refusal names it, and the file
// keeps whole ranges before it, which the user learns a later run keeps.
TEST_F(RangesInFlight, AFailureThatWillNotPassIsReportedWithItsRange) {
  struct Case {
    int status;
    const char* reason;
  };
  constexpr qint64 kFailing = 2 * kRangeSize;
  for (const Case& c : {Case{404, "Not Found"}, Case{416, "Range Not Satisfiable"}}) {
    SCOPED_TRACE(c.status);
    QFile::remove(TargetPath());
    Publish(PatternBytes(12 * kRangeSize));
    log.Clear();
    Script([&](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET") return;
      Note(request);
      if (FirstByte(request) == kFailing) reply = statusReply(c.status, c.reason);
    });
    const Result<DownloadedPackage> downloaded = RunTheRoad();
    ASSERT_TRUE(downloaded.IsRefused());
    EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::DownloadFailed);
    EXPECT_EQ(downloaded.Reason().Detail,
              QStringLiteral("bytes=65536-98303: the reply has status %1 instead of 206.").arg(c.status));
    EXPECT_EQ(AskedOf(kFailing).size(), 1u);
    const QByteArray kept = Target();
    EXPECT_LE(kept.size(), kFailing);
    EXPECT_EQ(kept.size() % kRangeSize, 0);
    EXPECT_EQ(kept, package.left(kept.size()));
    EXPECT_EQ(downloaded.Reason().Args, (QStringList{"pkg.bin", QString::number(kept.size())}));
    EXPECT_EQ(ResumableBytes(ValidatorSent()), kept.size());
  }
}

// On one connection nothing else is in flight: every failure is a retry, and the sixth
// failure of the same range is the last, after waits of 0.5, 1, 2, 4 and 8 s.
TEST_F(RangesInFlight, ARangeThatKeepsFailingIsGivenUpAfterFiveRetries) {
  constexpr qint64 kFailing = 2 * kRangeSize;
  SetConnections(1);
  Publish(PatternBytes(6 * kRangeSize));
  FakeClock clock;
  Script([&](const HttpRequest& request, HttpReply& reply) {
    if (request.Method != "GET") return;
    Note(request);
    if (FirstByte(request) == kFailing) reply = statusReply(503, "Service Unavailable");
  });
  const Result<DownloadedPackage> downloaded = RunTheRoad();
  ASSERT_TRUE(downloaded.IsRefused());
  EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::DownloadFailed);
  EXPECT_EQ(downloaded.Reason().Detail, "bytes=65536-98303: the reply has status 503 instead of 206.");
  EXPECT_EQ(downloaded.Reason().Args, (QStringList{"pkg.bin", QString::number(kFailing)}));
  EXPECT_EQ(Target(), package.left(kFailing));
  const std::vector<qint64> asked = AskedOf(kFailing);
  ASSERT_EQ(asked.size(), 6u);
  for (std::size_t retry = 1; retry < asked.size(); ++retry) {
    const qint64 wait = 500 << (retry - 1);
    EXPECT_GE(asked[retry] - asked[retry - 1], wait) << "retry " << retry;
    EXPECT_LE(asked[retry] - asked[retry - 1], wait + 500) << "retry " << retry;
  }
}

// The window stays alive while the download waits to ask again: a close ends the wait at
// once, quietly, with the ranges before the failed one in the file and remembered. The
// wait the server asks for is 30 s of the fake clock; the user closes a second into it.
TEST_F(RangesInFlight, ClosingTheWindowDuringARetryWaitStopsAtOnce) {
  constexpr qint64 kFailing = 2 * kRangeSize;
  SetConnections(1);
  Publish(PatternBytes(6 * kRangeSize));
  FakeClock clock;
  Script([&](const HttpRequest& request, HttpReply& reply) {
    if (request.Method != "GET") return;
    Note(request);
    if (FirstByte(request) == kFailing) reply = statusReply(503, "Service Unavailable", "30");
  });
  OpenWindow();
  bool closed = false;
  AtEveryPump([&] {
    const std::vector<qint64> asked = AskedOf(kFailing);
    if (closed || asked.empty() || clock.NowMs() < asked.front() + 1000) return;
    closed = true;
    form->close();
  });
  Download();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(application->Terminated());
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_TRUE(shell.Opened.isEmpty());
  ASSERT_EQ(AskedOf(kFailing).size(), 1u);
  EXPECT_LT(clock.NowMs(), AskedOf(kFailing).front() + 30000);  // the wait was not run out
  EXPECT_EQ(Target(), package.left(kFailing));
  EXPECT_EQ(ResumableBytes(ValidatorSent()), kFailing);
}

namespace {

// A request held until the test lets it go (or a minute passes): one the download must not
// wait for. Any thread.
class Gate {
 public:
  void Hold() const {
    for (int turn = 0; turn < 12000 && !IsOpen(); ++turn) std::this_thread::sleep_for(5ms);
  }
  void Open() const { *FOpen = true; }
  bool IsOpen() const { return *FOpen; }

 private:
  std::shared_ptr<std::atomic<bool>> FOpen = std::make_shared<std::atomic<bool>>(false);
};

// The body of `reply` (a file's reply, read from its source) one byte every `everyMs` of
// `clock` from now, or none at all when `everyMs` is 0, until `gate` opens.
void Drip(HttpReply& reply, const FakeClock& clock, qint64 everyMs, Gate gate) {
  const BodySource whole = *reply.Source;
  const qint64 startMs = clock.NowMs();
  reply.Source =
      BodySource{whole.Length, [whole, &clock, everyMs, startMs, gate](std::uint64_t offset, char* out, std::size_t) {
                   const qint64 dueMs = startMs + static_cast<qint64>(offset) * everyMs;
                   while (!gate.IsOpen() && (everyMs == 0 || clock.NowMs() < dueMs)) std::this_thread::sleep_for(1ms);
                   return gate.IsOpen() ? std::size_t{0} : whole.Read(offset, out, 1);
                 }};
}

}  // namespace

// A range that holds the good prefix back while the ranges after it come whole is asked
// again beside itself; the first whole answer is taken, and the download does not wait for
// the other (here, never answered while the download runs).
TEST_F(RangesInFlight, ARangeHoldingThePrefixBackIsAskedAgainBesideItself) {
  constexpr qint64 kLate = 3 * kRangeSize;
  Publish(PatternBytes(16 * kRangeSize + 99));
  const Gate gate;
  const auto letGo = qScopeGuard([&] { gate.Open(); });
  Script([this, gate](const HttpRequest& request, HttpReply&) {
    if (request.Method != "GET") return;
    const bool firstAsk = AskedOf(FirstByte(request)).empty();
    Note(request);
    if (FirstByte(request) == kLate && firstAsk) gate.Hold();
  });
  WatchTheFile();
  EXPECT_TRUE(RunTheRoad().Ok());
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(Target(), package);
  EXPECT_TRUE(fileFaults.empty()) << fileFaults.front();
  EXPECT_EQ(AskedOf(kLate).size(), 2u);
  std::lock_guard lock(log.Mutex);
  EXPECT_EQ(log.Asked.size(), 18u);  // the others once each
}

// A 200 that brings the whole package of the HEAD's version for a later range is a server
// that ignored Range: the range is asked again at once, as a range, and counted. Once its
// retries are spent, the next ask takes the whole package as it comes.
TEST_F(RangesInFlight, AWholePackageOfTheSameVersionForARangeIsAskedAgainAsARange) {
  constexpr qint64 kIgnored = 5 * kRangeSize;
  struct Case {
    const char* name;
    bool everyTime;
    std::size_t asks;
  };
  for (const Case& c : {Case{"once", false, 2}, Case{"every time", true, kMaxRetries + 2}}) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(12 * kRangeSize + 77));
    log.Clear();
    const int headsBefore = Heads();
    Script([&](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET") return;
      const bool firstAsk = AskedOf(FirstByte(request)).empty();
      Note(request);
      if (FirstByte(request) != kIgnored || !(firstAsk || c.everyTime)) return;
      HttpRequest whole = request;
      std::erase_if(whole.Headers,
                    [](const auto& header) { return header.first == "Range" || header.first == "If-Range"; });
      reply = PackageFileReply(PackagePath().toStdString(), whole);
      ASSERT_EQ(reply.Status, 200);
    });
    EXPECT_TRUE(RunTheRoad().Ok());
    EXPECT_EQ(Target(), package);
    EXPECT_EQ(Heads() - headsBefore, 1);  // no fresh start
    EXPECT_EQ(AskedOf(kIgnored).size(), c.asks);
  }
}

// A server that ignores Range sends the whole package for the first range; on a slow link
// that takes longer than the deadline and the stall limit, and is still the download, byte
// for byte: its bytes are progress, and the floor alone bounds it. The clock is a fake one on
// which the body comes at about 1000 bytes a second, over a floor lowered to 100.
TEST_F(RangesInFlight, AWholePackageOnASlowLinkIsTakenHoweverLongItTakes) {
  CommonSettings->ScriviValore(kCommonSection, "DownloadFloorBytesPerSecond", "100");
  const auto floorBack =
      qScopeGuard([] { CommonSettings->ScriviValore(kCommonSection, "DownloadFloorBytesPerSecond", QString()); });
  Publish(PatternBytes(6 * kRangeSize + 5));  // about 200 s at 1000 bytes a second
  log.Clear();
  FakeClock clock;
  clock.RealWaitMs = 1;
  const Gate gate;
  const auto letGo = qScopeGuard([&] { gate.Open(); });
  Script([this, &clock, gate](const HttpRequest& request, HttpReply& reply) {
    if (request.Method != "GET") return;
    Note(request);
    HttpRequest whole = request;
    std::erase_if(whole.Headers,
                  [](const auto& header) { return header.first == "Range" || header.first == "If-Range"; });
    reply = PackageFileReply(PackagePath().toStdString(), whole);
    Drip(reply, clock, 1, gate);
  });
  const qint64 startMs = clock.NowMs();
  const Result<DownloadedPackage> downloaded = RunTheRoad();
  ASSERT_TRUE(downloaded.Ok()) << downloaded.Reason().Detail.toStdString();
  EXPECT_EQ(Target(), package);
  EXPECT_EQ(AskedOf(0).size(), 1u);            // one GET brought it all
  EXPECT_GT(clock.NowMs() - startMs, 150000);  // past the deadline and the stall limit
  packages->Stop();                            // no reply reads the clock any more
}

// A range a busy server refuses (503, come back at once) more often than its retries allow
// is not given up while the other ranges still go on: it is asked again until the server
// takes it.
TEST_F(RangesInFlight, ABusyRefusalCostsNoRetryWhileTheDownloadGoesOn) {
  constexpr qint64 kRefused = 2 * kRangeSize;
  constexpr int kRanges = 30;
  Publish(PatternBytes(kRanges * kRangeSize));
  std::mutex oneAtATime;
  std::atomic<int> othersServed{0};
  std::atomic<int> refusals{0};
  Script([&](const HttpRequest& request, HttpReply& reply) {
    if (request.Method != "GET" || FirstByte(request) == 0) return;
    if (FirstByte(request) == kRefused) {
      if (othersServed < kRanges - 2) {
        ++refusals;
        reply = statusReply(503, "Service Unavailable", "0");
      }
      return;
    }
    const std::lock_guard lock(oneAtATime);  // the others come slowly, one at a time
    std::this_thread::sleep_for(10ms);
    ++othersServed;
  });
  EXPECT_TRUE(RunTheRoad().Ok());
  EXPECT_EQ(Target(), package);
  EXPECT_GT(refusals, kMaxRetries);
}

// Every wait has a bound: a range whose reply drips (a byte every 5 s) or says nothing is cut
// once it delivered less than 1 KiB/s over 30 s, and the download fails once no range came
// whole for 60 s, naming the range the good prefix waits for, which is what the file keeps.
// A drip on the first ask alone costs nothing: that range is asked again beside it. The
// clock is a fake one on which time passes twenty times faster while nothing arrives.
TEST_F(RangesInFlight, ADrippingOrSilentRangeFailsWithinItsBounds) {
  constexpr qint64 kSlow = 2 * kRangeSize;
  struct Case {
    const char* name;
    qint64 dripEveryMs;  // 0: silent
    bool everyAsk;
    bool fails;
  };
  const Case cases[] = {
      {"a range dripping on every ask", 5000, true, true},
      {"a range silent on every ask", 0, true, true},
      {"a range dripping on its first ask", 5000, false, false},
  };
  FakeClock clock;
  clock.RealWaitMs = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(10 * kRangeSize));
    log.Clear();
    const Gate gate;
    const auto letGo = qScopeGuard([&] { gate.Open(); });
    Script([this, &clock, c, gate](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET") return;
      const bool firstAsk = AskedOf(FirstByte(request)).empty();
      Note(request);
      if (FirstByte(request) == kSlow && (firstAsk || c.everyAsk)) Drip(reply, clock, c.dripEveryMs, gate);
    });
    const qint64 startMs = clock.NowMs();
    const Result<DownloadedPackage> downloaded = RunTheRoad();
    const qint64 tookMs = clock.NowMs() - startMs;
    if (!c.fails) {
      EXPECT_TRUE(downloaded.Ok());
      EXPECT_EQ(Target(), package);
      EXPECT_EQ(AskedOf(kSlow).size(), 2u);
      EXPECT_LT(tookMs, 30000);  // long before the floor would have cut the drip
      continue;
    }
    ASSERT_TRUE(downloaded.IsRefused());
    EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::DownloadFailed);
    EXPECT_TRUE(downloaded.Reason().Detail.startsWith("bytes=65536-98303: "))
        << downloaded.Reason().Detail.toStdString();
    EXPECT_EQ(Target(), package.left(kSlow));
    EXPECT_GE(tookMs, 30000) << downloaded.Reason().Detail.toStdString();
    EXPECT_LE(tookMs, 75000);  // the other ranges' few seconds, and 60 s without a range whole
  }
  packages->Stop();  // no reply reads the clock any more
}

// A server that closes each connection after four replies, saying so in the fourth (whose
// body then takes a second to come): the connection that replaces it is opened while that
// reply still comes, so that it is there when needed. Two connections are allowed; a third is
// seen only beside one that is closing.
TEST_F(RangesInFlight, AConnectionTheServerRetiresIsReplacedBeforeItIsNeeded) {
  using Steady = std::chrono::steady_clock;
  SetConnections(2);
  Publish(PatternBytes(20 * kRangeSize));
  std::mutex mutex;
  std::map<int, int> repliesOn;              // by connection
  std::vector<Steady::time_point> retiring;  // when each fourth reply began
  std::vector<Steady::time_point> opened;    // when each connection's first request came
  Script([&](const HttpRequest& request, HttpReply& reply) {
    const std::lock_guard lock(mutex);
    const int replies = ++repliesOn[request.ConnectionId];
    if (replies == 1) opened.push_back(Steady::now());
    if (replies < 4) return;
    reply.Headers.emplace_back("Connection", "close");
    reply.Close = true;
    if (request.Method != "GET") return;
    reply.StallAfterBytes = 1000;
    reply.StallMilliseconds = 1000;
    retiring.push_back(Steady::now());
  });
  EXPECT_TRUE(RunTheRoad().Ok());
  EXPECT_EQ(Target(), package);
  const std::lock_guard lock(mutex);
  ASSERT_FALSE(retiring.empty());
  const auto openedWhileRetiring = [&](Steady::time_point from) {
    return std::any_of(opened.begin(), opened.end(),
                       [&](Steady::time_point at) { return at > from && at < from + std::chrono::milliseconds(900); });
  };
  EXPECT_TRUE(openedWhileRetiring(retiring.front()));
}
