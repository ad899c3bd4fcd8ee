#pragma once
// The runtime's per-thread pseudo-random generator (seeded once per thread from the system).
#include <cstdint>

namespace echovane::runtime {

std::uint64_t random_u64() noexcept;
// Uniform in [lo, hi].
std::uint64_t random_range(std::uint64_t lo, std::uint64_t hi) noexcept;
// Uniform in [0, 1).
double random_unit() noexcept;

}  // namespace echovane::runtime
