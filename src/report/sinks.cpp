/*
 * Renders records as JSON or as text lines and passes them to standard output or to the
 * collector's post queue. Both renderings walk the table of the record's kind and leave out rows
 * that are not present; JSON takes the totals even for an interval record, while an interval text
 * line takes the interval's values. StdoutSink chooses the rendering for each record, whereas
 * CollectorSink sends JSON, one text per group.
 */
#include "report/sinks.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <variant>

#include "common/output.h"
#include "common/utf8.h"

namespace echovane::report {
namespace {

// A signed row keeps its value as two's complement in an unsigned slot. For -1500 the slot holds
// 2^64 - 1500, the subtraction from zero gives 1500, and the result is "-1500", or "-1.50µs" for a
// round-trip row.
std::string figure_text(const Row& row, std::uint64_t v) {
  if (row.is_signed && static_cast<std::int64_t>(v) < 0) {
    // The magnitude as unsigned arithmetic: exact for the most negative value too.
    const std::uint64_t magnitude = std::uint64_t{0} - v;
    // Built in one string rather than "-" + text, which GCC 12 at -O3 takes for an overlapping
    // copy (-Wrestrict).
    std::string out(1, '-');
    out += row.format == Format::RoundTrip ? round_trip_text(magnitude) : fmt::format("{}", magnitude);
    return out;
  }
  return row.format == Format::RoundTrip ? round_trip_text(v) : fmt::format("{}", v);
}

// Whether row `i` of a record is written at all.
bool present(const Row& row, const Record& r, std::size_t i) {
  // Judged by the total even when an interval line is being written, so a row can be present while
  // its interval value is zero.
  return row.presence == Presence::Always || r.totals[i] != 0;
}

// The rows' indices in the order of `place`.
std::vector<std::size_t> in_order(const Table& table, int Row::*place) {
  std::vector<std::size_t> order(table.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so rows that share a place keep their table order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table[a].*place < table[b].*place; });
  return order;
}

}  // namespace

// `members` holds views and pointers into the record and into the locals below, not copies, so all
// of these must stay alive and unchanged until the writer has finished.
std::string json_record(const Record& r) {
  using Value = std::variant<std::uint64_t, std::string_view, const std::vector<std::uint64_t>*,
                             const std::vector<std::string>*, std::int64_t>;
  const Table& table = r.kind->table;
  std::vector<std::pair<std::string_view, Value>> members;
  // The 4 stands for "event", "tag", "timestamp" and "uptime_ms".
  members.reserve(table.size() + r.json_only.size() + r.labels.size() + 4);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!present(table[i], r, i)) continue;
    if (table[i].is_signed) {
      // Converted so that a negative total is written as -5 and not as 18446744073709551611.
      members.emplace_back(table[i].key, static_cast<std::int64_t>(r.totals[i]));
    } else {
      members.emplace_back(table[i].key, r.totals[i]);
    }
  }
  for (const JsonOnly& j : r.json_only) {
    if (const auto* n = std::get_if<std::uint64_t>(&j.value)) {
      members.emplace_back(j.key, *n);
    } else if (const auto* numbers = std::get_if<std::vector<std::uint64_t>>(&j.value)) {
      members.emplace_back(j.key, numbers);
    } else {
      members.emplace_back(j.key, &std::get<std::vector<std::string>>(j.value));
    }
  }
  members.emplace_back("event", r.event_name());
  // Declared outside the condition because `members` keeps only a view of it, which is read when
  // the object is written.
  const std::string tag = r.tag ? repair_utf8(*r.tag) : std::string();
  if (r.tag) members.emplace_back("tag", tag);
  for (const Label& l : r.labels) {
    if (const auto* n = std::get_if<std::uint64_t>(&l.value)) {
      members.emplace_back(l.key, *n);
    } else {
      members.emplace_back(l.key, std::string_view(std::get<std::string>(l.value)));
    }
  }
  const std::string timestamp = rfc3339_utc_nanos(r.wall);
  members.emplace_back("timestamp", timestamp);
  members.emplace_back("uptime_ms", r.uptime_ms);
  // Byte-wise ascending keys, as a sorting serialiser writes them.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  const auto text = [&w](std::string_view t) { w.String(t.data(), static_cast<rapidjson::SizeType>(t.size())); };
  w.StartObject();
  for (const auto& [key, value] : members) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    if (const auto* n = std::get_if<std::uint64_t>(&value)) {
      w.Uint64(*n);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      w.Int64(*i);
    } else if (const auto* t = std::get_if<std::string_view>(&value)) {
      text(*t);
    } else if (const auto* numbers = std::get_if<const std::vector<std::uint64_t>*>(&value)) {
      w.StartArray();
      for (const std::uint64_t v : **numbers) w.Uint64(v);
      w.EndArray();
    } else {
      w.StartArray();
      // The repaired text is a temporary, which lives just long enough for the writer to copy it
      // into its buffer.
      for (const std::string& item : *std::get<const std::vector<std::string>*>(value)) text(repair_utf8(item));
      w.EndArray();
    }
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Plain pieces and parenthesised ones are gathered apart, so a parenthesised row ends up last
// whatever its place. With a=0 shown always, b=0 shown only when non-zero and c=3 in parentheses,
// the result is "a=0 (c=3)".
std::string interval_pieces(const Record& r) {
  const Table& table = r.kind->table;
  std::string pieces;
  std::string parenthesised;
  for (const std::size_t i : in_order(table, &Row::interval_place)) {
    const Row& row = table[i];
    const std::uint64_t v = r.interval[i];
    // Show::Always lets a zero through, but not past the presence rule: a row that is not present
    // stays out either way.
    if (row.interval == Show::Never || (row.interval != Show::Always && v == 0) || !present(row, r, i)) continue;
    std::string& to = row.interval == Show::NonZeroInParentheses ? parenthesised : pieces;
    if (!to.empty()) to += ' ';
    fmt::format_to(std::back_inserter(to), "{}={}", row.name, figure_text(row, v));
  }
  if (!parenthesised.empty()) fmt::format_to(std::back_inserter(pieces), " ({})", parenthesised);
  return pieces;
}

