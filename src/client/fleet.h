#pragma once
// A client run of many targets (several TARGETs, or --targets FILE): every target is resolved,
// probed and measured on its own, all at once, with its own --num-sessions sessions and
// windows, and its own records, which name it. A target whose probe has not been answered yet
// prints nothing; one whose probe times out (or is still probing when --duration ends) is
// dropped with an ERROR line while the others go on. With --targets the file is read again
// when it changes: a removed target's sessions stop and its final record is printed, a new one
// is probed and started.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/report.h"
#include "client/run.h"
#include "report/pipeline.h"
#include "report/record.h"
#include "ringbuffer/histogram.h"
#include "runtime/runtime.h"

namespace echovane::client {

// The report of a run of many targets: one client report per target whose sessions run, each
// writing the records it would write alone, labelled with its target ("target", "source",
// "target_name" when the file names it) and with "target={} " at the front of its lines. One
// tick's records are every target's, in the order the targets started.
class FleetReport final : public report::Mode {
 public:
  struct Member {
    std::string target;               // "host:port", "[v6]:port": the "target" key and label
    std::string source;               // the local address its sessions send from: "source"
    std::optional<std::string> name;  // "target_name", from the targets file
    std::shared_ptr<ClientReport> report;
  };

  // A target whose sessions run: its first record is the next tick's.
  void add(std::shared_ptr<Member> member);
  // The target's sessions have been stopped and joined: its final records go out with the
  // next tick (or with the run's final records), after which it leaves the report.
  void finish(const Member* member);
  std::size_t size() const noexcept { return entries_.size(); }

  void take_interval(report::Snapshot& s) override;
  void take_final(report::Snapshot& s) override;
  report::Records write(const report::Snapshot& s) const override;
  // Each target's run histograms so far, with its text (the metrics endpoint's histogram per
  // target). Reuses one scratch record, taken at the first call.
  void each_run_distribution(
      const std::function<void(const std::string&, const ringbuffer::DistributionSums&)>& visit) const;

 private:
  struct Entry {
    std::shared_ptr<Member> member;
    report::Snapshot snapshot;  // its reading of the tick being written
    bool finished = false;      // its sessions have ended: its next reading is its final one
    bool final_taken = false;   // and has been taken: it leaves at the next reading
  };
  std::vector<Entry> entries_;
  mutable std::unique_ptr<ringbuffer::DistributionSums> scratch_;
};

// What one target's records carry in a run of many: the labels and the lines' "target={} ".
void label_target_records(report::Records& records, const FleetReport::Member& member);

// The run of many targets; returns the exit status as run_client does (1 when no target was
// ever measured, 0 after a stop while some target was).
asio::awaitable<int> run_fleet(runtime::Runtime& rt, ClientSettings settings);

}  // namespace echovane::client
