// The rules under the ranged download that its integration tests cannot reach one by one:
// every form of Retry-After, the plan of ranges while some fail or are asked twice, and how
// the window of ranges in flight follows what the link shows.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "download/RangePlan.h"
#include "download/RangeWindow.h"
#include "download/RetryRules.h"
#include "tests/support/TempFolder.h"

TEST(RetryWait, DoublesFromHalfASecondOrFollowsAReadableRetryAfterUpToThirtySeconds) {
  struct Case {
    int retry;
    const char* retryAfter;
    qint64 waitMs;
    int nowYear = 2024;  // now is 1 March of that year, 12:00 GMT
  };
  const Case cases[] = {
      {1, "", 500},
      {3, "", 2000},
      {7, "", 30000},
      {100, "", 30000},
      {1, "0", 0},
      {1, " 7 ", 7000},
      {1, "31", 30000},
      {1, "99999999999999999999", 30000},  // too long for a number, not too long to wait
      {1, "-1", 500},
      {2, "1.5", 1000},
      {1, "soon", 500},
      // HTTP-dates, in the three forms a recipient must read.
      {1, "Fri, 01 Mar 2024 12:00:10 GMT", 10000},
      {1, "Friday, 01-Mar-24 12:00:10 GMT", 10000},
      {1, "Fri Mar  1 12:00:10 2024", 10000},
      {1, "Fri, 01 Mar 2024 11:59:00 GMT", 0},  // already past
      {1, "Fri, 01 Mar 2024 13:00:00 GMT", 30000},
      // A two-digit year more than 50 years ahead is the century before.
      {1, "Tuesday, 01-Mar-74 12:00:00 GMT", 30000},
      {1, "Wednesday, 01-Mar-75 12:00:00 GMT", 0},
      {1, "Saturday, 01-Mar-10 12:00:00 GMT", 30000, 2060},  // 2110, within 50 years
      {1, "Tuesday, 01-Mar-11 12:00:00 GMT", 0, 2060},       // 2111 would be beyond them
      {1, "Monday, 01-Mar-60 12:00:10 GMT", 10000, 2060},
      // Not dates at all.
      {1, "Fri, 30 Feb 2024 12:00:10 GMT", 500},
      {1, "Fri, 01 Mar 2024 24:00:10 GMT", 500},
      {1, "Fri, 01 Xyz 2024 12:00:10 GMT", 500},
      {1, "Fri, 01 Mar 2024 12:00:10", 500},
      // Any retry number at all.
      {0, "", 500},
      {std::numeric_limits<int>::min(), "", 500},
      {std::numeric_limits<int>::max(), "", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.retryAfter) + " retry " + std::to_string(c.retry) + " in " + std::to_string(c.nowYear));
    const QDateTime now(QDate(c.nowYear, 3, 1), QTime(12, 0, 0), Qt::UTC);
    EXPECT_EQ(RetryWaitMs(c.retry, c.retryAfter, now), c.waitMs);
  }
}

// A first range that keeps failing holds the good prefix back, never the ranges after it:
// they are asked and arrive, fresh ones only within the bound ahead of the prefix; once the
// first comes, the prefix takes in everything that arrived behind it.
TEST(RangePlan, AFailingFirstRangeHoldsThePrefixNotTheRangesAfterIt) {
  const qint64 length = 5 * kRangeSize + 10;
  RangePlan plan(length, 0, 4);
  std::vector<PackageRange> asked;
  while (const std::optional<PackageRange> range = plan.NextToAsk(0)) asked.push_back(*range);
  ASSERT_EQ(asked.size(), 4u);  // the bound ahead of the prefix
  EXPECT_EQ(plan.InFlight(), 4);
  EXPECT_EQ(plan.PrefixHolder()->First, 0);

  plan.GiveBack(asked[0], 500);
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_TRUE(plan.Arrived(asked[i]));
  EXPECT_EQ(plan.Good(), 0);
  EXPECT_EQ(plan.Arrived(), 3 * kRangeSize);
  EXPECT_FALSE(plan.PrefixHolder());  // it waits for its retry, not in flight
  EXPECT_EQ(plan.NextRetryAt(), 500);
  EXPECT_FALSE(plan.NextToAsk(499));  // not due, and nothing fresh beyond the bound

  const std::optional<PackageRange> again = plan.NextToAsk(500);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->First, 0);
  EXPECT_FALSE(plan.NextRetryAt());
  EXPECT_TRUE(plan.Arrived(*again));
  EXPECT_EQ(plan.Good(), 4 * kRangeSize);

  const std::optional<PackageRange> fifth = plan.NextToAsk(500);
  const std::optional<PackageRange> last = plan.NextToAsk(500);
  ASSERT_TRUE(fifth && last);
  EXPECT_FALSE(plan.NextToAsk(500));  // every range asked
  EXPECT_EQ(last->Header(), "bytes=163840-163850");
  EXPECT_TRUE(plan.Arrived(*last));
  EXPECT_EQ(plan.Good(), 4 * kRangeSize);
  EXPECT_TRUE(plan.Arrived(*fifth));
  EXPECT_EQ(plan.Good(), length);
  EXPECT_TRUE(plan.Complete());
  EXPECT_EQ(plan.InFlight(), 0);
}

