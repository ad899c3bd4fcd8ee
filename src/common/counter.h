#pragma once
// Counter updates. A session is the only writer of its counters, but the statistics task reads
// them concurrently, so each update is a single relaxed atomic step.
#include <atomic>
#include <cstdint>

namespace echovane {

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) noexcept {
  counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace echovane
