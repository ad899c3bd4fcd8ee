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

// A duration figure of a record, named by its JSON key ending in "_ns" ("rtt_avg_ns"): the
// last interval's in an interval record, the run's in the final one.
struct DurationGauge {
  std::string_view key;    // the record's JSON key; must outlive the call
  std::uint64_t ns;        // the figure, nanoseconds
  bool is_signed = false;  // `ns` holds an int64_t (a figure that may be below zero)
};

// The run's round-trip histogram as Prometheus cumulative buckets. Each bound must be an
// upper edge of a bucket of the histogram the counts come from, so that every count is exact:
// with the logarithmic histogram (growth 1.02) these are the edges of every fourth bucket from
// about 1 µs to 10 s (see prometheus_histogram).
struct RttBucket {
  double upper_bound_seconds = 0.0;    // the bucket's "le"
  std::uint64_t cumulative_count = 0;  // samples of at most that many seconds
};
struct RttHistogram {
  std::vector<RttBucket> buckets;  // ascending bounds, non-decreasing counts; "+Inf" is added
  std::uint64_t count = 0;         // every sample since the run started
  double sum_seconds = 0.0;        // their sum
};

// A figure that is a state, not a count ("degraded": 0 or 1).
struct SeriesGauge {
  std::string_view key;  // the record's JSON key; must outlive the call
  std::uint64_t value;   // as the record has it
};

// One record of a kind beside the mode's own: one flow's (--per-flow) or one port's
// (--per-port) share of the counters, or any other kind's figures. Its metrics have names of
// their own ("echovane_client_flow_sent_total", not the run's "echovane_client_sent_total"),
// so that a sum over one name never counts a datagram twice.
struct Series {
  std::string_view scope;                                   // "flow", "port"; must outlive the call
  std::vector<std::pair<std::string, std::string>> labels;  // ("session", "3"), ("port", "9000")
  std::vector<CounterTotal> counters;                       // cumulative for that flow or port
  std::vector<SeriesGauge> gauges;                          // its states, as last recorded
  std::vector<DurationGauge> durations;                     // its durations, as last recorded
};

// One target's round-trip histogram in a run of many targets, with its labels ("target").
struct LabelledHistogram {
  std::vector<std::pair<std::string, std::string>> labels;
  RttHistogram histogram;
};

// What the statistics path hands to the endpoint for each record it produces.
struct Snapshot {
  Mode mode = Mode::Client;
  std::optional<std::string> tag;             // the "tag" label, only when a tag is set
  std::uint64_t uptime_ms = 0;                // the record's "uptime_ms"
  std::vector<CounterTotal> counters;         // every counter of the mode
  std::vector<DurationGauge> durations;       // the client's round-trip figures
  std::vector<SeriesGauge> gauges;            // the mode's other gauges (none so far)
  std::optional<RttHistogram> rtt_histogram;  // client records, when the run keeps a histogram
  std::vector<Series> series;                 // per-flow or per-port figures, when asked for
  // In a run of many targets: each target's own figures as a series of the empty scope,
  // labelled with its target, in place of `counters`, `durations` and `gauges` (which are
  // then empty), and its histogram in place of `rtt_histogram`.
  std::vector<Series> labelled;
  std::vector<LabelledHistogram> rtt_histograms;
};

// "echovane_<mode>_<key>_total" for every counter, "echovane_<mode>_<key without _ns>_seconds"
// for every duration ("echovane_client_rtt_avg_seconds"), "echovane_client_rtt_seconds" (a
// histogram), "echovane_<mode>_<key>" for any other gauge, and "echovane_uptime_seconds",
// where <mode> is "client" or "server". A series' counters are
// "echovane_<mode>_<scope>_<key>_total", its gauges "echovane_<mode>_<scope>_<key>" and its
// durations "echovane_<mode>_<scope>_<key without _ns>_seconds", one sample per series with
// its labels. Labelled series of the mode's own figures have the names of the unlabelled
// ones, one sample per series. Counts are written
// as integers, every other number (bucket bounds too) in the shortest form that reads back as
// the same double ("0.000967652", "16").
std::string exposition(const Snapshot& snapshot);

}  // namespace echovane::metrics
