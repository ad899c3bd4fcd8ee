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
#include <cstdint>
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

// The summary of a run of many targets: one block per target, written as its final records
// are published (a target removed from the targets file has them at an ordinary tick, and its
// records' kinds go with it), then one line for all the targets:
//
//   all 3 targets: tracers 9627 sent, 9560 received, 67 lost (0.70% loss), 0 duplicated,
//   4 reordered; round trip min 15.14µs, max 2.24ms   (one line)
//
// Each block is headed by its records' "target" (and "target_name" in parentheses).
class TargetSummaries {
 public:
  explicit TargetSummaries(bool colour) : colour_(colour) {}
  // Writes the block of every target whose final records are among `records`.
  void add(const report::Records& records);
  // The blocks, then the line for all; empty when no target had a final record.
  std::string text() const;

 private:
  bool colour_ = false;
  std::string blocks_;
  std::uint64_t targets_ = 0;
  std::uint64_t sent_ = 0, received_ = 0, lost_ = 0, duplicated_ = 0, reordered_ = 0;
  std::uint64_t rtt_min_ = 0, rtt_max_ = 0;  // the smallest minimum and largest maximum, 0: none
};

// Hands every tick's records to the run's TargetSummaries.
class TargetSummaryKeeper : public report::Sink {
 public:
  explicit TargetSummaryKeeper(std::shared_ptr<TargetSummaries> out) : out_(std::move(out)) {}
  void publish(const report::Records& records) override { out_->add(records); }

 private:
  std::shared_ptr<TargetSummaries> out_;
};

}  // namespace echovane::client
