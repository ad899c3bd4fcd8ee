/*
 * Settles how many worker threads a server runs: an explicit request is checked against the
 * processor count, and without one the number follows from processors and sessions.
 */
#include "server/workers.h"

#include <fmt/format.h>

#include <algorithm>

namespace echovane::server {

std::size_t default_workers(std::size_t processors, std::size_t sessions) noexcept {
  // Adding 3 before dividing rounds up: 5 processors give 8 / 4 = 2.
  const std::size_t quarter = (std::max<std::size_t>(processors, 1) + 3) / 4;
  // With 0 sessions the outer max still yields one worker.
  return std::max<std::size_t>(std::min(quarter, sessions), 1);
}

Result<std::size_t, std::string> worker_count(std::optional<std::uint32_t> requested, std::size_t processors,
                                              std::size_t sessions) {
  if (!requested) return default_workers(processors, sessions);
  if (*requested == 0) return Err(std::string("--workers must be greater than zero"));
  if (*requested > processors) {
    return Err(
        fmt::format("--workers {} is more than the {} processors this process may run on", *requested, processors));
  }
  return std::size_t{*requested};
}

}  // namespace echovane::server
