#include "runtime/scheduling.h"

#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace echovane::runtime {

#ifdef __linux__
namespace {

// The kernel's struct sched_attr, first version (48 bytes). Debian 12's C library declares
// neither the structure nor its calls, and the kernel header that does clashes with <sched.h>.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The shortest slice the kernel accepts for a normal thread.
constexpr std::uint64_t kShortestSliceNs = 100'000;
// SCHED_FLAG_RESET_ON_FORK, the one flag the first version of the structure can carry back.
constexpr std::uint64_t kResetOnFork = 0x01;

}  // namespace

void prefer_short_slices() noexcept {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.sched_policy != SCHED_OTHER) return;
  if (attr.sched_runtime != 0 && attr.sched_runtime <= kShortestSliceNs) return;
  // Everything read back is written back unchanged (the nice value above all), but the slice.
  attr.size = sizeof attr;
  attr.sched_flags &= kResetOnFork;
  attr.sched_runtime = kShortestSliceNs;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}
#else
void prefer_short_slices() noexcept {}
#endif

}  // namespace echovane::runtime
