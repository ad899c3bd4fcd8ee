#include "common/memory_release.h"

#include <array>
#include <cstddef>
#include <cstdlib>  // defines __GLIBC__ on glibc
#include <system_error>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace echovane {

namespace {

#if defined(__GLIBC__)
// glibc's per-thread cache: bins of small blocks 16 bytes apart, from 24 to 1032 usable bytes,
// at most 7 blocks each (its defaults). What the calling thread freed last sits there, still
// counted as taken, so each of those blocks keeps its page in memory wherever it lies.
constexpr std::size_t kCacheBins = 64;
constexpr std::size_t kCachePerBin = 7;
constexpr std::size_t kCacheSmallest = 24;
constexpr std::size_t kCacheStep = 16;

// Empties the calling thread's cache: takes every block it holds (and fresh ones where a bin
// holds fewer) and frees them all on a thread that ends at once, whose cache, unlike this
// one's, is handed back to the heap as it ends. Nothing is done when no thread can be started.
void empty_thread_cache() noexcept {
  std::array<void*, kCacheBins * kCachePerBin> taken{};
  std::size_t n = 0;
  for (std::size_t bin = 0; bin < kCacheBins; ++bin) {
    for (std::size_t i = 0; i < kCachePerBin; ++i) taken[n++] = std::malloc(kCacheSmallest + bin * kCacheStep);
  }
  const auto free_all = [&taken] {
    for (void* p : taken) std::free(p);
  };
  try {
    std::thread(free_all).join();
  } catch (const std::system_error&) {
    free_all();
  }
}
#endif

}  // namespace

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  empty_thread_cache();
  (void)::malloc_trim(0);
#endif
}

void keep_allocator_lean() noexcept {
#if defined(__GLIBC__)
  (void)::mallopt(M_MXFAST, 0);
  (void)::mallopt(M_TOP_PAD, 0);
#endif
}

}  // namespace echovane
