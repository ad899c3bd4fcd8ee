#pragma once
// Room for the session sockets: a run with thousands of ports must not stop at the usual soft
// limit of 1024 descriptors while the hard limit would allow it.
#include <cstddef>

namespace echovane::socket {

// Descriptors the process needs besides its session sockets: standard streams, one poller and
// its wake-up descriptors per worker, the signal pipe, the resolver and the collector's HTTP
// connection.
inline constexpr std::size_t kFdReserve = 256;

// Raises the soft RLIMIT_NOFILE to the hard limit when `sockets` session sockets plus
// kFdReserve would not fit under it. Never lowers a limit and never fails: when even the hard
// limit is too small, socket creation reports the shortage itself ("Too many open files").
// Returns the soft limit in force afterwards (0 when it cannot be read).
std::size_t ensure_fd_limit(std::size_t sockets) noexcept;

}  // namespace echovane::socket