// A range asked once more beside itself: the first answer is taken, the other changes
// nothing, whether it arrives too, fails, or is dropped; while one request is in flight a
// failure of the other does not make the range wait.
TEST(RangePlan, ARangeAskedTwiceTakesTheFirstAnswer) {
  const qint64 length = 3 * kRangeSize;
  struct Case {
    const char* name;
    std::function<void(RangePlan&, const PackageRange&)> loserEnds;
  };
  const Case cases[] = {
      {"the other arrives too", [](RangePlan& plan, const PackageRange& range) { EXPECT_FALSE(plan.Arrived(range)); }},
      {"the other fails", [](RangePlan& plan, const PackageRange& range) { plan.GiveBack(range, 100); }},
      {"the other is dropped", [](RangePlan& plan, const PackageRange& range) { plan.Dropped(range); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangePlan plan(length, 0, 8);
    const PackageRange first = *plan.NextToAsk(0);
    const PackageRange second = *plan.NextToAsk(0);
    EXPECT_TRUE(plan.Arrived(second));
    plan.AskedAgain(first);
    EXPECT_EQ(plan.RequestsFor(first), 2);
    EXPECT_EQ(plan.InFlight(), 2);
    plan.GiveBack(first, 100);  // one of the two fails: the other is still on its way
    EXPECT_FALSE(plan.NextRetryAt());
    plan.AskedAgain(first);
    EXPECT_TRUE(plan.Arrived(first));
    EXPECT_EQ(plan.Good(), 2 * kRangeSize);
    c.loserEnds(plan, first);
    EXPECT_EQ(plan.InFlight(), 0);
    EXPECT_FALSE(plan.NextRetryAt());
    EXPECT_EQ(plan.Good(), 2 * kRangeSize);
    EXPECT_EQ(plan.Arrived(), 2 * kRangeSize);
    const std::optional<PackageRange> third = plan.NextToAsk(1000);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->First, 2 * kRangeSize);
  }
}

// A plan continuing a file starts after its good bytes: whole ranges, or the whole package.
TEST(RangePlan, AContinuedFileStartsAfterItsGoodBytes) {
  const qint64 length = 3 * kRangeSize + 5;
  RangePlan halfway(length, 2 * kRangeSize, 8);
  EXPECT_EQ(halfway.Good(), 2 * kRangeSize);
  EXPECT_EQ(halfway.NextToAsk(0)->First, 2 * kRangeSize);
  RangePlan whole(length, length, 8);
  EXPECT_TRUE(whole.Complete());
  EXPECT_FALSE(whole.NextToAsk(0));
}

namespace {

constexpr int kMostInFlightForTest = 64;

// A link that carries `perRoundTrip` ranges of kRangeSize per round trip of `roundTripMs`,
// one after another in the order they were asked: a range asked while the link is busy
// waits its turn, and its first byte comes that much later. The window decides how many
// are in flight; the link tells it what each range brought.
class SimulatedLink {
 public:
  SimulatedLink(RangeWindow& window, int perRoundTrip, qint64 roundTripMs)
      : FWindow(window), FRoundTripUs(roundTripMs * 1000), FServiceUs(roundTripMs * 1000 / perRoundTrip) {}

  // Runs for `ms` more; calls `each` with every range that comes whole.
  void Run(qint64 ms, const std::function<void(qint64 nowMs, qint64 firstByteUs)>& each = {}) {
    const qint64 endUs = FNowUs + ms * 1000;
    while (FNowUs < endUs) {
      while (static_cast<int>(FInFlight.size()) < FWindow.Ranges()) ask();
      const auto next = std::min_element(FInFlight.begin(), FInFlight.end(),
                                         [](const Range& a, const Range& b) { return a.WholeUs < b.WholeUs; });
      const Range range = *next;
      FInFlight.erase(next);
      FNowUs = range.WholeUs;
      const qint64 firstByteUs = range.FirstByteUs - range.AskedUs;
      FWindow.Completed(kRangeSize, range.DeliveredWhenAsked, firstByteUs, FNowUs / 1000);
      ++Arrived;
      if (each) each(FNowUs / 1000, firstByteUs);
    }
  }
  qint64 NowMs() const { return FNowUs / 1000; }
  int Arrived = 0;

 private:
  struct Range {
    qint64 AskedUs, FirstByteUs, WholeUs, DeliveredWhenAsked;
  };
  void ask() {
    const qint64 startUs = std::max(FNowUs + FRoundTripUs / 2, FLinkFreeUs);
    FLinkFreeUs = startUs + FServiceUs;
    FInFlight.push_back({FNowUs, startUs + FRoundTripUs / 2, FLinkFreeUs + FRoundTripUs / 2, FWindow.Delivered()});
  }

  RangeWindow& FWindow;
  qint64 FRoundTripUs, FServiceUs;
  qint64 FNowUs = 0;
  qint64 FLinkFreeUs = 0;
  std::vector<Range> FInFlight;
};

}  // namespace

// From a few ranges the window grows until the link is full, and stops before the replies
// queue for long: the link carries all it can, and no reply waits much more than a round
// trip behind the others. Short and long round trips alike.
TEST(RangeWindow, FillsTheLinkWithoutAQueue) {
  struct Case {
    int perRoundTrip;
    qint64 roundTripMs;
  };
  for (const Case c : {Case{8, 20}, Case{16, 200}, Case{30, 40}}) {
    SCOPED_TRACE(std::to_string(c.perRoundTrip) + " ranges per " + std::to_string(c.roundTripMs) + " ms");
    RangeWindow window(kMostInFlightForTest);
    SimulatedLink link(window, c.perRoundTrip, c.roundTripMs);
    EXPECT_EQ(window.Ranges(), RangeWindow::kFirstWindow);
    link.Run(40 * c.roundTripMs);  // the start
    const int arrivedBefore = link.Arrived;
    qint64 latestFirstByteUs = 0;
    link.Run(100 * c.roundTripMs,
             [&](qint64, qint64 firstByteUs) { latestFirstByteUs = std::max(latestFirstByteUs, firstByteUs); });
    EXPECT_GE(link.Arrived - arrivedBefore, 100 * c.perRoundTrip * 95 / 100) << "the link was not kept full";
    EXPECT_GE(window.Ranges(), c.perRoundTrip);
    EXPECT_LE(latestFirstByteUs, 2 * c.roundTripMs * 1000) << "replies queued for more than a round trip";
  }
}

// Never more than the bound, however much the link would carry.
TEST(RangeWindow, StaysWithinItsBound) {
  for (const int most : {1, 3, 12}) {
    SCOPED_TRACE(most);
    RangeWindow window(most);
    SimulatedLink link(window, 200, 20);
    int largest = 0;
    link.Run(2000, [&](qint64, qint64) { largest = std::max(largest, window.Ranges()); });
    EXPECT_EQ(largest, most);
  }
}

// A busy server costs a quarter of the window and its growth for as long as it asks; then
// the window climbs back, a range at a time, to where it was.
TEST(RangeWindow, ABusyServerSlowsItDownForItsWaitOnly) {
  RangeWindow window(kMostInFlightForTest);
  SimulatedLink link(window, 16, 20);
  link.Run(1000);
  int settled = kMostInFlightForTest;  // the least it had once settled
  link.Run(1000, [&](qint64, qint64) { settled = std::min(settled, window.Ranges()); });
  ASSERT_GE(settled, 16);
  const int before = window.Ranges();
  window.Busy(link.NowMs() + 1000);
  const int cut = window.Ranges();
  EXPECT_EQ(cut, before - before / 4);
  window.Busy(link.NowMs() + 1000);  // more of the same round trip costs nothing more
  EXPECT_EQ(window.Ranges(), cut);
  const qint64 holdUntil = link.NowMs() + 1000;
  int largestWhileHeld = 0;
  link.Run(990, [&](qint64 nowMs, qint64) {
    if (nowMs < holdUntil) largestWhileHeld = std::max(largestWhileHeld, window.Ranges());
  });
  EXPECT_LE(largestWhileHeld, cut);
  link.Run(200);  // ten round trips
  EXPECT_GE(window.Ranges(), settled);
}
