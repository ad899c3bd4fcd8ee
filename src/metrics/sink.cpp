/*
 * Converts the reporting pipeline's records into a metrics snapshot and publishes it to the
 * endpoint. On each publish the records are sorted into the run's own figures and labelled series,
 * then the run's or the targets' histograms are read through the callbacks and reduced to
 * Prometheus buckets, and the finished snapshot is handed over last.
 */
#include "metrics/sink.h"

#include <string>
#include <string_view>
#include <variant>

namespace echovane::metrics {

namespace {

// A record's served rows: counters as totals, round-trip gauges as durations, other gauges as
// they are.
template <typename Counters, typename Durations, typename Gauges>
void add_served(const report::Record& r, Counters& counters, Durations& durations, Gauges& gauges) {
  const report::Table& table = r.kind->table;
  // Rows and totals are matched by index, so their order must agree; a row without a total is left
  // out.
  for (std::size_t i = 0; i < table.size() && i < r.totals.size(); ++i) {
    const report::Row& row = table[i];
    if (!row.served) continue;
    const std::string_view name = row.metric_name.empty() ? row.key : row.metric_name;
    if (row.kind == report::Kind::Counter) {
      // The key is a view, so the text behind the row must outlive the rendering of the snapshot.
      counters.push_back({name, r.totals[i]});
    } else if (row.format == report::Format::RoundTrip) {
      durations.push_back({name, r.totals[i], row.is_signed});
    } else {
      gauges.push_back({name, r.totals[i]});
    }
  }
}

void add_metric_labels(const report::Record& r, Series& series) {
  for (const report::Label& label : r.labels) {
    if (!label.metric) continue;
    // A label value is either an integer, written in decimal, or a string; std::get would throw on
    // another alternative.
    if (const auto* n = std::get_if<std::uint64_t>(&label.value)) {
      series.labels.emplace_back(label.key, std::to_string(*n));
    } else {
      series.labels.emplace_back(label.key, std::get<std::string>(label.value));
    }
  }
}

}  // namespace

Snapshot from_records(Mode mode, const report::Records& records) {
  Snapshot m;
  m.mode = mode;
  for (const report::RecordGroup& group : records) {
    for (const report::Record& r : group) {
      Series series;
      series.scope = r.kind->metric_scope;
      add_metric_labels(r, series);
      if (r.kind->metric_scope.empty()) {
        // With one record per target these are assigned again each time, so the last record's tag
        // and uptime stand.
        m.tag = r.tag;
        m.uptime_ms = r.uptime_ms;
        // A mode's own record with metric labels is one of several (one per target of a run
        // of many): its figures are a labelled series of the mode's own names.
        if (series.labels.empty()) {
          add_served(r, m.counters, m.durations, m.gauges);
        } else {
          add_served(r, series.counters, series.durations, series.gauges);
          m.labelled.push_back(std::move(series));
        }
        continue;
      }
      add_served(r, series.counters, series.durations, series.gauges);
      m.series.push_back(std::move(series));
    }
  }
  return m;
}

RttHistogram prometheus_histogram(const ringbuffer::Histogram& rtt) {
  using ringbuffer::hist_upper_ns;
  constexpr std::size_t step = kRttBucketStep;
  // The lower end rounds down to a multiple of the step and the upper end rounds up, so the range
  // covers both limits: an index from 348 to 351 gives 348, and one from 1161 to 1164 gives 1164.
  const std::size_t first = ringbuffer::hist_bucket(kRttBucketsFrom) / step * step;
  const std::size_t last = (ringbuffer::hist_bucket(kRttBucketsTo) + step - 1) / step * step;
  RttHistogram h;
  h.buckets.reserve((last - first) / step + 1);
  // One pass: the cumulative count at an edge is every sample up to its bucket, zeros included.
  std::uint64_t cumulative = rtt.zero;
  for (std::size_t i = 0; i <= last; ++i) {
    // Buckets below the first edge are added too, so the first bound already includes the faster
    // samples.
    cumulative += rtt.counts[i];
    if (i >= first && i % step == 0) {
      h.buckets.push_back({static_cast<double>(hist_upper_ns(i)) / 1e9, cumulative});
    }
  }
  // Samples above the last edge are in no listed bucket; they show in this total, which is also
  // written as the +Inf bucket.
  h.count = rtt.total();
  for (std::size_t i = 0; i < rtt.counts.size(); ++i) {
    h.sum_seconds +=
        static_cast<double>(rtt.counts[i]) * static_cast<double>(ringbuffer::hist_representative_ns(i)) / 1e9;
  }
  return h;
}

void EndpointSink::publish(const report::Records& records) {
  Snapshot m = from_records(mode_, records);
  if (histogram_) {
    if (!sums_) sums_ = std::make_unique<ringbuffer::DistributionSums>();
    histogram_(*sums_);
    m.rtt_histogram = prometheus_histogram(sums_->rtt);
  }
  if (target_histograms_) {
    // The lambda borrows the local snapshot, so the visits must be over when this call returns.
    target_histograms_([&m](const std::string& target, const ringbuffer::DistributionSums& sums) {
      m.rtt_histograms.push_back({{{"target", target}}, prometheus_histogram(sums.rtt)});
    });
  }
  endpoint_->publish(m);
}

void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       RunHistogram histogram, TargetHistograms targets) {
  // Without an endpoint the setup stays as it was. The sink goes to the back of the list, so the
  // order of the calls that add sinks decides which one publishes first.
  if (endpoint) {
    setup.sinks.push_back(std::make_unique<EndpointSink>(endpoint, mode, std::move(histogram), std::move(targets)));
  }
}

}  // namespace echovane::metrics
