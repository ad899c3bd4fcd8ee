#pragma once
// Path tracing (--trace-paths): each session finds the routers its own flow crosses by sending
// hop probes from its own socket, so that they carry the flow's five-tuple and take the same
// equal-cost path as its Tracers. A hop probe is a plain Tracer whose sequence has the top bit
// set, sent with TTL 1, 2, 3, ...; the router at which it runs out answers with ICMP Time
// Exceeded, and the server answers the first one that reaches it like any Tracer.
//
// Telling a hop probe's answer from a Tracer's: a session numbers its Tracers from 1 up, and
// no run sends 2^63 of them, so a reply or an ICMP report whose datagram has the top bit of the
// sequence set is a hop probe's. The receive path hands it to the tracer before the window sees
// it, so hop probes count in no counter of the flow.
//
// Here: the probe numbering, the run's shared pacing of hop probes, the path a flow shares with
// the report, and path comparison. The session (client/session.cpp) does the sending.
#include <asio/ip/address.hpp>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/time_value.h"

namespace echovane::client {

inline constexpr std::uint64_t kHopProbeBit = std::uint64_t{1} << 63;
// A hop that has not answered within this long is asked again, up to kHopTries times in a
// round, and is "*" after that.
inline constexpr std::chrono::seconds kHopWait{1};
inline constexpr unsigned kHopTries = 3;
// A router limits the ICMP it sends per peer (Linux: a burst of about six, then about one a
// second, net.ipv4.icmp_ratelimit), and every flow of a client is the same peer to it: once a
// hop's address is known, no more than one probe a second goes to it.
inline constexpr std::chrono::seconds kHopSpacing{1};
// What a silent hop is in a path.
inline constexpr std::string_view kSilentHop = "*";

// A hop probe's sequence: the top bit, the trace round (low 32 bits), the try (0 ..= 2) and
// the TTL, so that a late answer is matched to its round and hop.
constexpr std::uint64_t hop_probe_sequence(std::uint32_t round, unsigned attempt, unsigned ttl) noexcept {
  return kHopProbeBit | (std::uint64_t{round} << 16) | (std::uint64_t{attempt & 0xff} << 8) | (ttl & 0xff);
}
constexpr bool is_hop_probe(std::uint64_t sequence) noexcept { return (sequence & kHopProbeBit) != 0; }
constexpr std::uint32_t hop_probe_round(std::uint64_t sequence) noexcept {
  return static_cast<std::uint32_t>(sequence >> 16);
}
constexpr unsigned hop_probe_ttl(std::uint64_t sequence) noexcept { return static_cast<unsigned>(sequence & 0xff); }

// The hop probes of the whole run, shared by every session (on any worker thread, so behind a
// lock: a probe goes out a few times a second at most). permit() says whether a probe may go
// now, within the run's budget (--trace-rate, a second's worth at once at most) and one probe
// a second to any one router. The router a probe will reach is the one the flow's last trace
// found at that TTL; for a hop not known yet it is one of the routers known at that TTL from
// any flow's trace (one that has not been asked within the second), or with none known yet a
// probe a second at that TTL. The server's address is not paced: its answers are replies, not
// ICMP. While a trace asked for at once (a flow flagged degraded) runs, only such traces send.
// All memory is taken when it is made.
class TracePacer {
 public:
  using Clock = std::chrono::steady_clock;
  TracePacer(Rate rate, std::uint8_t max_hops, asio::ip::address server);

  // True, and the budget and the router's second taken, when a probe at `ttl` may go now;
  // `expected` is the router the flow's last trace saw there (none: not known, or silent);
  // `waiting_since`: when this probe began to ask. Flows that wait for the same router take its
  // second in the order they began to wait, so that with more flows than seconds none waits
  // for ever behind flows that keep coming back.
  bool permit(Clock::time_point now, unsigned ttl, const std::optional<asio::ip::address>& expected, bool urgent,
              Clock::time_point waiting_since);
  // A trace found `hop` at `ttl` with a probe sent at `sent`: that router's second is taken
  // too, since the probe reached it whichever router it was paced for (a path that moved).
  void learned(unsigned ttl, const asio::ip::address& hop, Clock::time_point sent);
  // A trace asked for at once begins or ends.
  void urgent(bool begins);

 private:
  struct Router {
    asio::ip::address address;
    Clock::time_point next_free{};
    std::bitset<256> at_ttl;  // the TTLs at which some flow found it
    // The longest-waiting probe for it, and when that probe last asked: a waiting probe asks
    // every few tenths of a second, so one that has not asked for kWaiterGone has stopped.
    Clock::time_point oldest_waiting = Clock::time_point::max();
    Clock::time_point oldest_asked{};
  };
  static constexpr std::chrono::milliseconds kWaiterGone{500};
  static constexpr std::size_t kRouters = 1024;  // routers remembered at most
  Router* find(const asio::ip::address& a);

  std::mutex mutex_;
  std::uint64_t rate_milli_;
  std::uint64_t tokens_milli_;  // in thousandths of a probe
  Clock::time_point refilled_{};
  asio::ip::address server_;
  std::vector<Router> routers_;              // reserved to kRouters
  std::vector<Clock::time_point> ttl_free_;  // per TTL: the next probe to a hop not known yet
  std::bitset<256> server_at_;               // TTLs at which some flow reached the server
  unsigned urgent_ = 0;
};

// A flow's path as the report reads it, written by its session at the end of each trace.
struct FlowPath {
  std::mutex mutex;
  std::vector<std::string> hops;  // the last trace: addresses, "*" for a silent hop; empty before the first
  std::uint64_t changes = 0;      // traces that differed from the one before
  // Set by the report when the flow is flagged degraded: the session traces it again at once.
  std::atomic<bool> retrace{false};
};

// Whether two traces show the same path: as long as each other and the same address at every
// hop, where "*" matches any address.
bool same_path(std::span<const std::string> a, std::span<const std::string> b) noexcept;
// "198.18.1.1>198.18.2.1>*>198.18.3.2"
std::string path_text(std::span<const std::string> hops);

}  // namespace echovane::client
