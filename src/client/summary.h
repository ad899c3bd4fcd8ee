#pragma once
// The closing block for a person (--summary): a few lines on standard error after the final
// record, made from the final records alone, so that every figure in it can be found in the
// record above it. The layout is fixed (the README shows it):
//
//   --- echovane 127.0.0.1 [lab] ---
//   duration 10.02s
//   tracers 3209 sent, 3209 received, 65 lost (2.03% loss), 0 duplicated, 3 reordered
//   round trip min 41.20µs, avg 80.13µs, p50 75.01µs, p99 190.20µs, max 1.20ms
//   delay variation ipdv p50 2.10µs, ipdv p99 30.02µs, jitter 4.51µs
//   reflector lost 60 up (1.87%), 5 down (0.16%), turnaround avg 12.40µs, max 310.00µs
//   one way avg 40.10µs up, 39.80µs down
//   worst loss flow 3 40001->9002 12.50%, flow 1 40003->9000 1.20%
//   worst p50 flow 5 40004->9004 120.00µs, flow 2 ...
//
// "round trip" without a sample reads "round trip no replies"; the percentiles and the delay
// variation line appear only with --percentiles; the reflector line only with --extended (and an
// extended server), the one-way line only with --one-way; the two flow lines only with --per-flow (the
// second ranks by "avg" without percentiles; a flow with no loss is never among the worst by
// loss, and "none" says that no flow lost anything).
#include <memory>
#include <string>
#include <string_view>

#include "report/pipeline.h"
#include "report/record.h"

namespace echovane::client {

struct SummaryStyle {
  std::string_view target;  // the target as given, for the heading
  // ANSI bold heading and the loss in red (green without loss); only for a terminal.
  bool colour = false;
};

// The summary of a run from its final records (the client's own first, then its flow group),
// every line ending in "\n". Empty when there is no final client record.
std::string summary_text(const report::Records& final_records, const SummaryStyle& style);

// Whether the summary may colour its text: standard error is a terminal and NO_COLOR is unset
// or empty.
bool summary_colour() noexcept;

// A sink that keeps the final records for the summary in `out`, which the run holds and reads
// once the final record is out (the sink itself ends with the run's reporting); it renders
// nothing itself.
class FinalRecordsKeeper : public report::Sink {
 public:
  explicit FinalRecordsKeeper(std::shared_ptr<report::Records> out) : out_(std::move(out)) {}
  void publish(const report::Records& records) override;

 private:
  std::shared_ptr<report::Records> out_;
};

}  // namespace echovane::client
