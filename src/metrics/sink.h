#pragma once
// The metrics endpoint as a sink of the reporting pipeline. Placed before standard output in
// the list of sinks, it publishes every snapshot, the final one included, before its line is
// printed.
#include <memory>
#include <optional>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "report/pipeline.h"
#include "report/reporter.h"

namespace echovane::metrics {

// The metrics view of a snapshot: each counter row with its running total, each round-trip
// row (nanoseconds) as a duration. A run that keeps a round-trip histogram fills the result's
// `rtt_histogram` from the run's histogram (cumulative since the start), with bounds at that
// histogram's bucket edges nearest to 2^-20 ... 2^4 seconds.
Snapshot from_report(Mode mode, const report::Table& table, const std::optional<std::string>& tag,
                     const report::Snapshot& s);

class EndpointSink final : public report::Sink {
 public:
  EndpointSink(std::shared_ptr<Endpoint> endpoint, Mode mode, report::Table table, std::optional<std::string> tag)
      : endpoint_(std::move(endpoint)), mode_(mode), table_(std::move(table)), tag_(std::move(tag)) {}
  void snapshot(const report::Snapshot& s, const report::Records& records) override;

 private:
  std::shared_ptr<Endpoint> endpoint_;
  Mode mode_;
  report::Table table_;
  std::optional<std::string> tag_;
};

// Adds the endpoint's sink to a run's report when the run serves metrics (`endpoint` set).
void add_endpoint_sink(report::ReportSetup& setup, const std::shared_ptr<Endpoint>& endpoint, Mode mode,
                       const report::Table& table, const std::optional<std::string>& tag);

}  // namespace echovane::metrics
