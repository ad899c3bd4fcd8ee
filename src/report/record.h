#pragma once
// Records as tables describe them. Each mode names its counters once, in a table of rows; the
// JSON record, the interval text line and the final text line of a snapshot are all written
// from that table, so a new figure is one new row.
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
  NonZero,              // only when not 0 in the interval
  NonZeroInParentheses  // only when not 0, in the one " (...)" group at the end of the line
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

// A figure that JSON records carry and text lines do not: a number, or an array of them.
struct JsonOnly {
  std::string_view key;
  std::variant<std::uint64_t, std::vector<std::uint64_t>> value;
};

// One reading of a mode's figures, one value per row of its table.
struct Snapshot {
  Event event = Event::Stat;
  WallTime wall;               // when it was taken (record time stamp, line time)
  std::uint64_t uptime_ms = 0;  // since the run started
  std::vector<std::uint64_t> totals;    // Counter: running total; Gauge: the figure
  std::vector<std::uint64_t> interval;  // Counter: increase in the interval; Gauge: the figure
  std::vector<JsonOnly> json_only;      // in the JSON record only, sorted in with the rows' keys
};

// A fixed text member of a mode's JSON records (the client's "timestamps", for one).
struct Label {
  std::string_view key;
  std::string value;
};
using Labels = std::vector<Label>;

// The JSON record: the rows' totals, the snapshot's JSON-only figures, the labels, "event", the
// optional "tag" (repaired to UTF-8), "timestamp" and "uptime_ms", keys in ascending byte order
// whatever the table's order.
std::string json_record(const Table& table, const Snapshot& s, const std::optional<std::string>& tag,
                        const Labels& labels = {});
// The same with `event` as the "event" text, for the records a mode writes beside its own
// (per-flow, per-port).
std::string json_record(const Table& table, const Snapshot& s, const std::optional<std::string>& tag,
                        std::string_view event, const Labels& labels = {});

// "04:36:48.123 [tag] a=1 b=2 (c=3)\n" for a Stat snapshot, or
// "2026-12-19 04:36:48.123 final [tag]: a=1 b=2 c=3\n" for a Final one.
std::string text_line(const Table& table, const Snapshot& s, const std::optional<std::string>& tag);

// The pieces of those lines alone: "a=1 b=2 (c=3)" (interval), " a=1 b=2 c=3" (final).
std::string interval_pieces(const Table& table, const Snapshot& s);
std::string final_pieces(const Table& table, const Snapshot& s);

// The round-trip text of a figure in nanoseconds: "0", "850.00ns", "12.50µs", "3.20ms", "1.50s".
std::string round_trip_text(std::uint64_t ns);

}  // namespace echovane::report
