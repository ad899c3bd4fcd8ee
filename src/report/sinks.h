#pragma once
// The sinks that print or post records, and the renderings they use: a record as JSON (standard
// output with --output json, the collector) and as its text line (standard output otherwise).
// Both are written from the record alone (its kind's table, its values and labels), so a new
// kind of record needs nothing here.
#include <optional>
#include <string>
#include <vector>

#include "common/output_format.h"
#include "post_actor/queue.h"
#include "report/pipeline.h"
#include "report/record.h"

namespace echovane::report {

// The JSON record: the present rows' totals, the JSON-only values, the labels, "event", the
// optional "tag" (repaired to UTF-8), "timestamp" and "uptime_ms", keys in ascending byte order
// whatever the table's order.
std::string json_record(const Record& r);

// The record's text line with its "\n", or "" for Line::None.
std::string text_line(const Record& r);

// The pieces of those lines alone: "a=1 b=2 (c=3)" (interval), " a=1 b=2 c=3" (final).
std::string interval_pieces(const Record& r);
std::string final_pieces(const Record& r);

// The group's JSON records as the one text the collector receives (none for an empty group).
std::vector<std::string> collector_texts(const Records& records);

// JSON records or text lines on standard output, one write each.
class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(OutputFormat output) : output_(output) {}
  void publish(const Records& records) override;

 private:
  OutputFormat output_;
};

// Every record group offered to the post queue as one text: an interval's groups as snapshots
// (a full queue drops one with one line per group), the final ones without a line, as a full
// queue has always dropped the run's last records.
class CollectorSink final : public Sink {
 public:
  explicit CollectorSink(post_actor::PostQueueSender sender) : sender_(std::move(sender)) {}
  void publish(const Records& records) override;
  // Releasing the sender lets the post actor see the end of its queue.
  void close() override { sender_.reset(); }

 private:
  std::optional<post_actor::PostQueueSender> sender_;
};

}  // namespace echovane::report
