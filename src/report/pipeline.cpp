/*
 * A snapshot is stamped with its times, filled in by the mode, then written as records once, and
 * that one set goes to each sink by const reference.
 */
#include "report/pipeline.h"

namespace echovane::report {

Record record_of(const RecordKind& kind, const Snapshot& s) {
  Record r;
  r.kind = &kind;
  r.event = s.event;
  r.wall = s.wall;
  r.uptime_ms = s.uptime_ms;
  return r;
}

Records TableMode::write(const Snapshot& s) const {
  Record r = record_of(own_, s);
  r.totals = s.totals;
  r.interval = s.interval;
  r.json_only = s.json_only;
  r.tag = tag_;
  r.labels = labels_;
  r.line = s.event == Event::Stat ? Line::Interval : Line::Final;
  if (tag_) r.head = "[" + *tag_ + "]";
  Records records(1);
  records.front().push_back(std::move(r));
  return records;
}

Snapshot Pipeline::stamped(Event event) const {
  Snapshot s;
  s.event = event;
  s.wall = std::chrono::system_clock::now();
  // Uptime comes from the steady clock, so a change of the system clock moves `wall` but not this.
  s.uptime_ms = uptime_ms(start, std::chrono::steady_clock::now());
  return s;
}

void Pipeline::publish(const Snapshot& s) const {
  const Records records = mode->write(s);
  for (const auto& sink : sinks) sink->publish(records);
}

}  // namespace echovane::report
