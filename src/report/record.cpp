#include "report/record.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <variant>

#include "common/utf8.h"

namespace echovane::report {
namespace {

std::string figure_text(const Row& row, std::uint64_t v) {
  return row.format == Format::RoundTrip ? round_trip_text(v) : fmt::format("{}", v);
}

// Whether row `i` of a snapshot is written at all.
bool present(const Row& row, const Snapshot& s, std::size_t i) {
  return row.presence == Presence::Always || s.totals[i] != 0;
}

// The rows' indices in the order of `place`.
std::vector<std::size_t> in_order(const Table& table, int Row::*place) {
  std::vector<std::size_t> order(table.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return table[a].*place < table[b].*place; });
  return order;
}

void interval_body(std::string& out, const Table& table, const Snapshot& s) {
  std::string pieces;
  std::string parenthesised;
  for (const std::size_t i : in_order(table, &Row::interval_place)) {
    const Row& row = table[i];
    const std::uint64_t v = s.interval[i];
    if ((row.interval != Show::Always && v == 0) || !present(row, s, i)) continue;
    std::string& to = row.interval == Show::NonZeroInParentheses ? parenthesised : pieces;
    if (!to.empty()) to += ' ';
    fmt::format_to(std::back_inserter(to), "{}={}", row.name, figure_text(row, v));
  }
  out += pieces;
  if (!parenthesised.empty()) fmt::format_to(std::back_inserter(out), " ({})", parenthesised);
}

}  // namespace

std::string json_record(const Table& table, const Snapshot& s, const std::optional<std::string>& tag,
                        const Labels& labels) {
  return json_record(table, s, tag, s.event == Event::Stat ? "stat" : "final", labels);
}

std::string json_record(const Table& table, const Snapshot& s, const std::optional<std::string>& tag,
                        std::string_view event, const Labels& labels) {
  using Value = std::variant<std::uint64_t, std::string, const std::vector<std::uint64_t>*>;
  std::vector<std::pair<std::string_view, Value>> members;
  members.reserve(table.size() + s.json_only.size() + labels.size() + 4);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (present(table[i], s, i)) members.emplace_back(table[i].key, s.totals[i]);
  }
  for (const JsonOnly& j : s.json_only) {
    if (const auto* a = std::get_if<std::vector<std::uint64_t>>(&j.value)) {
      members.emplace_back(j.key, a);
    } else {
      members.emplace_back(j.key, std::get<std::uint64_t>(j.value));
    }
  }
  members.emplace_back("event", std::string(event));
  if (tag) members.emplace_back("tag", repair_utf8(*tag));
  for (const Label& l : labels) members.emplace_back(l.key, l.value);
  members.emplace_back("timestamp", rfc3339_utc_nanos(s.wall));
  members.emplace_back("uptime_ms", s.uptime_ms);
  // Byte-wise ascending keys, as a sorting serialiser writes them.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  for (const auto& [key, value] : members) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    if (const auto* n = std::get_if<std::uint64_t>(&value)) {
      w.Uint64(*n);
    } else if (const auto* a = std::get_if<const std::vector<std::uint64_t>*>(&value)) {
      w.StartArray();
      for (const std::uint64_t v : **a) w.Uint64(v);
      w.EndArray();
    } else {
      const auto& text = std::get<std::string>(value);
      w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string text_line(const Table& table, const Snapshot& s, const std::optional<std::string>& tag) {
  std::string out;
  if (s.event == Event::Stat) {
    out = local_time_millis(s.wall);
    out += ' ';
    if (tag) fmt::format_to(std::back_inserter(out), "[{}] ", *tag);
    interval_body(out, table, s);
  } else {
    out = local_datetime_millis(s.wall);
    out += tag ? fmt::format(" final [{}]:", *tag) : std::string(" final:");
    out += final_pieces(table, s);
  }
  out += '\n';
  return out;
}

std::string interval_pieces(const Table& table, const Snapshot& s) {
  std::string out;
  interval_body(out, table, s);
  return out;
}

std::string final_pieces(const Table& table, const Snapshot& s) {
  std::string out;
  for (const std::size_t i : in_order(table, &Row::final_place)) {
    if (!present(table[i], s, i)) continue;
    fmt::format_to(std::back_inserter(out), " {}={}", table[i].name, figure_text(table[i], s.totals[i]));
  }
  return out;
}

std::string round_trip_text(std::uint64_t ns) {
  if (ns == 0) return "0";
  const double v = static_cast<double>(ns);
  if (ns < 1'000) return fmt::format("{:.2f}ns", v);
  if (ns < 1'000'000) return fmt::format("{:.2f}µs", v / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.2f}ms", v / 1e6);
  return fmt::format("{:.2f}s", v / 1e9);
}

}  // namespace echovane::report
