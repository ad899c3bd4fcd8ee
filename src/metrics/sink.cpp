#include "metrics/sink.h"

namespace echovane::metrics {

Snapshot from_report(Mode mode, const report::Table& table, const std::optional<std::string>& tag,
                     const report::Snapshot& s) {
  Snapshot m;
  m.mode = mode;
  m.tag = tag;
  m.uptime_ms = s.uptime_ms;
  for (std::size_t i = 0; i < table.size() && i < s.totals.size(); ++i) {
    const report::Row& row = table[i];
    if (row.kind == report::Kind::Counter) {
      m.counters.push_back({row.key, s.totals[i]});
    } else if (row.format == report::Format::RoundTrip) {
      m.durations.push_back({row.key, s.totals[i]});
    }
  }
  return m;
}

void EndpointSink::snapshot(const report::Snapshot& s, const report::Records&) {
  endpoint_->publish(from_report(mode_, table_, tag_, s));
}

void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       const report::Table& table, const std::optional<std::string>& tag) {
  if (endpoint) setup.sinks.push_back(std::make_unique<EndpointSink>(endpoint, mode, table, tag));
}

}  // namespace echovane::metrics
