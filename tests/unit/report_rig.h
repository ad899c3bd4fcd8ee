#pragma once
// A mode's next snapshot (the next interval, or the run) taken and written at a fixed time and
// uptime, as the statistics task and the reporter do.
#include <chrono>
#include <cstdint>

#include "report/pipeline.h"

namespace echovane::testing {

inline report::Records take_and_write(report::Mode& mode, report::Event event, std::uint64_t uptime_ms = 1500) {
  report::Snapshot s;
  s.event = event;
  s.wall = WallTime(std::chrono::seconds(1797655008));
  s.uptime_ms = uptime_ms;
  if (event == report::Event::Stat) {
    mode.take_interval(s);
  } else {
    mode.take_final(s);
  }
  return mode.write(s);
}

}  // namespace echovane::testing
