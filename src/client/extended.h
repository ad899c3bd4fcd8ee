#pragma once
// The client's side of the extended Tracer (tracer/extended.h): whether the run still asks for
// the reflector's report, and how a flow's losses are told apart by direction from the counts
// the server returns. Plain functions and records; the session feeds them.
#include <atomic>
#include <cstdint>
#include <string>

namespace echovane::client {

// Shared by a run's sessions, its report and its probe. Made at start, before any session;
// only `plain` changes afterwards, once, from false to true.
struct ExtendedRun {
  std::string server;    // the server as named in the WARN line ("127.0.0.1:5000")
  bool one_way = false;  // --one-way: the records carry the one-way delays
  // --size: the length of every extended request (64 without padding).
  std::size_t size = 64;
  // The server answered an extended request with a plain reply: every session then sends plain
  // Tracers and the records carry none of the extended figures.
  std::atomic<bool> plain{false};

  // Marks the run plain; true for the one caller that changed it (who logs the WARN).
  bool turn_plain() noexcept {
    bool expected = false;
    return plain.compare_exchange_strong(expected, true, std::memory_order_relaxed);
  }
  bool is_plain() const noexcept { return plain.load(std::memory_order_relaxed); }

  // --one-way: true for the one caller that is first to find a clock unsynchronised.
  bool first_unsynchronised() noexcept {
    bool expected = false;
    return clock_warned.compare_exchange_strong(expected, true, std::memory_order_relaxed);
  }
  std::atomic<bool> clock_warned{false};

  // --size: true for the one caller that is first to see a reply shorter than its request.
  bool first_unpadded() noexcept {
    bool expected = false;
    return unpadded.compare_exchange_strong(expected, true, std::memory_order_relaxed);
  }
  std::atomic<bool> unpadded{false};
};

// "server {} does not pad its replies; --size applies to requests only"
void warn_unpadded_replies(const std::string& server);

// Whether this host's real-time clock is synchronised, as adjtimex reports it.
bool local_clock_synchronised() noexcept;
// The one WARN of a run with --one-way whose clock, or the server's (`server` named), is not
// synchronised, with how far apart such clocks usually are.
void warn_unsynchronised_clock(const std::string* server);

// "server {} answers plain Tracers only; --extended figures are left out"
void warn_plain_server(const std::string& server);

// Splits one flow's losses by direction. Each first reply of the flow carries the server's
// count of the flow's requests so far: between two replies in sequence order, the requests
// sent minus those the server received are the ones lost on the way there, and the rest of
// the gap between the two sequences was lost on the way back. Such attributions wait as
// pending until the window has counted as many Tracers lost, so that the figures never run
// ahead of `lost`. A count that goes backwards or grows by more than was sent means the server
// (or its flow entry) started again: counting starts afresh from that reply, and the gap
// before it stays unattributed.
class LossAttribution {
 public:
  // A first reply (not a duplicate) of `sequence`, with the server's `count`; `late` when a
  // reply of a higher sequence was matched before it (reordered).
  void reply(std::uint64_t sequence, std::uint64_t count, bool late) noexcept;

  struct Moved {
    std::uint64_t forward = 0;
    std::uint64_t reverse = 0;
  };
  // What may now be added to lost_forward and lost_reverse, given that the window has counted
  // `lost` Tracers lost so far: pending attributions up to that many in all.
  Moved settle(std::uint64_t lost) noexcept;

  std::uint64_t pending_forward() const noexcept { return pending_forward_; }
  std::uint64_t pending_reverse() const noexcept { return pending_reverse_; }

 private:
  bool started_ = false;
  std::uint64_t last_sequence_ = 0;  // the highest sequence replied to since the last (re)start
  std::uint64_t last_count_ = 0;     // the server's count in that reply
  std::uint64_t pending_forward_ = 0;
  std::uint64_t pending_reverse_ = 0;
  std::uint64_t settled_ = 0;  // forward + reverse handed out by settle()
};

}  // namespace echovane::client
