#include "client/summary.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/uint128.h"

namespace echovane::client {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
// Flows named in each of the two worst-flow lines.
constexpr std::size_t kWorstFlows = 3;

// A figure of a record by its JSON key: its run total. None when the record's table has no
// such row (the percentiles without --percentiles).
std::optional<std::uint64_t> figure(const report::Record& r, std::string_view key) {
  const report::Table& table = r.kind->table;
  for (std::size_t i = 0; i < table.size() && i < r.totals.size(); ++i) {
    if (table[i].key == key) return r.totals[i];
  }
  return std::nullopt;
}
std::uint64_t figure_or_0(const report::Record& r, std::string_view key) { return figure(r, key).value_or(0); }

std::optional<std::string_view> text_label(const report::Record& r, std::string_view key) {
  for (const report::Label& l : r.labels) {
    if (l.key == key) {
      if (const auto* t = std::get_if<std::string>(&l.value)) return std::string_view(*t);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> label(const report::Record& r, std::string_view key) {
  for (const report::Label& l : r.labels) {
    if (l.key == key) {
      if (const auto* n = std::get_if<std::uint64_t>(&l.value)) return *n;
    }
  }
  return std::nullopt;
}

// Loss in hundredths of a percent, rounded to the nearest: 65 of 3209 is 203 (2.03%).
std::uint64_t loss_hundredths(std::uint64_t lost, std::uint64_t sent) {
  if (sent == 0) return 0;
  const Uint128 scaled = Uint128{lost} * 10'000 * 2 + sent;  // (lost × 10^4 + sent / 2) / sent
  return static_cast<std::uint64_t>(scaled / (Uint128{sent} * 2));
}
std::string percent_text(std::uint64_t hundredths) {
  return fmt::format("{}.{:02}%", hundredths / 100, hundredths % 100);
}

// A signed figure (an int64_t in two's complement) as round-trip text with its sign.
std::string signed_round_trip(std::uint64_t v) {
  if (static_cast<std::int64_t>(v) >= 0) return report::round_trip_text(v);
  std::string out(1, '-');  // not "-" + text, which GCC 12 at -O3 takes for an overlapping copy
  out += report::round_trip_text(std::uint64_t{0} - v);
  return out;
}

std::string paint(std::string_view text, std::string_view colour, bool on) {
  if (!on) return std::string(text);
  return fmt::format("{}{}{}", colour, text, kReset);
}

std::string flow_name(const report::Record& r) {
  return fmt::format("flow {} {}->{}", label(r, "session").value_or(0), label(r, "local_port").value_or(0),
                     label(r, "port").value_or(0));
}

struct FlowRank {
  const report::Record* record;
  std::uint64_t value;    // loss in hundredths of a percent, or a round trip in ns
  std::uint64_t session;  // ties go to the lower session number
};

// The worst flows by `value`, highest first, leaving out those at 0 (no loss, no sample).
std::vector<FlowRank> worst(std::vector<FlowRank> ranks) {
  std::erase_if(ranks, [](const FlowRank& f) { return f.value == 0; });
  std::sort(ranks.begin(), ranks.end(), [](const FlowRank& a, const FlowRank& b) {
    return a.value != b.value ? a.value > b.value : a.session < b.session;
  });
  if (ranks.size() > kWorstFlows) ranks.resize(kWorstFlows);
  return ranks;
}

template <typename Text>
std::string flow_line(std::string_view head, const std::vector<FlowRank>& ranks, Text text) {
  std::string line(head);
  if (ranks.empty()) return line + " none\n";
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += flow_name(*ranks[i].record) + " " + text(ranks[i].value);
  }
  return line + "\n";
}

// The block of one target: its heading and figures from its own final record, then its flows.
std::string target_block(const report::Record& own, const report::RecordGroup* flows, const SummaryStyle& style) {
  std::string out;
  const std::string tag = own.tag ? fmt::format(" [{}]", *own.tag) : std::string();
  // In a run of many targets each block is headed by its record's target (and its name).
  const auto target = text_label(own, "target");
  const auto name = text_label(own, "target_name");
  const std::string heading =
      target ? std::string(*target) + (name ? fmt::format(" ({})", *name) : std::string()) : std::string(style.target);
  out += paint(fmt::format("--- echovane {}{} ---", heading, tag), kBold, style.colour) + "\n";
  out += fmt::format("duration {}.{:02}s\n", own.uptime_ms / 1000, own.uptime_ms % 1000 / 10);

  const std::uint64_t sent = figure_or_0(own, "sent");
  const std::uint64_t lost = figure_or_0(own, "lost");
  const std::string loss = fmt::format("{} lost ({} loss)", lost, percent_text(loss_hundredths(lost, sent)));
  out += fmt::format("tracers {} sent, {} received, {}, {} duplicated, {} reordered\n", sent,
                     figure_or_0(own, "received"), paint(loss, lost == 0 ? kGreen : kRed, style.colour),
                     figure_or_0(own, "duplicated"), figure_or_0(own, "reordered"));

  const bool percentiles = figure(own, "rtt_p50_ns").has_value();
  if (figure_or_0(own, "rtt_max_ns") == 0) {
    out += "round trip no replies\n";
  } else {
    out += "round trip min " + report::round_trip_text(figure_or_0(own, "rtt_min_ns")) + ", avg " +
           report::round_trip_text(figure_or_0(own, "rtt_avg_ns"));
    if (percentiles) {
      out += ", p50 " + report::round_trip_text(figure_or_0(own, "rtt_p50_ns")) + ", p99 " +
             report::round_trip_text(figure_or_0(own, "rtt_p99_ns"));
    }
    out += ", max " + report::round_trip_text(figure_or_0(own, "rtt_max_ns")) + "\n";
  }
  // Known once two Tracers in a row have come back: before that every figure is 0.
  if (percentiles && (figure_or_0(own, "ipdv_p99_ns") != 0 || figure_or_0(own, "jitter_ns") != 0)) {
    out += "delay variation ipdv p50 " + report::round_trip_text(figure_or_0(own, "ipdv_p50_ns")) + ", ipdv p99 " +
           report::round_trip_text(figure_or_0(own, "ipdv_p99_ns")) + ", jitter " +
           report::round_trip_text(figure_or_0(own, "jitter_ns")) + "\n";
  }

  // The reflector's report (--extended, answered by an extended server): the loss split by
  // direction, as shares of the Tracers sent, and how long the server held them.
  if (figure(own, "lost_forward")) {
    const std::uint64_t up = figure_or_0(own, "lost_forward");
    const std::uint64_t down = figure_or_0(own, "lost_reverse");
    out += fmt::format("reflector lost {} up ({}), {} down ({}), turnaround avg {}, max {}\n", up,
                       percent_text(loss_hundredths(up, sent)), down, percent_text(loss_hundredths(down, sent)),
                       report::round_trip_text(figure_or_0(own, "turnaround_avg_ns")),
                       report::round_trip_text(figure_or_0(own, "turnaround_max_ns")));
  }
  // --one-way: signed, below zero when the two clocks disagree by more than the delay.
  if (figure(own, "owd_forward_avg_ns")) {
    out += "one way avg " + signed_round_trip(figure_or_0(own, "owd_forward_avg_ns")) + " up, " +
           signed_round_trip(figure_or_0(own, "owd_reverse_avg_ns")) + " down\n";
  }
  if (flows && !flows->empty()) {
    std::vector<FlowRank> by_loss;
    std::vector<FlowRank> by_delay;
    const std::string_view delay_key = percentiles ? "rtt_p50_ns" : "rtt_avg_ns";
    for (const report::Record& f : *flows) {
      const std::uint64_t session = label(f, "session").value_or(0);
      by_loss.push_back({&f, loss_hundredths(figure_or_0(f, "lost"), figure_or_0(f, "sent")), session});
      by_delay.push_back({&f, figure_or_0(f, delay_key), session});
    }
    out += flow_line("worst loss", worst(std::move(by_loss)), percent_text);
    out += flow_line(percentiles ? "worst p50" : "worst avg", worst(std::move(by_delay)), report::round_trip_text);
  }
  return out;
}

}  // namespace

std::string summary_text(const report::Records& final_records, const SummaryStyle& style) {
  if (final_records.empty() || final_records.front().empty()) return {};
  const report::Record& own = final_records.front().front();
  if (own.event != report::Event::Final) return {};
  // The flow group, when there is one, is the group of flow records after the client's own.
  const report::RecordGroup* flows = nullptr;
  for (std::size_t g = 1; g < final_records.size(); ++g) {
    if (!final_records[g].empty() && final_records[g].front().kind->metric_scope == "flow") flows = &final_records[g];
  }
  return target_block(own, flows, style);
}

void TargetSummaries::add(const report::Records& records) {
  // Each target's own final record starts its block; its flow group, when there is one,
  // follows it. Records of a tick that are not final are left alone.
  for (std::size_t g = 0; g < records.size(); ++g) {
    const report::RecordGroup& group = records[g];
    if (group.empty() || group.front().event != report::Event::Final || !group.front().kind->metric_scope.empty()) {
      continue;
    }
    const report::Record& own = group.front();
    const report::RecordGroup* flows = nullptr;
    if (g + 1 < records.size() && !records[g + 1].empty() && records[g + 1].front().kind->metric_scope == "flow") {
      flows = &records[g + 1];
    }
    blocks_ += target_block(own, flows, SummaryStyle{{}, colour_});
    ++targets_;
    sent_ += figure_or_0(own, "sent");
    received_ += figure_or_0(own, "received");
    lost_ += figure_or_0(own, "lost");
    duplicated_ += figure_or_0(own, "duplicated");
    reordered_ += figure_or_0(own, "reordered");
    if (figure_or_0(own, "rtt_max_ns") == 0) continue;
    const std::uint64_t own_min = figure_or_0(own, "rtt_min_ns");
    if (rtt_min_ == 0 || own_min < rtt_min_) rtt_min_ = own_min;
    rtt_max_ = std::max(rtt_max_, figure_or_0(own, "rtt_max_ns"));
  }
}

std::string TargetSummaries::text() const {
  if (targets_ == 0) return {};
  std::string line = fmt::format(
      "all {} targets: tracers {} sent, {} received, {} lost ({} loss), {} duplicated, {} reordered", targets_, sent_,
      received_, lost_, percent_text(loss_hundredths(lost_, sent_)), duplicated_, reordered_);
  if (rtt_max_ == 0) {
    line += "; round trip no replies\n";
  } else {
    line +=
        "; round trip min " + report::round_trip_text(rtt_min_) + ", max " + report::round_trip_text(rtt_max_) + "\n";
  }
  return blocks_ + line;
}

bool summary_colour() noexcept {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(STDERR_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

void FinalRecordsKeeper::publish(const report::Records& records) {
  if (!records.empty() && !records.front().empty() && records.front().front().event == report::Event::Final) {
    *out_ = records;
  }
}

}  // namespace echovane::client
