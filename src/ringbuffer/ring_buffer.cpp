#include "ringbuffer/ring_buffer.h"

#include <fmt/format.h>

#include <bit>
#include <stdexcept>

#include "log/log.h"

namespace echovane::ringbuffer {
namespace {

Err<std::string> refuse(std::string message) {
  log::emit(log::Level::Error, log::Target::Client, "{}", message);
  return Err{std::move(message)};
}

}  // namespace

std::uint64_t effective_capacity(std::uint64_t requested) noexcept {
  if (requested <= 1) return 1;
  if (requested > (std::uint64_t{1} << 63)) return 0;
  return std::bit_ceil(requested);
}

void warn_rounded_capacity(std::uint64_t requested, std::uint64_t sessions) {
  const std::uint64_t capacity = effective_capacity(requested);
  // No window that is refused (empty, or none fits) or kept (a power of two already) is rounded.
  if (requested == 0 || capacity == 0 || capacity == requested) return;
  log::emit_fields(log::Level::Warn, log::Target::Ringbuffer,
                   {{"requested_capacity", requested}, {"effective_capacity", capacity}, {"sessions", sessions}},
                   "ringbuffer capacity rounded up to next power of two for optimal performance");
}

Result<RingBuffer, std::string> RingBuffer::create(TimeSpan timeout, Rate rate,
                                                   std::shared_ptr<ClientSessionCounters> counters, TickScale scale,
                                                   std::shared_ptr<SessionDistribution> distribution,
                                                   StampSource stamps) {
  if (timeout.ns == 0) return refuse("timeout must be greater than zero");
  if (rate.milli == 0) return refuse("rate must be greater than zero");
  const Uint128 product = window_slots(timeout, rate);
  const bool overflow = product > ~std::uint64_t{0};
  const std::uint64_t requested = overflow ? 0 : static_cast<std::uint64_t>(product);
  const std::uint64_t capacity = overflow ? 0 : effective_capacity(requested);
  // A product beyond 64 bits, or one whose next power of two is, cannot be a window.
  if (capacity == 0) {
    return refuse(fmt::format("computed capacity overflow (timeout={} × rate={}) - capping to {}",
                              seconds_text(timeout), rate_text(rate), ~std::uint64_t{0}));
  }
  // calloc: a large window costs address space, not resident memory, until it is used.
  void* memory = capacity > ~std::size_t{0} / sizeof(Slot) ? nullptr : std::calloc(capacity, sizeof(Slot));
  std::unique_ptr<Slot[], FreeSlots> slots(static_cast<Slot*>(memory));
  void* stamp_memory = nullptr;
  if (memory != nullptr && stamps == StampSource::Kernel) stamp_memory = std::calloc(capacity, sizeof(std::uint64_t));
  if (memory == nullptr || (stamps == StampSource::Kernel && stamp_memory == nullptr)) {
    return refuse(fmt::format("cannot allocate a ringbuffer of {} slots", capacity));
  }
  return RingBuffer(std::move(slots),
                    std::unique_ptr<std::uint64_t[], FreeSlots>(static_cast<std::uint64_t*>(stamp_memory)), capacity,
                    std::move(counters), scale, std::move(distribution));
}

void RingBuffer::record_sent(std::uint64_t sequence, std::uint64_t sent_at) {
  if (sequence != next_sequence_) {
    throw std::logic_error(fmt::format("sequence {} is not the expected next sequence {}", sequence, next_sequence_));
  }
  Slot& slot = slots_[(sequence - 1) & mask_];
  if (slot.sequence != 0 && slot.received_at == 0) bump(counters_->lost);
  slot = Slot{sequence, sent_at, 0};
  if (stamps_) stamps_[(sequence - 1) & mask_] = 0;
  next_sequence_ = sequence + 1;
  bump(counters_->sent);
}

std::uint64_t RingBuffer::unanswered() const noexcept {
  // The counters are this window's alone (only it writes them), so they are read exactly.
  const ClientSessionCounters& c = *counters_;
  const auto load = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  const std::uint64_t settled = load(c.received) - load(c.duplicated) + load(c.lost);
  const std::uint64_t sent = load(c.sent);
  return sent > settled ? sent - settled : 0;
}

void RingBuffer::count_unanswered_as_lost() noexcept {
  if (const std::uint64_t n = unanswered(); n != 0) bump(counters_->lost, n);
}

void RingBuffer::record_sent_stamp(std::uint64_t sequence, std::uint64_t stamp_ns) noexcept {
  const std::uint64_t i = (sequence - 1) & mask_;
  if (stamps_ && sequence != 0 && slots_[i].sequence == sequence && slots_[i].received_at == 0) {
    stamps_[i] = stamp_ns;
  }
}

bool RingBuffer::awaits_sent_stamp(std::uint64_t sequence) const noexcept {
  const std::uint64_t i = (sequence - 1) & mask_;
  return stamps_ && sequence != 0 && slots_[i].sequence == sequence && slots_[i].received_at == 0 && stamps_[i] == 0;
}

void RingBuffer::record_received(std::uint64_t sequence, std::uint64_t received_at,
                                 std::uint64_t received_stamp) noexcept {
  ClientSessionCounters& c = *counters_;
  if (sequence == 0) {
    bump(c.too_low);
    return;
  }
  Slot& slot = slots_[(sequence - 1) & mask_];
  if (slot.sequence == sequence) {
    bump(c.received);
    const std::uint64_t old_high = high_mark_;
    if (sequence + 1 > high_mark_) high_mark_ = sequence + 1;
    if (slot.received_at != 0) {
      bump(c.duplicated);
      return;
    }
    slot.received_at = received_at;
    std::uint64_t d = 0;
    if (stamps_) {
      std::uint64_t& stamp = stamps_[(sequence - 1) & mask_];
      if (stamp != 0 && received_stamp > stamp) {
        d = received_stamp - stamp;
      } else {
        // Both readings from the same clock, never one of each: the kernel's clock can step.
        bump(c.stamp_fallback);
        d = clock_rtt_ns(slot);
      }
      stamp = d;  // from now on the slot's round trip, for its neighbour's delay variation
    } else {
      d = rtt_ns(slot);
    }
    if (d != 0) {
      bump(c.sums.rtt_count);
      bump(c.sums.rtt_sum_ns, d);
      lower_to(c.extremes.interval_rtt_min_ns, d);
      lower_to(c.extremes.run_rtt_min_ns, d);
      raise_to(c.extremes.interval_rtt_max_ns, d);
      raise_to(c.extremes.run_rtt_max_ns, d);
      if (distribution_) record_distribution(sequence, d);
    }
    if (sequence < old_high) bump(c.reordered);
    return;
  }
  const std::uint64_t capacity = mask_ + 1;
  const std::uint64_t low = next_sequence_ >= capacity ? next_sequence_ - capacity : 0;
  if (sequence < low) {
    bump(c.too_low);
  } else if (sequence >= next_sequence_) {
    bump(c.too_high);
  }
}

void RingBuffer::record_distribution(std::uint64_t sequence, std::uint64_t rtt) noexcept {
  distribution_->rtt.record(rtt);
  // A pair is complete when the later of its two first reflections arrives, so checking both
  // neighbours now counts each pair exactly once, whichever of the two came first.
  if (sequence > 1) complete_pair(slots_[(sequence - 2) & mask_], sequence - 1, rtt);
  complete_pair(slots_[sequence & mask_], sequence + 1, rtt);
}

void RingBuffer::complete_pair(const Slot& other, std::uint64_t other_sequence, std::uint64_t rtt) noexcept {
  if (other.sequence != other_sequence || other.received_at == 0) return;
  const std::uint64_t other_rtt = rtt_ns(other);
  if (other_rtt == 0) return;
  // Which of the two is larger is a coin toss on a real path, so |rtt − other_rtt| is worked
  // out without a branch that would be mispredicted half the time: the wrapped difference,
  // negated (two's complement) when other_rtt is the larger.
  const std::uint64_t negate = 0 - static_cast<std::uint64_t>(rtt < other_rtt);
  const std::uint64_t ipdv = ((rtt - other_rtt) ^ negate) - negate;
  distribution_->ipdv.record(ipdv);
  std::atomic<std::uint64_t>& sum = distribution_->ipdv_sum_ns;
  sum.store(sum.load(std::memory_order_relaxed) + ipdv, std::memory_order_relaxed);
}

}  // namespace echovane::ringbuffer
