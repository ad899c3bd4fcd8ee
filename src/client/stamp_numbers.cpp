/*
 * A ring indexed by the low bits of the stamp number links each send to its stamp: sent()
 * overwrites its slot, and take() frees it on a match.
 */
#include "client/stamp_numbers.h"

namespace echovane::client {

StampNumbers::StampNumbers(std::uint64_t capacity)
    : entries_(std::make_unique<Entry[]>(capacity == 0 ? 1 : capacity)),
      mask_(static_cast<std::uint32_t>((capacity == 0 ? 1 : capacity) - 1)) {}

void StampNumbers::sent(std::uint64_t sequence, std::uint64_t not_before_ns) noexcept {
  entries_[next_ & mask_] = Entry{sequence, not_before_ns, next_};
  ++next_;
}

std::optional<std::uint64_t> StampNumbers::take(std::uint32_t number, std::uint64_t stamp_ns) noexcept {
  Entry& e = entries_[number & mask_];
  // With capacity 8, numbers 3 and 11 share slot 3, so the full number is compared.
  if (e.sequence == 0 || e.number != number || stamp_ns < e.not_before_ns) return std::nullopt;
  const std::uint64_t sequence = e.sequence;
  e.sequence = 0;
  return sequence;
}

}  // namespace echovane::client
