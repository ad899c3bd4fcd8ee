#pragma once
// The reporting pipeline both modes share. A mode gives it only what differs: how to take a
// snapshot of its counters and how to write one as records (values of its record kinds). The
// statistics task takes one snapshot per interval and hands its records to every sink in turn;
// the reporter (reporter.h) starts that task and finishes the run's reporting, the final
// records taking the same way to every sink.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/record.h"

namespace echovane::report {

class Mode {
 public:
  virtual ~Mode() = default;
  // Fills `s.totals` and `s.interval` with the figures of the interval since the previous
  // call (the first call: since the mode was made).
  virtual void take_interval(Snapshot& s) = 0;
  // Fills them with the run's figures, once the sessions have stopped.
  virtual void take_final(Snapshot& s) = 0;
  // The snapshot's records; their kinds are the mode's and live as long as it does.
  virtual Records write(const Snapshot& s) const = 0;
};

// A record of `kind` stamped as `s` is, with no values yet.
Record record_of(const RecordKind& kind, const Snapshot& s);

// A mode whose own record is its table's, with the run's tag and labels; it gets the mode's
// text line, headed by the tag in brackets.
class TableMode : public Mode {
 public:
  TableMode(Table table, std::optional<std::string> tag, Labels labels = {})
      : own_{"stat", "final", std::move(table), ""}, tag_(std::move(tag)), labels_(std::move(labels)) {}
  Records write(const Snapshot& s) const override;
  const Table& table() const noexcept { return own_.table; }
  const std::optional<std::string>& tag() const noexcept { return tag_; }
  const Labels& labels() const noexcept { return labels_; }

 private:
  RecordKind own_;
  std::optional<std::string> tag_;
  Labels labels_;  // in every record
};

// Where records go. Every sink sees every tick's records and the final ones, in the order of
// the list; each renders what it needs (report/sinks.h, metrics/sink.h).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void publish(const Records& records) = 0;
  // The statistics task has ended.
  virtual void close() {}
};

// What the statistics task and the reporter share, both on the main context.
struct Pipeline {
  std::shared_ptr<Mode> mode;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::chrono::steady_clock::time_point start;  // the run's start; uptimes count from it

  // An empty snapshot of `event` stamped with the current time.
  Snapshot stamped(Event event) const;
  // Hands the records of `s` to every sink.
  void publish(const Snapshot& s) const;
};

}  // namespace echovane::report
