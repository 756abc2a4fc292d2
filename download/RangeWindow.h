// How many ranges a download keeps in flight: enough for the bytes the link carries in one
// round trip, and no more. It grows by one for every range that comes whole (doubling each
// round trip) while the throughput keeps growing; once it stops growing, or the replies start
// to queue on the way (the time to a reply's first byte grows past the shortest seen), it
// settles and then grows by one a round trip while nothing queues, shrinking by a quarter when
// replies queue. A server that says it is busy, or refuses one more connection, costs a
// quarter too, and no growth until its wait is over; then the window climbs back, a range at
// a time, to where it was.
//
// A round trip is measured in ranges: it ends when a range asked after it began comes whole.
//
// Threads: one thread. Times are the Clock's milliseconds; first-byte times are microseconds.
#pragma once

#include <QtGlobal>

class RangeWindow {
 public:
  // A window of at least 1 and at most `most` ranges, starting at kFirstWindow (or `most`).
  explicit RangeWindow(int most);

  // The window now.
  int Ranges() const { return FWindow; }
  // A new upper bound (the connections a server takes, the streams one connection carries).
  void SetMost(int most);

  // What a range asked at a moment when `deliveredBytes` had come, brought: `bytes`, its first
  // byte `firstByteUs` after it was asked (-1: not known), whole at `nowMs`.
  void Completed(qint64 bytes, qint64 deliveredWhenAsked, qint64 firstByteUs, qint64 nowMs);
  // Bytes delivered so far, for the next range asked.
  qint64 Delivered() const { return FDelivered; }
  // The server is busy, or refused one more connection: a quarter fewer (once a round trip at
  // most), and no growth before `holdUntilMs`.
  void Busy(qint64 holdUntilMs);

  // The smallest window, unless `most` is smaller.
  static constexpr int kLeastWindow = 2;
  static constexpr int kFirstWindow = 4;

 private:
  enum class Phase { Startup, Steady };

  void endRound(qint64 nowMs);
  void shrink();
  bool queueing() const;

  int FMost;
  int FWindow;
  int FRecoverTo = 0;  // the window before the last cut, to climb back to a range at a time
  Phase FPhase = Phase::Startup;
  qint64 FDelivered = 0;
  // The round trip under way.
  qint64 FRoundStartMs = -1;
  qint64 FRoundStartDelivered = 0;
  qint64 FRoundFirstByteUs = -1;  // the shortest time to a first byte within it
  // What the rounds showed.
  qint64 FLeastFirstByteUs = -1;  // the shortest time to a first byte: the round trip without queues
  double FBestRate = 0;           // bytes a millisecond, the best round's
  int FWindowAtBest = 0;
  int FFlatRounds = 0;  // rounds in a row without a quarter more throughput
  qint64 FHoldUntilMs = 0;
  bool FCutThisRound = false;  // Busy has cut the window in the round trip under way
};
