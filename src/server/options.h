#pragma once
// What a server run takes from the command line beyond the settings both modes take: the
// command line fills this record and the run gets it whole.
#include <cstdint>
#include <optional>
#include <vector>

#include "server/source_limits.h"

namespace echovane::server {

struct Options {
  bool busy_poll = false;                            // sessions poll their sockets without sleeping
  std::vector<AllowRange> allow;                     // empty: every source is answered
  std::optional<std::uint64_t> max_rate_per_source;  // datagrams per second per source, at least 1
  bool per_port = false;                             // port records
  std::optional<std::uint32_t> workers;              // worker threads, 1 to the processors; unset: the default
};

}  // namespace echovane::server
