#include "download/RangeWindow.h"

#include <algorithm>

namespace {

// Throughput that grows by less than this from one round trip to the next has stopped growing.
constexpr double kGrowth = 1.25;
// Round trips in a row without growth that end the start-up.
constexpr int kFlatRoundsToSettle = 2;
// Replies queue when the shortest time to a first byte in a round trip exceeds the shortest
// ever by half of it, and by at least this much: below it, the time is the program's own
// turns, not a queue on the way.
constexpr qint64 kLeastQueueUs = 5000;

}  // namespace

RangeWindow::RangeWindow(int most) : FMost(std::max(1, most)), FWindow(std::min(kFirstWindow, FMost)) {}

void RangeWindow::SetMost(int most) {
  FMost = std::max(1, most);
  FWindow = std::min(FWindow, FMost);
}

void RangeWindow::Completed(qint64 bytes, qint64 deliveredWhenAsked, qint64 firstByteUs, qint64 nowMs) {
  FDelivered += bytes;
  if (firstByteUs >= 0)
    FRoundFirstByteUs = FRoundFirstByteUs < 0 ? firstByteUs : std::min(FRoundFirstByteUs, firstByteUs);
  if (FRoundStartMs < 0) {
    FRoundStartMs = nowMs;
    FRoundStartDelivered = FDelivered;
  }
  const bool climbing = FPhase == Phase::Startup || FWindow < FRecoverTo;
  if (climbing && nowMs >= FHoldUntilMs) FWindow = std::min(FMost, FWindow + 1);
  if (deliveredWhenAsked >= FRoundStartDelivered) endRound(nowMs);
}

void RangeWindow::endRound(qint64 nowMs) {
  const double rate =
      static_cast<double>(FDelivered - FRoundStartDelivered) / std::max<qint64>(1, nowMs - FRoundStartMs);
  if (FRoundFirstByteUs >= 0)
    FLeastFirstByteUs = FLeastFirstByteUs < 0 ? FRoundFirstByteUs : std::min(FLeastFirstByteUs, FRoundFirstByteUs);
  if (queueing()) {
    shrink();
    FPhase = Phase::Steady;
    FRecoverTo = 0;  // the window it had made a queue: not one to climb back to
  } else if (FPhase == Phase::Startup) {
    if (rate >= kGrowth * FBestRate) {
      FBestRate = rate;
      FWindowAtBest = FWindow;
      FFlatRounds = 0;
    } else if (++FFlatRounds >= kFlatRoundsToSettle) {
      // More ranges stopped bringing more: back to the window of the best round trip.
      FPhase = Phase::Steady;
      FWindow = std::max(std::min(kLeastWindow, FMost), std::min(FWindow, FWindowAtBest));
    }
  } else if (nowMs >= FHoldUntilMs && FWindow >= FRecoverTo) {
    FWindow = std::min(FMost, FWindow + 1);
  }
  FRoundStartMs = nowMs;
  FRoundStartDelivered = FDelivered;
  FRoundFirstByteUs = -1;
  FCutThisRound = false;
}

bool RangeWindow::queueing() const {
  if (FRoundFirstByteUs < 0 || FLeastFirstByteUs < 0) return false;
  return FRoundFirstByteUs - FLeastFirstByteUs > std::max(FLeastFirstByteUs / 2, kLeastQueueUs);
}

void RangeWindow::Busy(qint64 holdUntilMs) {
  FHoldUntilMs = std::max(FHoldUntilMs, holdUntilMs);
  if (FCutThisRound) return;  // the replies of one round trip answer to one window
  FCutThisRound = true;
  FRecoverTo = std::max(FRecoverTo, FWindow);
  FPhase = Phase::Steady;
  shrink();
}

void RangeWindow::shrink() { FWindow = std::max(std::min(kLeastWindow, FMost), FWindow - std::max(1, FWindow / 4)); }
