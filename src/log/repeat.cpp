/*
 * Turns a stream of occurrences into few lines: occurred() takes a repeat_clock_ns() reading,
 * counts or releases the occurrence in its slot, and repeat_text() words the line from the
 * verdict.
 */
#include "log/repeat.h"

#include <fmt/format.h>

#include <chrono>

namespace echovane::log {

RepeatLimiter::Verdict RepeatLimiter::occurred(unsigned kind, const std::error_code& ec,
                                               std::uint64_t now_ns) noexcept {
  Slot* slot = nullptr;
  // Where a new message goes: the first free slot, else the one written longest ago.
  Slot* victim = nullptr;
  for (Slot& s : slots_) {
    if (s.category == &ec.category() && s.value == ec.value() && s.kind == kind) {
      slot = &s;
      break;
    }
    // A free slot, once chosen, is kept; among used ones the smallest quiet_until marks the oldest
    // line, since each is its write time plus the same constant.
    if (victim == nullptr ||
        (victim->category != nullptr && (s.category == nullptr || s.quiet_until < victim->quiet_until))) {
      victim = &s;
    }
  }
  if (slot != nullptr && now_ns < slot->quiet_until) {
    ++slot->held;
    return {};
  }
  if (slot == nullptr) {
    slot = victim;
    *slot = Slot{&ec.category(), ec.value(), kind, 0, 0};
  }
  // Read before the reset below. With held ones and quiet_until at 6 s, 6.4 s is recent, 7 s is
  // not; the early return above keeps the subtraction from wrapping.
  const Verdict v{true, slot->held, slot->held == 0 || now_ns - slot->quiet_until < kQuietNs};
  slot->held = 0;
  slot->quiet_until = now_ns + kQuietNs;
  return v;
}

std::uint64_t repeat_clock_ns() noexcept {
  // The epoch is arbitrary, so only differences between readings mean anything.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string repeat_text(std::string_view message, const RepeatLimiter::Verdict& v) {
  if (v.held == 0) return std::string(message);
  if (v.recent) return fmt::format("{}; {} more like it in the last second", message, v.held);
  return fmt::format("{}; {} more like it in the second after the last such line", message, v.held);
}

}  // namespace echovane::log
