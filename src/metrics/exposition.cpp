/*
 * Turns one snapshot into Prometheus metric families and has the library's serializer print them:
 * counters first, then durations, the optional histogram and the uptime. Samples are built on
 * labelled(), so the tag reaches run totals and series alike. A series sample has to sit in the
 * same family as the run's total, which is why the series are searched again for each counter
 * instead of being written out on their own.
 */
#include "metrics/exposition.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "common/utf8.h"

namespace echovane::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr double kNanosPerSecond = 1e9;

ClientMetric labelled(const Snapshot& s) {
  ClientMetric m;
  // A tag is checked only when a collector is configured; a label value must be UTF-8.
  if (s.tag) m.label.push_back({"tag", repair_utf8(*s.tag)});
  return m;
}

MetricFamily gauge(const Snapshot& s, std::string name, std::string help, double value) {
  ClientMetric m = labelled(s);
  m.gauge.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {std::move(m)}};
}

// The incoming buckets are already cumulative, so their counts are copied, not summed.
MetricFamily histogram(const Snapshot& s, const RttHistogram& h) {
  ClientMetric m = labelled(s);
  for (const RttBucket& b : h.buckets) m.histogram.bucket.push_back({b.cumulative_count, b.upper_bound_seconds});
  // Samples above the last finite bound appear only here; this bucket must equal sample_count.
  m.histogram.bucket.push_back({h.count, std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = h.count;
  m.histogram.sample_sum = h.sum_seconds;
  return MetricFamily{"echovane_client_rtt_seconds", "Round-trip times of the Tracers answered since the run started",
                      MetricType::Histogram, {std::move(m)}};
}

}  // namespace

std::string exposition(const Snapshot& s) {
  const std::string_view mode = s.mode == Mode::Client ? "client" : "server";
  std::vector<MetricFamily> families;
  for (const auto& c : s.counters) {
    ClientMetric m = labelled(s);
    // A double holds every count up to 2^53 exactly, which is what Prometheus stores anyway.
    m.counter.value = static_cast<double>(c.total);
    MetricFamily family{fmt::format("echovane_{}_{}_total", mode, c.key),
                        fmt::format("The {} records' \"{}\", cumulative since the run started", mode, c.key),
                        MetricType::Counter,
                        {std::move(m)}};
    for (const Series& series : s.series) {
      for (const CounterTotal& own : series.counters) {
        // A series without this counter adds no sample, rather than a zero.
        if (own.key != c.key) continue;
        ClientMetric fm = labelled(s);
        // These values are not repaired as the tag is, so the caller must supply valid UTF-8.
        for (const auto& [name, value] : series.labels) fm.label.push_back({name, value});
        fm.counter.value = static_cast<double>(own.total);
        family.metric.push_back(std::move(fm));
      }
    }
    families.push_back(std::move(family));
  }
  for (const auto& d : s.durations) {
    // "rtt_avg_ns" gives the stem "rtt_avg", and 1500000 ns is published as 0.0015 under a name
    // ending in "_seconds". A key without the suffix is used whole.
    const std::string_view stem = d.key.ends_with("_ns") ? d.key.substr(0, d.key.size() - 3) : d.key;
    families.push_back(gauge(s, fmt::format("echovane_{}_{}_seconds", mode, stem),
                             fmt::format("The {} records' \"{}\", in seconds", mode, d.key),
                             static_cast<double>(d.ns) / kNanosPerSecond));
  }
  if (s.rtt_histogram) families.push_back(histogram(s, *s.rtt_histogram));
  families.push_back(gauge(s, "echovane_uptime_seconds", "Time from the run's start to the published record",
                           static_cast<double>(s.uptime_ms) / 1000.0));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace echovane::metrics