// Each piece brings its own leading space, which is why text_line() puts none after the colon.
std::string final_pieces(const Record& r) {
  const Table& table = r.kind->table;
  std::string out;
  for (const std::size_t i : in_order(table, &Row::final_place)) {
    // Show::Never hides a row here as well; the other interval settings have no effect, so a
    // present row is written even when its total is zero.
    if (table[i].interval == Show::Never || !present(table[i], r, i)) continue;
    fmt::format_to(std::back_inserter(out), " {}={}", table[i].name, figure_text(table[i], r.totals[i]));
  }
  return out;
}

std::string text_line(const Record& r) {
  std::string out;
  switch (r.line) {
    case Line::None:
      return out;
    case Line::Interval:
      out = local_time_millis(r.wall);
      out += r.nested ? "  " : " ";
      // Nothing is inserted after the prefix here or in the final line, so any separator has to be
      // part of the prefix itself.
      out += r.prefix;
      if (!r.head.empty()) {
        out += r.head;
        // A nested line reads "time  prefix head: pieces", with two spaces after the time; any
        // other reads "time prefix head pieces".
        out += r.nested ? ": " : " ";
      }
      out += interval_pieces(r);
      break;
    case Line::Final:
      out = local_datetime_millis(r.wall);
      out += ' ';
      out += r.prefix;
      out += "final";
      if (!r.head.empty()) {
        out += ' ';
        out += r.head;
      }
      out += ':';
      out += final_pieces(r);
      break;
  }
  out += r.tail;
  out += '\n';
  return out;
}

namespace {

// A group's JSON records joined by "\n".
std::string group_text(const RecordGroup& group) {
  std::string text;
  for (const Record& r : group) {
    if (!text.empty()) text += '\n';
    text += json_record(r);
  }
  return text;
}

}  // namespace

std::vector<std::string> collector_texts(const Records& records) {
  std::vector<std::string> texts;
  for (const RecordGroup& group : records) {
    // Empty groups are skipped, so an index into the result need not match the group's index in
    // `records`.
    if (!group.empty()) texts.push_back(group_text(group));
  }
  return texts;
}

void StdoutSink::publish(const Records& records) {
  for (const RecordGroup& group : records) {
    for (const Record& r : group) {
      // The record's line kind matters only for text: a Line::None record is still printed in JSON
      // mode.
      if (output_ == OutputFormat::Json) {
        write_stdout(json_record(r) + '\n');
      } else if (r.line != Line::None) {
        write_stdout(text_line(r));
      }
    }
  }
}

void CollectorSink::publish(const Records& records) {
  // After close() there is no sender left, and publishing does nothing.
  if (!sender_) return;
  // Each group by its own event: in a run of many targets, a target that leaves the run has
  // its final records in an ordinary tick.
  for (const RecordGroup& group : records) {
    if (group.empty()) continue;
    // The first record's event decides for the whole group, so final and interval records must not
    // share a group.
    if (group.front().event == Event::Final) {
      (void)sender_->offer(group_text(group));
    } else {
      sender_->offer_snapshot(group_text(group));
    }
  }
}

}  // namespace echovane::report
