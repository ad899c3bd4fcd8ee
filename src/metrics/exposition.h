#pragma once
// One statistics snapshot in the Prometheus text exposition format (version 0.0.4). Pure: the
// endpoint serves the text this returns, and tests read it without a socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace echovane::metrics {

enum class Mode { Client, Server };

// One counter of a record, named by its JSON key ("sent", "packets_received").
struct CounterTotal {
  std::string_view key;  // the record's JSON key; must outlive the call
  std::uint64_t total;   // cumulative since the run started, as the JSON record has it
};

// The round-trip figures of a client record, in nanoseconds: the last interval's in an
// interval record, the run's in the final one; all 0 without samples.
struct RttFigures {
  std::uint64_t avg_ns = 0;
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;
};

// A round-trip histogram already folded onto the published bounds (rtt_bucket_bounds()):
// `cumulative[i]` samples are at most rtt_bucket_bounds()[i]; `count` includes the samples
// above the last bound.
struct RttHistogram {
  std::vector<std::uint64_t> cumulative;  // one entry per bound, non-decreasing
  std::uint64_t count = 0;                // every sample
  double sum_seconds = 0.0;               // sum of the samples
};

// What the statistics path hands to the endpoint for each record it produces.
struct Snapshot {
  Mode mode = Mode::Client;
  std::optional<std::string> tag;            // the "tag" label, only when a tag is set
  std::uint64_t uptime_ms = 0;               // the record's "uptime_ms"
  std::vector<CounterTotal> counters;        // every counter of the mode
  std::optional<RttFigures> rtt;             // client records
  std::optional<RttHistogram> rtt_histogram;  // client records, when the run keeps a histogram
};

// The upper bounds of echovane_client_rtt_seconds in seconds: powers of two from 2^-20 s
// (about 0.95 µs) to 2^4 s (16 s), ascending.
const std::vector<double>& rtt_bucket_bounds();

// "echovane_client_<key>_total" for every counter, "echovane_client_rtt_{avg,min,max}_seconds",
// "echovane_client_rtt_seconds" (a histogram), "echovane_uptime_seconds"; the server's
// counters as "echovane_server_<key>_total".
std::string exposition(const Snapshot& snapshot);

}  // namespace echovane::metrics
