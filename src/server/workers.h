#pragma once
// How many worker threads a server runs its sessions on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace echovane::server {

// The count a server starts without --workers: a quarter of the processors it may run on,
// rounded up, and never more than it has sessions. Each worker sleeps in its own epoll_wait
// until one of its sockets has datagrams; with a worker per processor each of them woke for a
// few datagrams at a time, and on a host that does other work the wake-ups and task switches
// cost more than the reflecting. Fewer workers, each with more ports, take more datagrams per
// wake-up and leave the other processors to the host.
std::size_t default_workers(std::size_t processors, std::size_t sessions) noexcept;

// The count a run starts with: `requested` (--workers) when given, refused with the finished
// message (without "Error: ") when it is 0 or more than `processors`; otherwise the default.
Result<std::size_t, std::string> worker_count(std::optional<std::uint32_t> requested, std::size_t processors,
                                              std::size_t sessions);

}  // namespace echovane::server
