/*
 * Turns a snapshot into the text of a Prometheus scrape by appending to one string from front to
 * back. The run's own counters come first, then the labelled and scoped series, the durations,
 * gauges and histograms, and last the uptime. A family is a header followed by its samples, and
 * the type of a sample's value decides how the number is printed. Labels are pairs of views, so
 * the strings behind them, in the snapshot or in a local, have to live until the line is written.
 * No state is kept between calls.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/utf8.h"

namespace echovane::metrics {
namespace {

constexpr double kNanosPerSecond = 1e9;

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// The shortest text that reads back as the same double: a bucket bound of 967652 ns shows as
// 0.000967652, not as the 16 or 17 digits a fixed precision would print.
void append_number(std::string& out, double value) {
  // The format spells these values NaN, +Inf and -Inf, while to_chars would write nan and inf, so
  // they are caught before the conversion.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer has room to spare.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, ec == std::errc{} ? end : text);
  }
}

// Counts have an overload of their own because a double is exact for every whole number only up to
// 2^53: a total of 9007199254740993 would come out changed. The largest value has 20 digits, which
// fit the 24 bytes.
void append_number(std::string& out, std::uint64_t value) {
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc{} ? end : text);
}

// Help texts escape backslash and line feed; label values the double quote too.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  // Going byte by byte works for UTF-8, since the bytes of a multi-byte character are all 0x80 or
  // above and match none of the three escaped characters.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (in_quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// To be called once per metric name and ahead of its samples, as the format allows one HELP and
// one TYPE line for a name. Name and type go out unescaped, so they must be valid as passed.
void append_header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  append_escaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample line: the name and its suffix, the labels in order (none: no braces), the value.
template <typename Value>
void append_sample(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                   Value value) {
  out += name;
  out += suffix;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The first label opens the braces and later ones get a comma, so tag a and le 0.5 come out as
    // {tag="a",le="0.5"}.
    out += i == 0 ? '{' : ',';
    out += labels[i].first;
    out += "=\"";
    append_escaped(out, labels[i].second, true);
    out += '"';
  }
  if (!labels.empty()) out += '}';
  out += ' ';
  // Overload resolution picks the form: a uint64_t prints as an integer, a double in its shortest
  // form. A plain int would be ambiguous and not compile.
  append_number(out, value);
  out += '\n';
}

constexpr std::string_view kHistogramName = "echovane_client_rtt_seconds";

// Writes no header, so that the histograms of several label sets can share one. The "le" label is
// added to a copy, because the sum and count lines must not carry it.
void append_histogram_samples(std::string& out, const Labels& common, const RttHistogram& h) {
  constexpr std::string_view name = kHistogramName;
  Labels labels = common;
  labels.emplace_back("le", "");
  std::string le;
  auto bucket = [&](double bound, std::uint64_t count) {
    le.clear();
    append_number(le, bound);
    // The view is set anew for each bucket, since rewriting the string changes its length and may
    // move its buffer.
    labels.back().second = le;
    append_sample(out, name, "_bucket", labels, count);
  };
  for (const RttBucket& b : h.buckets) bucket(b.upper_bound_seconds, b.cumulative_count);
  // The format requires a +Inf bucket equal to the count, so both lines take h.count. Bounds that
  // count 3 and 7 samples out of 9 give the bucket values 3, 7 and 9.
  bucket(std::numeric_limits<double>::infinity(), h.count);
  append_sample(out, name, "_sum", common, h.sum_seconds);
  append_sample(out, name, "_count", common, h.count);
}

void append_histogram(std::string& out, const Labels& common, const RttHistogram& h) {
  append_header(out, kHistogramName, "Round-trip times of the Tracers answered since the run started", "histogram");
  append_histogram_samples(out, common, h);
}

// A duration in seconds, below zero for a signed figure that is.
double seconds_of(const DurationGauge& d) {
  // The signed reading goes through int64_t first: a stored 2^64 - 1500 becomes -1500 ns, not a
  // huge positive duration.
  const double ns = d.is_signed ? static_cast<double>(static_cast<std::int64_t>(d.ns)) : static_cast<double>(d.ns);
  return ns / kNanosPerSecond;
}

// "rtt_avg_ns" → "rtt_avg".
std::string_view seconds_stem(std::string_view key) {
  return key.ends_with("_ns") ? key.substr(0, key.size() - 3) : key;
}

// One family per series key, in the order the keys first appear (counters, then gauges, then
// durations), with one sample per series that has the key: all samples of a name must follow
// its header.
void append_series(std::string& out, std::string_view mode, const Labels& common, const std::vector<Series>& all) {
  enum class Type { Counter, Gauge, Duration };
  struct Family {
    std::string_view scope;
    std::string_view key;
    Type type;
  };
  std::vector<Family> families;
  auto note = [&](const Family& f) {
    // The type is part of the comparison, so a key used both as a counter and as a gauge gives two
    // families, whose names differ by the "_total" suffix.
    for (const Family& known : families) {
      if (known.scope == f.scope && known.key == f.key && known.type == f.type) return;
    }
    families.push_back(f);
  };
  for (const Series& s : all) {
    for (const CounterTotal& c : s.counters) note({s.scope, c.key, Type::Counter});
  }
  for (const Series& s : all) {
    for (const SeriesGauge& g : s.gauges) note({s.scope, g.key, Type::Gauge});
  }
  for (const Series& s : all) {
    for (const DurationGauge& d : s.durations) note({s.scope, d.key, Type::Duration});
  }
  Labels labels;
  for (const Family& f : families) {
    std::string name;
    std::string help;
    // The mode's own figures (the empty scope) are named and described as the unlabelled ones.
    const std::string prefix =
        f.scope.empty() ? fmt::format("echovane_{}_", mode) : fmt::format("echovane_{}_{}_", mode, f.scope);
    const std::string_view whose = f.scope.empty() ? mode : f.scope;
    switch (f.type) {
      case Type::Counter:
        name = fmt::format("{}{}_total", prefix, f.key);
        help = fmt::format("The {} records' \"{}\", cumulative since the run started", whose, f.key);
        break;
      case Type::Gauge:
        name = fmt::format("{}{}", prefix, f.key);
        help = fmt::format("The {} records' \"{}\", as last recorded", whose, f.key);
        break;
      case Type::Duration:
        // In client mode, the key "rtt_avg_ns" in the scope "flow" becomes
        // "echovane_client_flow_rtt_avg_seconds".
        name = fmt::format("{}{}_seconds", prefix, seconds_stem(f.key));
        help = f.scope.empty() ? fmt::format("The {} records' \"{}\", in seconds", whose, f.key)
                               : fmt::format("The {} records' \"{}\", in seconds, as last recorded", whose, f.key);
        break;
    }
    append_header(out, name, help, f.type == Type::Counter ? "counter" : "gauge");
    for (const Series& s : all) {
      if (s.scope != f.scope) continue;
      // Assigning the common labels drops those of the previous series, which would otherwise pile
      // up on this line.
      labels = common;
      for (const auto& [label, value] : s.labels) labels.emplace_back(label, value);
      switch (f.type) {
        case Type::Counter:
          for (const CounterTotal& c : s.counters) {
            // A series that lacks the key writes no line here, so its figure is absent from the
            // scrape, not zero.
            if (c.key == f.key) append_sample(out, name, "", labels, c.total);
          }
          break;
        case Type::Gauge:
          for (const SeriesGauge& g : s.gauges) {
            if (g.key == f.key) append_sample(out, name, "", labels, g.value);
          }
          break;
        case Type::Duration:
          for (const DurationGauge& d : s.durations) {
            if (d.key == f.key) append_sample(out, name, "", labels, seconds_of(d));
          }
          break;
      }
    }
  }
}

}  // namespace

std::string exposition(const Snapshot& s) {
  const std::string_view mode = s.mode == Mode::Client ? "client" : "server";
  // A tag is checked only when a collector is configured; a label value must be UTF-8.
  const std::string tag = s.tag ? repair_utf8(*s.tag) : std::string();
  Labels common;
  // The label holds a view of the repaired tag, which is why that string is a local that lives
  // until the function returns.
  if (s.tag) common.emplace_back("tag", tag);
  std::string out;
  for (const CounterTotal& c : s.counters) {
    const std::string name = fmt::format("echovane_{}_{}_total", mode, c.key);
    append_header(out, name, fmt::format("The {} records' \"{}\", cumulative since the run started", mode, c.key),
                  "counter");
    append_sample(out, name, "", common, c.total);
  }
  // Series of the empty scope get the same names as the unlabelled figures, so a key must not be
  // filled in both places, or its header would appear twice.
  append_series(out, mode, common, s.labelled);
  append_series(out, mode, common, s.series);
  for (const DurationGauge& d : s.durations) {
    const std::string name = fmt::format("echovane_{}_{}_seconds", mode, seconds_stem(d.key));
    append_header(out, name, fmt::format("The {} records' \"{}\", in seconds", mode, d.key), "gauge");
    append_sample(out, name, "", common, seconds_of(d));
  }
  for (const SeriesGauge& g : s.gauges) {
    const std::string name = fmt::format("echovane_{}_{}", mode, g.key);
    append_header(out, name, fmt::format("The {} records' \"{}\", as last recorded", mode, g.key), "gauge");
    append_sample(out, name, "", common, g.value);
  }
  if (s.rtt_histogram) append_histogram(out, common, *s.rtt_histogram);
  // One header serves every target, and it is left out when there are no histograms. The single
  // histogram above uses the same name, so a snapshot should fill one of the two.
  if (!s.rtt_histograms.empty()) {
    append_header(out, kHistogramName, "Round-trip times of the Tracers answered since the run started", "histogram");
    Labels labels;
    for (const LabelledHistogram& h : s.rtt_histograms) {
      labels = common;
      for (const auto& [label, value] : h.labels) labels.emplace_back(label, value);
      append_histogram_samples(out, labels, h.histogram);
    }
  }
  constexpr std::string_view uptime = "echovane_uptime_seconds";
  append_header(out, uptime, "Time from the run's start to the published record", "gauge");
  // Written whatever the snapshot holds: 1500 ms gives 1.5, and a default snapshot gives this
  // family alone, at 0.
  append_sample(out, uptime, "", common, static_cast<double>(s.uptime_ms) / 1000.0);
  return out;
}

}  // namespace echovane::metrics
