#include "socket/fd_limit.h"

#include <sys/resource.h>

#include <limits>

namespace echovane::socket {

std::size_t ensure_fd_limit(std::size_t sockets) noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t needed = sockets > std::numeric_limits<rlim_t>::max() - kFdReserve
                            ? std::numeric_limits<rlim_t>::max()
                            : static_cast<rlim_t>(sockets + kFdReserve);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < needed) {
    rlimit raised = lim;
    // An unlimited hard limit is not a value the kernel accepts as a soft descriptor limit
    // everywhere; ask for what is needed instead.
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? needed : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace echovane::socket
