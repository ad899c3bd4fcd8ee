#include "ringbuffer/flow_verdict.h"

#include <fmt/format.h>

#include <algorithm>

#include "report/record.h"

namespace echovane::ringbuffer {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// Both ratios are at most kRatioOne, so ten times the healthy ratio cannot overflow.
bool loss_condition(std::uint64_t ppb, std::uint64_t healthy_ppb) noexcept {
  return ppb >= kLossFloorPpb && ppb >= healthy_ppb * kLossFactor;
}

bool delay_condition(std::uint64_t rtt_ns, std::uint64_t healthy_ns) noexcept {
  return saturating_mul(rtt_ns, 2) > saturating_add(saturating_mul(healthy_ns, kDelayFactorHalves), 2 * kDelayMarginNs);
}

std::string percent_text(std::uint64_t ppb) {
  return fmt::format("{:.1f}%", static_cast<double>(ppb) * 100.0 / static_cast<double>(kRatioOne));
}

}  // namespace

std::uint64_t healthy_of(std::span<std::uint64_t> values) noexcept {
  if (values.empty()) return 0;
  const std::size_t k = std::max<std::size_t>(1, values.size() / kHealthyShare);
  const auto kth = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(values.begin(), kth, values.end());
  return *kth;
}

std::uint64_t loss_ppb(std::uint64_t lost, std::uint64_t sent) noexcept {
  if (sent == 0) return 0;
  if (lost >= sent) return kRatioOne;
  // The product fits in 64 bits up to this bound: 3 lost of 1000 sent gives 3,000,000 ppb.
  if (lost <= kMax / kRatioOne) return lost * kRatioOne / sent;
  // Beyond any interval's count; a double keeps nine digits, and the ratio stays under one.
  const double ratio = static_cast<double>(lost) / static_cast<double>(sent);
  // Rounding could lift a ratio just under one to one, hence the cap below total loss.
  return std::min(static_cast<std::uint64_t>(ratio * static_cast<double>(kRatioOne)), kRatioOne - 1);
}

FlowVerdict::FlowVerdict(std::size_t flows, RttFigure figure)
    : state_(flows),
      figure_(figure),
      window_sent_(flows * kVerdictWindowIntervals),
      window_lost_(flows * kVerdictWindowIntervals) {
  loss_scratch_.reserve(flows);
  rtt_scratch_.reserve(flows);
  min_scratch_.reserve(flows);
  changes_.reserve(flows);
}

void FlowVerdict::record(std::span<const FlowSample> samples) noexcept {
  for (std::size_t i = 0; i < state_.size(); ++i) {
    const FlowSample s = i < samples.size() ? samples[i] : FlowSample{};
    window_sent_[i * kVerdictWindowIntervals + slot_] = s.sent;
    window_lost_[i * kVerdictWindowIntervals + slot_] = s.lost;
  }
  slot_ = (slot_ + 1) % kVerdictWindowIntervals;
  filled_ = std::min(filled_ + 1, kVerdictWindowIntervals);
}

FlowVerdict::WindowLoss FlowVerdict::window_loss(std::size_t flow) const noexcept {
  std::uint64_t sent = 0, lost = 0;
  const std::size_t base = flow * kVerdictWindowIntervals;
  for (std::size_t back = 1; back <= filled_ && sent < kVerdictWindowTracers; ++back) {
    const std::size_t at = base + (slot_ + kVerdictWindowIntervals - back) % kVerdictWindowIntervals;
    sent = saturating_add(sent, window_sent_[at]);
    lost = saturating_add(lost, window_lost_[at]);
  }
  return WindowLoss{loss_ppb(lost, sent), sent};
}

void FlowVerdict::no_verdict() noexcept {
  for (State& st : state_) st.met = st.clear = st.changed = 0;
}

void FlowVerdict::update(std::size_t flow, const std::optional<FlowReason>& reason, Fault fault) noexcept {
  State& st = state_[flow];
  const auto step = [](std::uint8_t n) { return static_cast<std::uint8_t>(std::min<int>(n + 1, kVerdictStreak)); };
  if (!reason) {
    st.met = st.changed = 0;
    st.clear = step(st.clear);
    if (st.degraded && st.clear >= kVerdictStreak) {
      st.degraded = false;
      changes_.push_back(FlowChange{FlowChange::Recovered, flow, {}});
    }
    return;
  }
  st.clear = 0;
  st.met = step(st.met);
  if (!st.degraded) {
    if (st.met >= kVerdictStreak) {
      st.degraded = true;
      st.fault = fault;
      st.changed = 0;
      changes_.push_back(FlowChange{FlowChange::Degraded, flow, *reason});
    }
    return;
  }
  // A degraded flow's fault changes only when the other one shows for two intervals in a
  // row: the interval after a black hole closes still counts part of the window before it as
  // lost, and must not be reported as a lossy link.
  if (fault == st.fault) {
    st.changed = 0;
    return;
  }
  st.changed = st.changed != 0 && fault == st.next ? step(st.changed) : 1;
  st.next = fault;
  if (st.changed >= kVerdictStreak) {
    st.fault = fault;
    st.changed = 0;
    changes_.push_back(FlowChange{FlowChange::StillDegraded, flow, *reason});
  }
}

