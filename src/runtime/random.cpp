/*
 * Draws each number from one generator per thread, seeded on that thread's first draw, so callers
 * need no lock and the three functions advance the same sequence.
 */
#include "runtime/random.h"

#include <random>

namespace echovane::runtime {
namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

std::uint64_t random_u64() noexcept { return generator()(); }

// Needs lo <= hi, a precondition of the distribution.
std::uint64_t random_range(std::uint64_t lo, std::uint64_t hi) noexcept {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(generator());
}

double random_unit() noexcept { return std::uniform_real_distribution<double>(0.0, 1.0)(generator()); }

}  // namespace echovane::runtime
