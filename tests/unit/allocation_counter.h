#pragma once
// Counts every operator new of the test program that includes this header. Replacement
// allocation functions may be defined only once per program: include it from one source file.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace echovane::testing {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace echovane::testing

// These replacements pair malloc with free on purpose; where GCC inlines both ends it cannot
// tell that they are the program's own operator new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  echovane::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The standard library asks for some buffers (std::stable_sort's) without exceptions; they
// must come from malloc as well, or a sanitizer's own allocator hands them to free below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  echovane::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
