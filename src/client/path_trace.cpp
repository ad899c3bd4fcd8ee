#include "client/path_trace.h"

#include <algorithm>

namespace echovane::client {

TracePacer::TracePacer(Rate rate, std::uint8_t max_hops, asio::ip::address server)
    : rate_milli_(std::max<std::uint64_t>(rate.milli, 1)),
      tokens_milli_(std::max<std::uint64_t>(rate.milli, 1000)),
      refilled_(Clock::now()),
      server_(server),
      ttl_free_(std::size_t{max_hops} + 1) {
  routers_.reserve(kRouters);
}

TracePacer::Router* TracePacer::find(const asio::ip::address& a) {
  for (Router& r : routers_) {
    if (r.address == a) return &r;
  }
  return nullptr;
}

bool TracePacer::permit(Clock::time_point now, unsigned ttl, const std::optional<asio::ip::address>& expected,
                        bool urgent, Clock::time_point waiting_since) {
  const std::lock_guard lock(mutex_);
  if (urgent_ != 0 && !urgent) return false;
  Router* known = expected && *expected != server_ ? find(*expected) : nullptr;
  if (known) {
    // Taken before the budget is looked at, so that a probe waiting for the budget keeps its
    // place in the router's queue too.
    if (known->oldest_waiting == Clock::time_point::max() || now - known->oldest_asked > kWaiterGone ||
        waiting_since <= known->oldest_waiting) {
      known->oldest_waiting = waiting_since;
      known->oldest_asked = now;
    }
  }
  // The budget refills at the rate, up to a second's worth (at least one probe).
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - refilled_).count();
  if (elapsed > 0) {
    const std::uint64_t cap = std::max<std::uint64_t>(rate_milli_, 1000);
    const auto gained = static_cast<std::uint64_t>(elapsed) * rate_milli_ / 1'000'000;
    if (gained > 0) {
      tokens_milli_ = std::min(cap, tokens_milli_ + gained);
      refilled_ = now;
    }
  }
  if (tokens_milli_ < 1000) return false;
  const std::size_t t = std::min<std::size_t>(ttl, ttl_free_.size() - 1);
  Clock::time_point* slot = nullptr;
  if (expected && *expected != server_) {
    if (known && (known->next_free > now || waiting_since > known->oldest_waiting)) return false;
    if (known) {
      slot = &known->next_free;
      known->oldest_waiting = Clock::time_point::max();  // the next in line asks again within kWaiterGone
    }
  } else if (!expected) {
    bool any_known = false;
    for (Router& r : routers_) {
      if (!r.at_ttl.test(t)) continue;
      any_known = true;
      if (r.next_free <= now) {
        slot = &r.next_free;
        break;
      }
    }
    if (!slot && !server_at_.test(t)) {
      if (any_known || ttl_free_[t] > now) return false;
      slot = &ttl_free_[t];
    }
  }
  tokens_milli_ -= 1000;
  if (slot) *slot = now + kHopSpacing;
  return true;
}

void TracePacer::learned(unsigned ttl, const asio::ip::address& hop, Clock::time_point sent) {
  const std::lock_guard lock(mutex_);
  const std::size_t t = std::min<std::size_t>(ttl, 255);
  if (hop == server_) {
    server_at_.set(t);
    return;
  }
  Router* r = find(hop);
  if (!r) {
    if (routers_.size() == kRouters) return;
    routers_.push_back(Router{hop, Clock::time_point{}, {}});
    r = &routers_.back();
  }
  r->at_ttl.set(t);
  r->next_free = std::max(r->next_free, sent + kHopSpacing);
}

void TracePacer::urgent(bool begins) {
  const std::lock_guard lock(mutex_);
  if (begins) {
    ++urgent_;
  } else if (urgent_ != 0) {
    --urgent_;
  }
}

bool same_path(std::span<const std::string> a, std::span<const std::string> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && a[i] != kSilentHop && b[i] != kSilentHop) return false;
  }
  return true;
}

std::string path_text(std::span<const std::string> hops) {
  std::string out;
  for (const std::string& h : hops) {
    if (!out.empty()) out += '>';
    out += h;
  }
  return out;
}

}  // namespace echovane::client
