#pragma once
// The metrics endpoint as a sink of the reporting pipeline. Placed before standard output in
// the list of sinks, it publishes every snapshot, the final one included, before its line is
// printed.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "report/pipeline.h"
#include "report/reporter.h"
#include "ringbuffer/histogram.h"

namespace echovane::metrics {

// The metrics view of a snapshot: each counter row with its running total, each round-trip
// row (nanoseconds) as a duration.
Snapshot from_report(Mode mode, const report::Table& table, const std::optional<std::string>& tag,
                     const report::Snapshot& s);

// The flow or port series of a snapshot's later record groups ("flow"/"flow_final" records:
// scope "flow", labels session and port, and the gauge "degraded"; "port"/"port_final": scope
// "port", label port), with the table's counters.
std::vector<Series> series_of(const report::Table& table, const report::Records& records);

// A run's round-trip histogram as Prometheus buckets: bounds at the histogram's bucket edges
// nearest to the powers of two from 2^-20 s (about 1 µs) to 2^4 s, each count exact. The sum is
// worked out from the buckets' representative values (within 1%): the histogram keeps no sum.
RttHistogram prometheus_histogram(const ringbuffer::Histogram& rtt);

// Reads the run's round-trip histogram so far, when the run keeps one.
using RunHistogram = std::function<void(ringbuffer::DistributionSums&)>;

class EndpointSink final : public report::Sink {
 public:
  EndpointSink(std::shared_ptr<Endpoint> endpoint, Mode mode, report::Table table, std::optional<std::string> tag,
               RunHistogram histogram)
      : endpoint_(std::move(endpoint)), mode_(mode), table_(std::move(table)), tag_(std::move(tag)),
        histogram_(std::move(histogram)) {}
  void snapshot(const report::Snapshot& s, const report::Records& records) override;

 private:
  std::shared_ptr<Endpoint> endpoint_;
  Mode mode_;
  report::Table table_;
  std::optional<std::string> tag_;
  RunHistogram histogram_;  // empty: no histogram
  std::unique_ptr<ringbuffer::DistributionSums> sums_;  // reused, it is large
};

// Adds the endpoint's sink to a run's report when the run serves metrics (`endpoint` set).
void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       const report::Table& table, const std::optional<std::string>& tag, RunHistogram histogram = {});

}  // namespace echovane::metrics
