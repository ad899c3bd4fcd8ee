#pragma once
// The reporting pipeline both modes share. A mode gives it only what differs: how to take a
// snapshot of its counters and how to write one as records (usually from its table). The
// statistics task takes one snapshot per interval and hands it, with its records, to every
// sink in turn; the reporter (reporter.h) starts that task and finishes the run's reporting.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/output_format.h"
#include "post_actor/queue.h"
#include "report/record.h"

namespace echovane::report {

// Records written from one snapshot that are published together: the collector gets a group
// as one text, its JSON records joined by "\n".
struct RecordGroup {
  std::vector<std::string> json;  // JSON records, without line end
  std::vector<std::string> text;  // text lines, each ending in "\n" (there may be none)
};
// A snapshot's records, the mode's own record first; later groups (per-flow, per-port) follow.
using Records = std::vector<RecordGroup>;

class Mode {
 public:
  virtual ~Mode() = default;
  // Fills `s.totals` and `s.interval` with the figures of the interval since the previous
  // call (the first call: since the mode was made).
  virtual void take_interval(Snapshot& s) = 0;
  // Fills them with the run's figures, once the sessions have stopped.
  virtual void take_final(Snapshot& s) = 0;
  virtual Records write(const Snapshot& s) const = 0;
};

// A mode whose records are its table's JSON record and text line.
class TableMode : public Mode {
 public:
  TableMode(Table table, std::optional<std::string> tag, Labels labels = {})
      : table_(std::move(table)), tag_(std::move(tag)), labels_(std::move(labels)) {}
  Records write(const Snapshot& s) const override;
  const Table& table() const noexcept { return table_; }
  const std::optional<std::string>& tag() const noexcept { return tag_; }
  const Labels& labels() const noexcept { return labels_; }

 private:
  Table table_;
  std::optional<std::string> tag_;
  Labels labels_;  // in every JSON record
};

// Where snapshots go. Every sink sees every interval snapshot and the final one, in the
// order of the list.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void snapshot(const Snapshot& s, const Records& records) = 0;
  // The collector's copy of the final records, forwarded by the statistics task.
  virtual void forwarded(std::vector<std::string>& texts) { (void)texts; }
  // The statistics task has ended.
  virtual void close() {}
};

// JSON records or text lines on standard output, one write each.
class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(OutputFormat output) : output_(output) {}
  void snapshot(const Snapshot& s, const Records& records) override;

 private:
  OutputFormat output_;
};

// Interval records offered to the post queue (a full queue drops them with one line per
// group); the final records arrive through forwarded(), rendered afresh for the collector.
class CollectorSink final : public Sink {
 public:
  explicit CollectorSink(post_actor::PostQueueSender sender) : sender_(std::move(sender)) {}
  void snapshot(const Snapshot& s, const Records& records) override;
  void forwarded(std::vector<std::string>& texts) override;
  // Releasing the sender lets the post actor see the end of its queue.
  void close() override { sender_.reset(); }

 private:
  std::optional<post_actor::PostQueueSender> sender_;
};

// The group's JSON records as the one text the collector receives.
std::vector<std::string> collector_texts(const Records& records);

// What the statistics task and the reporter share, both on the main context.
struct Pipeline {
  std::shared_ptr<Mode> mode;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::chrono::steady_clock::time_point start;  // the run's start; uptimes count from it

  // An empty snapshot of `event` stamped with the current time.
  Snapshot stamped(Event event) const;
  // Hands `s` and its records to every sink.
  void publish(const Snapshot& s) const;
};

}  // namespace echovane::report
