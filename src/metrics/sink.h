#pragma once
// The metrics endpoint as a sink of the reporting pipeline. Placed before standard output in
// the list of sinks, it publishes every snapshot, the final one included, before its line is
// printed.
#include <functional>
#include <memory>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "report/pipeline.h"
#include "report/reporter.h"
#include "ringbuffer/histogram.h"

namespace echovane::metrics {

// The metrics view of a tick's records, read from their kinds' served rows and metric labels:
// the mode's own record (empty metric scope) gives the run's counters, round-trip figures
// (nanoseconds, served as seconds) and other gauges, its tag and uptime; every other record
// gives one series of its kind's scope, labelled with its metric labels, with every served
// counter (a counter a record leaves out until it counts one is served at 0, so that rate()
// has a series from the start), gauge and round-trip figure.
Snapshot from_records(Mode mode, const report::Records& records);

// A run's round-trip histogram as Prometheus buckets: the edges floor(γ^i) ns of every fourth
// bucket (i divisible by 4, γ^4 ≈ 1.082 apart), from the last at or below 1 µs (i = 348,
// 983 ns) to the first at or above 10 s (i = 1164, 10.25 s), each count exact. Buckets 8% wide
// keep histogram_quantile's linear interpolation within a bucket to a few per cent of the
// client's own percentiles; 205 bounds keep a scrape small. The sum is worked out from the
// buckets' representative values (within 1%): the histogram keeps no sum.
inline constexpr std::size_t kRttBucketStep = 4;
inline constexpr std::uint64_t kRttBucketsFrom = 1'000;         // ns
inline constexpr std::uint64_t kRttBucketsTo = 10'000'000'000;  // ns
RttHistogram prometheus_histogram(const ringbuffer::Histogram& rtt);

// Reads the run's round-trip histogram so far, when the run keeps one.
using RunHistogram = std::function<void(ringbuffer::DistributionSums&)>;
// In a run of many targets: hands each target's text and its run histograms so far to the
// function it is given, one target after the other.
using TargetVisit = std::function<void(const std::string&, const ringbuffer::DistributionSums&)>;
using TargetHistograms = std::function<void(const TargetVisit&)>;

class EndpointSink final : public report::Sink {
 public:
  EndpointSink(std::shared_ptr<Endpoint> endpoint, Mode mode, RunHistogram histogram, TargetHistograms targets = {})
      : endpoint_(std::move(endpoint)),
        mode_(mode),
        histogram_(std::move(histogram)),
        target_histograms_(std::move(targets)) {}
  void publish(const report::Records& records) override;

 private:
  std::shared_ptr<Endpoint> endpoint_;
  Mode mode_;
  RunHistogram histogram_;                              // empty: no histogram
  TargetHistograms target_histograms_;                  // empty: no histograms per target
  std::unique_ptr<ringbuffer::DistributionSums> sums_;  // reused, it is large
};

// Adds the endpoint's sink to a run's report when the run serves metrics (`endpoint` set).
void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       RunHistogram histogram = {}, TargetHistograms targets = {});

}  // namespace echovane::metrics
