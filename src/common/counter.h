#pragma once
// Counter updates. A session is the only writer of its counters (its socket stays on one worker
// for its life), while the statistics task reads them concurrently. A relaxed load and store is
// then enough: no other thread ever writes the counter, so no increment can be lost, and each
// reader still sees a whole value. It costs about as much as a plain add, where a locked
// read-modify-write costs some twenty times more (bench/counter_bench.cpp). Anything that
// spreads one socket's datagrams over several threads must give each thread its own counters.
#include <atomic>
#include <cstdint>

namespace echovane {

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace echovane
