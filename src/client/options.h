#pragma once
// What a client run takes from the command line beyond the settings both modes take: the
// command line fills this record and the run gets it whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/targets.h"
#include "common/stamp_source.h"
#include "common/time_value.h"

namespace echovane::client {

struct Options {
  Rate rate = Rate::per_second(32);              // per session, 0.01 ..= 10^9 Tracers per second
  TimeSpan timeout = TimeSpan::from_seconds(1);  // at least 1 ms; window = ⌈timeout × rate⌉ slots, at most 2^24
  bool no_probe = false;
  bool percentiles = false;               // round-trip and delay-variation histograms in every session
  bool histogram = false;                 // and the round-trip buckets in JSON records; implies percentiles
  std::optional<TimeSpan> probe_timeout;  // greater than zero: give up probing after it
  // Round-trip time stamps; unset when --timestamps was not given (user stamps, and no
  // "timestamps" in the start-up line or the records).
  std::optional<StampSource> timestamps;
  bool per_flow = false;  // flow records and the per-flow verdict
  // --trace-paths (implies per_flow): each session traces its own flow's path with hop probes
  // from its socket, up to `max_hops` routers; `trace_rate` hop probes per second at most for
  // the whole run, and each path traced again every `trace_interval` (at once when its flow is
  // flagged degraded).
  bool trace_paths = false;
  std::uint8_t max_hops = 30;                             // 1 ..= 255
  Rate trace_rate = Rate::per_second(10);                 // 0.01 ..= 10^9
  TimeSpan trace_interval = TimeSpan::from_seconds(300);  // greater than zero
  // Session Tracers (and the probe) as extended requests, and the reflector's report in the
  // records, unless the server turns out to answer plain Tracers only.
  bool extended = false;
  // --one-way (implies --extended): the records also carry the mean one-way delays, read from
  // the two hosts' real-time clocks.
  bool one_way = false;
  // --size (implies --extended): the session Tracers' length, zeros after byte 63; 64 ..= 1472
  // (1452 over IPv6, checked once the target's family is known).
  std::optional<std::uint16_t> size;
  // --dscp and --ecn: the DSCP (0 ..= 63) and ECT(0) the session sockets and the probe mark
  // their datagrams with; none and false leave the system's default.
  std::optional<std::uint8_t> dscp;
  bool ecn = false;
  // On a stop, stop sending and wait up to `timeout` for the replies still due, counting the
  // rest as lost, before the final record (--drain; --duration implies it).
  bool drain = false;
  bool summary = false;  // a closing block for a person on standard error after the final record
  // The family of the target's resolution to use: none = the first address, of either family.
  enum class Family { V4, V6 };
  std::optional<Family> family;
  // --source: the local IP address (validated text) the sessions and the probe bind to; none =
  // the wildcard address, the system choosing the source.
  std::optional<std::string> source;
  // Several TARGETs, or --targets FILE: a run of many targets, each probed and measured on its
  // own, whose records name their target. `targets` holds the command line's (in order, with
  // their base ports filled in), `targets_file` the file read at the start and again whenever
  // it changes. Both empty for the run of one target.
  std::vector<Target> targets;
  std::optional<std::string> targets_file;
  bool fleet() const noexcept { return !targets.empty() || targets_file.has_value(); }
};

}  // namespace echovane::client
