#pragma once
// What a client run takes from the command line beyond the settings both modes take: the
// command line fills this record and the run gets it whole.
#include <cstdint>
#include <optional>

#include "common/stamp_source.h"

namespace echovane::client {

struct Options {
  std::uint64_t rate = 32;    // Tracers per second per session, 1 ..= 10^9
  std::uint64_t timeout = 1;  // seconds; window = timeout × rate slots, at most 2^24
  bool no_probe = false;
  bool percentiles = false;  // round-trip and delay-variation histograms in every session
  bool histogram = false;    // and the round-trip buckets in JSON records; implies percentiles
  std::optional<std::uint64_t> probe_timeout;  // seconds, at least 1: give up probing after it
  // Round-trip time stamps; unset when --timestamps was not given (user stamps, and no
  // "timestamps" in the start-up line or the records).
  std::optional<StampSource> timestamps;
  bool per_flow = false;  // flow records and the per-flow verdict
};

}  // namespace echovane::client
