/*
 * Keeps each range's state in a ring indexed by range number modulo its size, covering FPrefix up
 * to FNextFresh. NextToAsk moves a range to Asked, GiveBack to Waiting and Arrived to Arrived, and
 * each arrival advances the prefix past consecutive arrived entries, clearing their slots for
 * reuse. FInFlight and FWaiting shadow the entries so common paths skip scanning. Every range
 * handed out or asked again needs exactly one GiveBack, Arrived or Dropped, each of which lowers
 * FInFlight unconditionally.
 */
#include "download/RangePlan.h"

#include <algorithm>

QByteArray PackageRange::Header() const {
  return "bytes=" + QByteArray::number(First) + '-' + QByteArray::number(AskedEnd);
}

PackageRange RangeAt(qint64 first, qint64 length) {
  PackageRange range;
  range.First = first;
  // Example with length 100000: the range at 65536 asks 65536-98303; the range at 98304 has
  // AskedEnd 100000 but Last 99999.
  range.AskedEnd = first + kRangeSize < length ? first + kRangeSize - 1 : length;
  range.Last = std::min(range.AskedEnd, length - 1);
  return range;
}

// FCount rounds up, so 100000 bytes make 4 ranges; written 65536 puts the prefix at range 2.
RangePlan::RangePlan(qint64 length, qint64 written, int aheadRanges)
    : FLength(length),
      FCount((length + kRangeSize - 1) / kRangeSize),
      FPrefix(written >= length ? FCount : written / kRangeSize),
      FNextFresh(FPrefix),
      FArrivedBytes(std::min(written, length)),
      FRing(static_cast<std::size_t>(std::max(1, aheadRanges))) {}

std::optional<PackageRange> RangePlan::NextToAsk(qint64 nowMs) {
  // The scan runs in file order, so the earliest waiting range whose time has come is asked before
  // any fresh one.
  if (FWaiting > 0)
    for (qint64 index = FPrefix; index < FNextFresh; ++index) {
      Entry& waiting = entry(index);
      if (waiting.Now != State::Waiting || waiting.NotBeforeMs > nowMs) continue;
      waiting.Now = State::Asked;
      waiting.Requests = 1;
      --FWaiting;
      ++FInFlight;
      return rangeOf(index);
    }
  // A fresh range is refused once the ring is full, so no slot ever serves two live ranges; a ring
  // of 1 asks strictly one range at a time.
  if (FNextFresh >= FCount || FNextFresh - FPrefix >= static_cast<qint64>(FRing.size())) return std::nullopt;
  Entry& fresh = entry(FNextFresh);
  fresh = Entry{State::Asked, 1, 0};
  ++FInFlight;
  return rangeOf(FNextFresh++);
}

void RangePlan::AskedAgain(const PackageRange& range) {
  if (Entry* asked = live(range)) ++asked->Requests;
  ++FInFlight;
}

void RangePlan::GiveBack(const PackageRange& range, qint64 notBeforeMs) {
  --FInFlight;
  Entry* failed = live(range);
  if (!failed) return;
  --failed->Requests;
  // A failure while a duplicate request is still in flight, or after arrival, leaves the state
  // unchanged.
  if (failed->Now != State::Asked || failed->Requests > 0) return;
  failed->Now = State::Waiting;
  failed->NotBeforeMs = notBeforeMs;
  ++FWaiting;
}

bool RangePlan::Arrived(const PackageRange& range) {
  --FInFlight;
  Entry* arrived = live(range);
  if (!arrived) return false;
  --arrived->Requests;
  // A second arrival of the same range returns false without counting its bytes again.
  if (arrived->Now == State::Arrived) return false;
  arrived->Now = State::Arrived;
  FArrivedBytes += range.Length();
  // A request still in flight for a range of the prefix finds no entry of it (see live).
  while (FPrefix < FNextFresh && entry(FPrefix).Now == State::Arrived) entry(FPrefix++) = Entry{};
  return true;
}

void RangePlan::Dropped(const PackageRange& range) {
  --FInFlight;
  if (Entry* dropped = live(range)) --dropped->Requests;
}

std::optional<qint64> RangePlan::NextRetryAt() const {
  std::optional<qint64> earliest;
  if (FWaiting > 0)
    for (qint64 index = FPrefix; index < FNextFresh; ++index)
      if (entry(index).Now == State::Waiting)
        earliest = std::min(earliest.value_or(entry(index).NotBeforeMs), entry(index).NotBeforeMs);
  return earliest;
}

std::optional<PackageRange> RangePlan::PrefixHolder() const {
  if (FPrefix >= FNextFresh || entry(FPrefix).Now != State::Asked) return std::nullopt;
  return rangeOf(FPrefix);
}

int RangePlan::RequestsFor(const PackageRange& range) const {
  // Ranges behind the prefix report 0 because their slots may already hold later ranges.
  const qint64 index = range.First / kRangeSize;
  return index >= FPrefix && index < FNextFresh ? entry(index).Requests : 0;
}

bool RangePlan::HasArrived(const PackageRange& range) const {
  const qint64 index = range.First / kRangeSize;
  return index < FPrefix || (index < FNextFresh && entry(index).Now == State::Arrived);
}

RangePlan::Entry* RangePlan::live(const PackageRange& range) {
  const qint64 index = range.First / kRangeSize;
  return index >= FPrefix && index < FNextFresh ? &entry(index) : nullptr;
}