VerdictTick FlowVerdict::judge(std::span<const FlowSample> samples) noexcept {
  const auto sample = [&samples](std::size_t i) { return i < samples.size() ? samples[i] : FlowSample{}; };
  const auto step = [](std::uint8_t n) { return static_cast<std::uint8_t>(std::min<int>(n + 1, kVerdictStreak)); };
  changes_.clear();
  loss_scratch_.clear();
  rtt_scratch_.clear();
  min_scratch_.clear();
  record(samples);
  for (std::size_t i = 0; i < state_.size(); ++i) {
    const FlowSample s = sample(i);
    if (s.sent < kVerdictMinSent) continue;
    loss_scratch_.push_back(window_loss(i));
    if (s.rtt_ns != 0) rtt_scratch_.push_back(s.rtt_ns);
    if (s.rtt_min_ns != 0) min_scratch_.push_back(s.rtt_min_ns);
  }

  VerdictTick out;
  if (loss_scratch_.size() < kVerdictMinFlows) {
    if (!off_reported_) out.verdict_off = loss_scratch_.size();
    off_reported_ = true;
    losing_ = not_losing_ = 0;
    no_verdict();
    return out;
  }
  // The healthy flows by their windows' loss: the k-th lowest, as for the other figures; among
  // equal ratios the one of the most Tracers, whose "none lost" says the most.
  const std::size_t k = std::max<std::size_t>(1, loss_scratch_.size() / kHealthyShare);
  const auto kth = loss_scratch_.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(loss_scratch_.begin(), kth, loss_scratch_.end(), [](const WindowLoss& a, const WindowLoss& b) {
    return a.ppb != b.ppb ? a.ppb < b.ppb : a.sent > b.sent;
  });
  const std::uint64_t healthy_loss = kth->ppb;
  // None lost of a window's W Tracers says that the loss is under about 1 / W, not that it is
  // 0: a flow is compared with at least one Tracer of the healthy flows' window. Once that holds
  // a thousand, ten times it is the 1 % floor and changes nothing; in a run's first intervals it
  // keeps one Tracer lost of 64 from standing out against none lost of 64. The report and the
  // state in which every flow loses read what was measured.
  const std::uint64_t compared_loss = std::max(healthy_loss, loss_ppb(1, kth->sent));
  if (healthy_loss >= kLossFloorPpb) {
    // The healthy flows lose too: every path does, and comparing with them singles out none.
    not_losing_ = 0;
    losing_ = step(losing_);
    if (!every_flow_degraded_ && losing_ >= kVerdictStreak) {
      every_flow_degraded_ = true;
      out.every_flow_degraded = healthy_loss;
    }
    no_verdict();
    return out;
  }
  losing_ = 0;
  not_losing_ = step(not_losing_);
  if (every_flow_degraded_ && not_losing_ >= kVerdictStreak) {
    every_flow_degraded_ = false;
    out.every_flow_degraded_ended = true;
  }
  // A flow that lost everything has no round trip; the healthy round trip needs as many
  // samples as the verdict needs flows.
  const bool rtt_judged = rtt_scratch_.size() >= kVerdictMinFlows && min_scratch_.size() >= kVerdictMinFlows;
  const std::uint64_t healthy_rtt = rtt_judged ? healthy_of(rtt_scratch_) : 0;
  const std::uint64_t healthy_min = rtt_judged ? healthy_of(min_scratch_) : 0;

  for (std::size_t i = 0; i < state_.size(); ++i) {
    const FlowSample s = sample(i);
    std::optional<FlowReason> reason;
    Fault fault = Fault::SomeLoss;
    if (s.sent >= kVerdictMinSent) {
      // Its window must stand out too: when a loss that every path shares begins, the healthy
      // flows' windows still hold the clean Tracers before it, and every flow's interval stands
      // out against them; its window does not, as it holds the same clean Tracers.
      const std::uint64_t ppb = loss_ppb(s.lost, s.sent);
      if (loss_condition(ppb, compared_loss) && loss_condition(window_loss(i).ppb, compared_loss)) {
        reason = FlowReason{.kind = FlowReason::Loss, .loss_ppb = ppb, .healthy_loss_ppb = healthy_loss};
        fault = ppb >= kLossAllPpb ? Fault::AllLost : Fault::SomeLoss;
      } else if (rtt_judged && s.rtt_ns != 0 && delay_condition(s.rtt_ns, healthy_rtt) &&
                 delay_condition(s.rtt_min_ns, healthy_min)) {
        reason =
            FlowReason{.kind = FlowReason::Delay, .rtt_ns = s.rtt_ns, .healthy_rtt_ns = healthy_rtt, .figure = figure_};
        fault = Fault::Delay;
      }
    }
    update(i, reason, fault);
  }
  out.changes = changes_;
  return out;
}

