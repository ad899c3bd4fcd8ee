#pragma once
// Records as values. Each mode names its figures once, in a table of rows; a record is one
// reading of such a table (with its kind, its labels and the text line it gets), and the sinks
// render it: standard output as a JSON record or a text line, the collector as JSON, the
// metrics endpoint as samples. A new figure is one new row, and a new kind of record reaches
// every sink without any sink knowing it (the renderings are the sinks', report/sinks.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time_text.h"

namespace echovane::report {

enum class Event { Stat, Final };

// How a row's figure relates to time.
enum class Kind {
  Counter,  // summed over sessions; JSON shows the running total, interval lines the increase
  Gauge,    // worked out by the mode for the interval (the run in a final snapshot), shown as is
};

// How a figure is written in text lines.
enum class Format {
  Count,      // plain decimal
  RoundTrip,  // nanoseconds as round-trip text ("0", "12.50µs", ...)
};

// Where a figure appears in interval text lines. Final lines show every row (see Presence).
enum class Show {
  Always,
  NonZero,               // only when not 0 in the interval
  NonZeroInParentheses,  // only when not 0, in the one " (...)" group at the end of the line
  Never,                 // in no text line, interval or final (a state such as "degraded")
};

// Whether a row is written while its running total is 0.
enum class Presence {
  Always,
  // Absent from JSON records, final lines and interval lines until its total is not 0: a
  // counter of a rare event, which runs that never see it do not mention.
  OnceCounted,
};

struct Row {
  std::string_view key;   // JSON key
  std::string_view name;  // name in text lines ("name=value")
  Kind kind = Kind::Counter;
  Format format = Format::Count;
  Show interval = Show::Always;
  int interval_place = 0;  // order of the piece in interval lines (ascending)
  int final_place = 0;     // order of the piece in final lines (ascending)
  Presence presence = Presence::Always;
  // Whether the metrics endpoint serves the figure: a counter as "..._total", a round-trip
  // gauge in seconds ("..._seconds"), any other gauge as it is.
  bool served = true;
  // A gauge that may be below zero (a one-way delay between two hosts' clocks): its value is
  // an int64_t held in the record's uint64_t (two's complement), written as a signed integer
  // in JSON, with a minus sign in text and as negative seconds on the metrics endpoint.
  bool is_signed = false;
  // The name the metrics endpoint serves the figure by, when not its JSON key: a suspect hop's
  // degraded flows are "echovane_client_suspect_hop", labelled with the hop.
  std::string_view metric_name = {};
};

// A counter row whose JSON key is its text name and whose place is the same in interval and
// final lines, as most are.
constexpr Row counter_row(std::string_view name, Show interval, int place) {
  return Row{name, name, Kind::Counter, Format::Count, interval, place, place};
}

using Table = std::vector<Row>;

// The table of a mode's own row records, each of which holds its Row as `row`.
template <typename ModeRow, std::size_t N>
Table table_of(const ModeRow (&rows)[N]) {
  Table t;
  t.reserve(N);
  for (const ModeRow& r : rows) t.push_back(r.row);
  return t;
}

// A value that JSON records carry and neither text lines nor the metrics endpoint do: a number,
// an array of numbers (a histogram's buckets) or an array of texts (a path's hops).
struct JsonOnly {
  std::string_view key;
  std::variant<std::uint64_t, std::vector<std::uint64_t>, std::vector<std::string>> value;
};

// One reading of a mode's own figures, one value per row of its table: what the statistics
// task asks the mode to fill in and then to write as records.
struct Snapshot {
  Event event = Event::Stat;
  WallTime wall;                        // when it was taken (record time stamp, line time)
  std::uint64_t uptime_ms = 0;          // since the run started
  std::vector<std::uint64_t> totals;    // Counter: running total; Gauge: the figure
  std::vector<std::uint64_t> interval;  // Counter: increase in the interval; Gauge: the figure
  std::vector<JsonOnly> json_only;      // in the JSON record only, sorted in with the rows' keys
};

// A member of a record that names what the figures are of, not a figure: the session and port
// of a flow, the client's "timestamps". JSON records write it as a number or a text; with
// `metric` it is also a label of the kind's metric series (a flow's session and server port,
// not its ephemeral local port: a label that changes with every run would start new series at
// every restart).
struct Label {
  std::string_view key;
  std::variant<std::uint64_t, std::string> value;
  bool metric = false;
};
using Labels = std::vector<Label>;

// What every record of one kind shares. A mode's own record has an empty metric scope; the
// records it writes beside it (a flow's, a port's) name theirs, which the metrics endpoint puts
// in their series' names ("echovane_client_flow_sent_total") with their metric labels.
// A kind reaches the metrics endpoint through its served rows alone: its counters as totals,
// its gauges as gauges, so a kind with no counters shows as labelled gauges of its numeric
// figures, and a kind with no served rows (texts and labels only) does not show there at all.
struct RecordKind {
  std::string_view stat_event;   // "event" of an interval record: "stat", "flow", "port"
  std::string_view final_event;  // and of a final one: "final", "flow_final", "port_final"
  Table table;
  std::string_view metric_scope;  // "" (the mode's own record), "flow", "port"
};

// Which text line a record gets.
enum class Line {
  None,
  // "04:36:48.123 [tag] a=1 b=2 (c=3)", or nested, "04:36:48.123  flow 3 1234->5000: a=1":
  // the interval's figures.
  Interval,
  // "2026-12-19 04:36:48.123 final [tag]: a=1 b=2 c=3": every present row's total.
  Final,
};

// A record: one reading of a kind's table, one value per row, with what the sinks need
// besides. Its kind must outlive it (the mode that wrote it holds the kinds).
struct Record {
  const RecordKind* kind = nullptr;
  Event event = Event::Stat;
  WallTime wall;                        // when it was taken (JSON "timestamp", line time)
  std::uint64_t uptime_ms = 0;          // since the run started
  std::vector<std::uint64_t> totals;    // per row. Counter: running total; Gauge: the figure
  std::vector<std::uint64_t> interval;  // per row. Counter: increase in the interval; Gauge: the figure
  std::vector<JsonOnly> json_only;
  std::optional<std::string> tag;  // JSON "tag" (repaired to UTF-8), the metric label "tag"
  Labels labels;
  Line line = Line::None;
  // The text before the figures: "[tag]" or "" for a mode's own record, "flow 3 1234->5000".
  std::string head;
  // A line under the mode's own line: indented by one more space, its head ending in ":".
  bool nested = false;
  // Text right after the line's time stamp (and a nested line's indent), before everything
  // else: "target=host:9000 " in a run of many targets; empty otherwise.
  std::string prefix;
  // Text after the figures in the line, such as a flow's " path=198.18.1.1>198.18.3.2".
  std::string tail;

  std::string_view event_name() const noexcept { return event == Event::Stat ? kind->stat_event : kind->final_event; }
};

// Records written from one tick that are published together: the collector gets a group as
// one text, its JSON records joined by "\n".
using RecordGroup = std::vector<Record>;
// A tick's records, the mode's own record first; later groups (per-flow, per-port) follow.
using Records = std::vector<RecordGroup>;

// The round-trip text of a figure in nanoseconds: "0", "850.00ns", "12.50µs", "3.20ms", "1.50s".
std::string round_trip_text(std::uint64_t ns);

}  // namespace echovane::report
