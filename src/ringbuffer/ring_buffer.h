#pragma once
// The sequence window of one client session: for the most recent `capacity` Tracers it keeps
// the sequence and the send reading, so that a reflection can be matched, timed and
// classified (first arrival, duplicate, reordered, too old, never sent). A slot reused while
// its Tracer was never answered counts that Tracer as lost. With a distribution attached, each
// round trip also goes into its histogram, and a Tracer whose neighbour in sequence already has
// its round trip in the window completes a delay-variation pair.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/session_clock.h"
#include "common/stamp_source.h"
#include "common/time_value.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/histogram.h"

namespace echovane::ringbuffer {

// The rounded capacity for a requested one: itself when a power of two, else the next power
// of two above it; 0 when that does not fit in 64 bits.
std::uint64_t effective_capacity(std::uint64_t requested) noexcept;

// Warns that each of a run's `sessions` windows of `requested` slots has its capacity rounded
// up, when it has. Every session rounds alike, so the run says it once, with the count.
void warn_rounded_capacity(std::uint64_t requested, std::uint64_t sessions);

class RingBuffer {
 public:
  struct Slot {
    std::uint64_t sequence;     // Tracer last recorded here; 0 = never used
    std::uint64_t sent_at;      // clock reading just before it was sent
    std::uint64_t received_at;  // reading of its first reflection; 0 = not received yet
  };
  // With sent_at, received_at keeps the round trip of a matched Tracer for its neighbours'
  // delay variation: rtt_ns() of the slot, no extra field.

  // Builds the window of ⌈timeout × rate⌉ slots (rounded up to a power of two, with a WARN), or
  // refuses with the ERROR already logged: zero timeout, zero rate, a product that overflows,
  // or slots that cannot be allocated. The error is the logged message. `distribution` is
  // null unless percentiles are asked for. With kernel stamps a round trip is the reception
  // stamp minus the transmission stamp, or, when either is missing or they are out of order,
  // the two clock readings (counted in stamp_fallback).
  static Result<RingBuffer, std::string> create(TimeSpan timeout, Rate rate,
                                                std::shared_ptr<ClientSessionCounters> counters, TickScale scale = {},
                                                std::shared_ptr<SessionDistribution> distribution = nullptr,
                                                StampSource stamps = StampSource::User);

  // After each successful send of `sequence` (which must be next_sequence()), with the clock
  // reading taken before sending. A different sequence is a bug and throws std::logic_error.
  void record_sent(std::uint64_t sequence, std::uint64_t sent_at);
  // The kernel's transmission stamp of `sequence`; ignored once the slot holds another Tracer
  // or a reflection of it was matched.
  void record_sent_stamp(std::uint64_t sequence, std::uint64_t stamp_ns) noexcept;
  // True while `sequence` is in the window, unanswered and without its transmission stamp.
  bool awaits_sent_stamp(std::uint64_t sequence) const noexcept;
  // For every reflection whose key and payload matched, with the reading at its arrival and,
  // with kernel stamps, its reception stamp (0 = none).
  void record_received(std::uint64_t sequence, std::uint64_t received_at, std::uint64_t received_stamp = 0) noexcept;

  // Tracers sent that have neither had a reply matched nor been counted lost: those in flight.
  // Every Tracer sent is exactly one of answered (received − duplicated), lost or this.
  std::uint64_t unanswered() const noexcept;
  // At the end of a drained session: every Tracer still unanswered counts as lost, so that
  // sent = received − duplicated + lost holds. The session receives nothing afterwards.
  void count_unanswered_as_lost() noexcept;

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  std::uint64_t high_mark() const noexcept { return high_mark_; }

 private:
  struct FreeSlots {
    void operator()(void* p) const noexcept { std::free(p); }
  };

  RingBuffer(std::unique_ptr<Slot[], FreeSlots> slots, std::unique_ptr<std::uint64_t[], FreeSlots> stamps,
             std::uint64_t capacity, std::shared_ptr<ClientSessionCounters> counters, TickScale scale,
             std::shared_ptr<SessionDistribution> distribution)
      : slots_(std::move(slots)),
        stamps_(std::move(stamps)),
        mask_(capacity - 1),
        counters_(std::move(counters)),
        scale_(scale),
        distribution_(std::move(distribution)) {}

  // The round trip of a slot whose first reflection is in, ns; 0 = no sample (a reading that
  // did not advance).
  std::uint64_t rtt_ns(const Slot& slot) const noexcept {
    if (stamps_) return stamps_[static_cast<std::size_t>(&slot - slots_.get())];
    return clock_rtt_ns(slot);
  }
  std::uint64_t clock_rtt_ns(const Slot& slot) const noexcept {
    return slot.received_at > slot.sent_at ? scale_.to_ns(slot.received_at - slot.sent_at) : 0;
  }
  void record_distribution(std::uint64_t sequence, std::uint64_t rtt) noexcept;
  void complete_pair(const Slot& other, std::uint64_t other_sequence, std::uint64_t rtt) noexcept;

  std::unique_ptr<Slot[], FreeSlots> slots_;
  // With kernel stamps only, beside slots_ (the same index): each Tracer's transmission stamp
  // (ns of the realtime clock; 0 = none yet) until its first reflection, then the round trip
  // that reflection gave (0 = no sample). Null with user stamps.
  std::unique_ptr<std::uint64_t[], FreeSlots> stamps_;
  std::uint64_t mask_;               // capacity - 1; slot of s is (s - 1) & mask_
  std::uint64_t next_sequence_ = 1;  // the sequence to record next
  std::uint64_t high_mark_ = 1;      // one more than the highest sequence matched so far
  std::shared_ptr<ClientSessionCounters> counters_;
  TickScale scale_;
  std::shared_ptr<SessionDistribution> distribution_;  // null: no histograms kept
};

}  // namespace echovane::ringbuffer