std::string reason_text(const FlowReason& r) {
  if (r.kind == FlowReason::Loss) {
    return fmt::format("loss {} against {} for the healthy flows", percent_text(r.loss_ppb),
                       percent_text(r.healthy_loss_ppb));
  }
  return fmt::format("{} {} against {} for the healthy flows", r.figure == RttFigure::P50 ? "p50" : "rtt",
                     report::round_trip_text(r.rtt_ns), report::round_trip_text(r.healthy_rtt_ns));
}

std::string degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                             const FlowReason& reason) {
  return fmt::format("path of flow {} ({}->{}) degraded: {}", session, local_port, port, reason_text(reason));
}

std::string still_degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                                   const FlowReason& reason) {
  return fmt::format("path of flow {} ({}->{}) still degraded: {}", session, local_port, port, reason_text(reason));
}

std::string recovered_message(std::size_t session, std::uint16_t local_port, std::uint16_t port) {
  return fmt::format("path of flow {} ({}->{}) recovered", session, local_port, port);
}

std::string verdict_off_message(std::size_t judged_flows) {
  return fmt::format("per-flow verdict off: {} flows, {} needed", judged_flows, kVerdictMinFlows);
}

std::string every_flow_degraded_message(std::uint64_t healthy_loss_ppb) {
  return fmt::format("every flow is degraded: loss {}", percent_text(healthy_loss_ppb));
}

std::string every_flow_degraded_ended_message() { return "every flow is degraded: ended"; }

namespace {

constexpr std::string_view kAnyHop = "*";

bool holds(const std::vector<std::string>& path, std::string_view hop) {
  return std::find(path.begin(), path.end(), hop) != path.end();
}

}  // namespace

std::optional<Localisation> localise(std::span<const std::vector<std::string>> paths, std::span<const bool> degraded,
                                     std::span<const std::string> excluded) {
  std::vector<const std::vector<std::string>*> bad;
  std::vector<const std::vector<std::string>*> good;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool is_degraded = i < degraded.size() && degraded[i];
    if (is_degraded && paths[i].empty()) return std::nullopt;
    if (paths[i].empty()) continue;
    (is_degraded ? bad : good).push_back(&paths[i]);
  }
  if (bad.empty()) return std::nullopt;
  // A degraded flow passes `hop` when its path names it, or holds "*" where `hop` stands in
  // another degraded path.
  const auto passes = [&bad](const std::vector<std::string>& path, const std::string& hop) {
    if (holds(path, hop)) return true;
    for (std::size_t place = 0; place < path.size(); ++place) {
      if (path[place] != kAnyHop) continue;
      for (const auto* other : bad) {
        if (place < other->size() && (*other)[place] == hop) return true;
      }
    }
    return false;
  };
  std::vector<Suspect> shared;
  for (const auto* path : bad) {
    for (const std::string& hop : *path) {
      if (hop == kAnyHop || std::find(excluded.begin(), excluded.end(), hop) != excluded.end()) continue;
      if (std::any_of(shared.begin(), shared.end(), [&](const Suspect& s) { return s.hop == hop; })) continue;
      if (!std::all_of(bad.begin(), bad.end(), [&](const auto* p) { return passes(*p, hop); })) continue;
      const auto healthy = static_cast<std::size_t>(
          std::count_if(good.begin(), good.end(), [&](const auto* p) { return holds(*p, hop); }));
      shared.push_back(Suspect{hop, bad.size(), bad.size(), healthy, good.size()});
    }
  }
  Localisation out;
  if (shared.empty()) return out;
  const std::size_t fewest = std::min_element(shared.begin(), shared.end(), [](const Suspect& a, const Suspect& b) {
                               return a.healthy_flows < b.healthy_flows;
                             })->healthy_flows;
  for (Suspect& s : shared) {
    if (s.healthy_flows == fewest) out.suspects.push_back(std::move(s));
  }
  const bool some_healthy_passes_all = std::any_of(good.begin(), good.end(), [&](const auto* p) {
    return std::all_of(out.suspects.begin(), out.suspects.end(), [&](const Suspect& s) { return holds(*p, s.hop); });
  });
  if (some_healthy_passes_all) {
    out.suspects.clear();
    out.healthy_passes_all = true;
  }
  return out;
}

std::string suspect_message(const Suspect& s) {
  return fmt::format("suspect hop {}: on the path of {} of {} degraded flows and {} of {} healthy flows", s.hop,
                     s.degraded_flows, s.degraded_total, s.healthy_flows, s.healthy_total);
}

std::string suspect_cleared_message(std::string_view hop) { return fmt::format("suspect hop {} cleared", hop); }

std::string no_suspect_message() {
  return "no suspect hop: a healthy flow passes every hop that the degraded flows share";
}

}  // namespace echovane::ringbuffer
