#include "metrics/sink.h"

#include <rapidjson/document.h>

#include <array>
#include <cmath>
#include <span>
#include <string_view>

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

std::vector<Series> series_of(const report::Table& table, const report::Records& records) {
  std::vector<Series> out;
  for (std::size_t g = 1; g < records.size(); ++g) {
    for (const std::string& json : records[g].json) {
      rapidjson::Document d;
      d.Parse(json.data(), json.size());
      if (d.HasParseError() || !d.IsObject() || !d.HasMember("event") || !d["event"].IsString()) continue;
      const std::string_view event = d["event"].GetString();
      const bool flow = event == "flow" || event == "flow_final";
      if (!flow && event != "port" && event != "port_final") continue;
      Series series;
      series.scope = flow ? "flow" : "port";
      // The local port is left out: it is ephemeral, and a label that changes with every run
      // would start new series at every restart. The records keep it.
      static constexpr std::array<const char*, 2> kFlowLabels{"session", "port"};
      static constexpr std::array<const char*, 1> kPortLabels{"port"};
      const std::span<const char* const> labels = flow ? std::span<const char* const>(kFlowLabels)
                                                       : std::span<const char* const>(kPortLabels);
      for (const char* label : labels) {
        if (d.HasMember(label) && d[label].IsUint64()) {
          series.labels.emplace_back(label, std::to_string(d[label].GetUint64()));
        }
      }
      for (const report::Row& row : table) {
        if (row.kind != report::Kind::Counter) continue;
        // A counter of a rare event is left out of a record until it counts one; its series is
        // served from the start, as the run's total is, so that rate() has a series to work on.
        const auto it = d.FindMember(rapidjson::StringRef(row.key.data(), row.key.size()));
        const bool counted = it != d.MemberEnd() && it->value.IsUint64();
        series.counters.push_back({row.key, counted ? it->value.GetUint64() : 0});
      }
      // The per-flow verdict's flag, as the flow record carries it.
      if (flow && d.HasMember("degraded") && d["degraded"].IsUint64()) {
        series.gauges.push_back({"degraded", d["degraded"].GetUint64()});
      }
      out.push_back(std::move(series));
    }
  }
  return out;
}

RttHistogram prometheus_histogram(const ringbuffer::Histogram& rtt) {
  using ringbuffer::hist_upper_ns;
  constexpr int kFirstPower = -20;
  constexpr int kLastPower = 4;
  RttHistogram h;
  for (int e = kFirstPower; e <= kLastPower; ++e) {
    const double target_ns = std::ldexp(1e9, e);
    std::size_t i = ringbuffer::hist_bucket(static_cast<std::uint64_t>(target_ns));
    // The edge nearest to the power of two, on a logarithmic scale.
    if (i > 0 && target_ns / static_cast<double>(hist_upper_ns(i - 1)) <
                     static_cast<double>(hist_upper_ns(i)) / target_ns) {
      --i;
    }
    h.buckets.push_back({static_cast<double>(hist_upper_ns(i)) / 1e9, rtt.count_at_most(hist_upper_ns(i))});
  }
  h.count = rtt.total();
  for (std::size_t i = 0; i < rtt.counts.size(); ++i) {
    h.sum_seconds += static_cast<double>(rtt.counts[i]) * static_cast<double>(ringbuffer::hist_representative_ns(i)) / 1e9;
  }
  return h;
}

void EndpointSink::snapshot(const report::Snapshot& s, const report::Records& records) {
  Snapshot m = from_report(mode_, table_, tag_, s);
  m.series = series_of(table_, records);
  if (histogram_) {
    if (!sums_) sums_ = std::make_unique<ringbuffer::DistributionSums>();
    histogram_(*sums_);
    m.rtt_histogram = prometheus_histogram(sums_->rtt);
  }
  endpoint_->publish(m);
}

void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       const report::Table& table, const std::optional<std::string>& tag, RunHistogram histogram) {
  if (endpoint) setup.sinks.push_back(std::make_unique<EndpointSink>(endpoint, mode, table, tag, std::move(histogram)));
}

}  // namespace echovane::metrics
