#pragma once
// A mode's next snapshot (the next interval, or the run) taken and written at a fixed time and
// uptime, as the statistics task and the reporter do, and its records as the standard-output
// sink renders them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "report/pipeline.h"
#include "report/sinks.h"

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

// A record group as printed: its JSON records (without line end), and the text lines of the
// records that get one.
struct Rendered {
  std::vector<std::string> json;
  std::vector<std::string> text;
};

inline std::vector<Rendered> rendered(const report::Records& records) {
  std::vector<Rendered> out;
  for (const report::RecordGroup& group : records) {
    Rendered& g = out.emplace_back();
    for (const report::Record& r : group) {
      g.json.push_back(report::json_record(r));
      if (r.line != report::Line::None) g.text.push_back(report::text_line(r));
    }
  }
  return out;
}

inline std::vector<Rendered> take_and_render(report::Mode& mode, report::Event event, std::uint64_t uptime_ms = 1500) {
  return rendered(take_and_write(mode, event, uptime_ms));
}

}  // namespace echovane::testing
