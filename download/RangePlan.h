// The package's 32 KiB ranges on their way to the file: which range to ask next, which are
// asked (once, or twice when a late one is asked again beside itself), which wait for a
// retry, which arrived, and the good prefix: the bytes from the start of the package up to
// the first range that has not arrived, which is what a stop keeps and a later run continues.
//
// Ranges are written where they belong as they arrive; nothing waits in memory. A fresh
// range is asked only within `aheadRanges` of the first one missing, so that a range that
// keeps failing holds back at most that much of what a stop would drop.
//
// Threads: one thread. Allocates nothing per range.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>
#include <vector>

inline constexpr qint64 kRangeSize = 32768;

struct PackageRange {
  qint64 First = 0;
  qint64 Last = 0;      // the last byte the range brings
  qint64 AskedEnd = 0;  // the end the request names: the last range asks up to the length itself
  qint64 Length() const { return Last - First + 1; }
  QByteArray Header() const;  // "bytes=First-AskedEnd"
};

// The range that starts at `first` of a package of `length` bytes.
PackageRange RangeAt(qint64 first, qint64 length);

class RangePlan {
 public:
  // `written` bytes of the package are already in the file (a multiple of the range size,
  // or the whole length). REQUIRES: aheadRanges >= 1.
  RangePlan(qint64 length, qint64 written, int aheadRanges);

  // The next range to ask at `nowMs`, counted as asked: first one given back whose wait is
  // over (the earliest in the file first), then the next never asked within the bound ahead
  // of the good prefix. None when nothing may be asked now.
  std::optional<PackageRange> NextToAsk(qint64 nowMs);
  // `range`, asked and not arrived, is asked once more beside the request in flight.
  void AskedAgain(const PackageRange& range);
  // A request for `range` ended without it: unless another request for it is still in
  // flight, it is asked again no earlier than `notBeforeMs`.
  void GiveBack(const PackageRange& range, qint64 notBeforeMs);
  // A request for `range` brought it whole and written. False when another request had
  // already brought it (this one then only ends).
  bool Arrived(const PackageRange& range);
  // A request for `range` was dropped after another one brought it.
  void Dropped(const PackageRange& range);

  // The earliest time a range given back may be asked again; none when none waits.
  std::optional<qint64> NextRetryAt() const;
  // The range the good prefix waits for, when it is asked and has not arrived.
  std::optional<PackageRange> PrefixHolder() const;
  // Requests in flight for `range`.
  int RequestsFor(const PackageRange& range) const;
  // Whether `range` has arrived (or lies within the good prefix).
  bool HasArrived(const PackageRange& range) const;

  qint64 Length() const { return FLength; }
  // The good prefix: every byte before it has arrived.
  qint64 Good() const { return std::min(FPrefix * kRangeSize, FLength); }
  // Bytes arrived, in the prefix or beyond it: what the progress bar counts as in.
  qint64 Arrived() const { return FArrivedBytes; }
  bool Complete() const { return FPrefix >= FCount; }
  int InFlight() const { return FInFlight; }

 private:
  enum class State : quint8 { Missing, Asked, Waiting, Arrived };
  struct Entry {
    State Now = State::Missing;
    quint8 Requests = 0;  // in flight
    qint64 NotBeforeMs = 0;
  };

  // The entry of the range at `index`. REQUIRES: FPrefix <= index < FPrefix + ring size.
  Entry& entry(qint64 index) { return FRing[static_cast<std::size_t>(index % static_cast<qint64>(FRing.size()))]; }
  const Entry& entry(qint64 index) const {
    return FRing[static_cast<std::size_t>(index % static_cast<qint64>(FRing.size()))];
  }
  // The entry for a request of `range` that may still matter; none when the range lies in
  // the good prefix (its entry may serve another range by now).
  Entry* live(const PackageRange& range);
  PackageRange rangeOf(qint64 index) const { return RangeAt(index * kRangeSize, FLength); }

  qint64 FLength;
  qint64 FCount;      // ranges in the package
  qint64 FPrefix;     // the first range that has not arrived
  qint64 FNextFresh;  // the first range never asked
  qint64 FArrivedBytes;
  int FInFlight = 0;
  int FWaiting = 0;          // entries in State::Waiting
  std::vector<Entry> FRing;  // the ranges from FPrefix on, up to FNextFresh
};
