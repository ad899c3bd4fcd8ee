#include "client/extended.h"

#include <fmt/format.h>
#include <sys/timex.h>

#include <algorithm>

#include "log/log.h"

namespace echovane::client {

void warn_plain_server(const std::string& server) {
  log::emit(log::Level::Warn, log::Target::Client,
            "server {} answers plain Tracers only; --extended figures are left out", server);
}

void warn_unpadded_replies(const std::string& server) {
  log::emit(log::Level::Warn, log::Target::Client,
            "server {} does not pad its replies; --size applies to requests only", server);
}

bool local_clock_synchronised() noexcept {
  ::timex tx{};  // modes 0: only reads
  const int state = ::adjtimex(&tx);
  // TIME_ERROR (and STA_UNSYNC) is how the kernel says that no time service keeps the clock
  // disciplined (adjtimex(2)).
  return state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

void warn_unsynchronised_clock(const std::string* server) {
  const std::string whose = server ? fmt::format("the clock of server {} says it is", *server)
                                   : std::string("this host's clock (adjtimex) says it is");
  log::emit(log::Level::Warn, log::Target::Client,
            "--one-way: {} not synchronised; the one-way delays are only as good as the two clocks agree, "
            "and clocks that no time service keeps are commonly milliseconds to seconds apart (NTP keeps "
            "them within about a millisecond, PTP within microseconds); they are reported anyway",
            whose);
}

void LossAttribution::reply(std::uint64_t sequence, std::uint64_t count, bool late) noexcept {
  if (late) {
    // A reply that overtook this one already counted it in its gap; it was not lost after all.
    if (pending_reverse_ != 0) {
      --pending_reverse_;
    } else if (pending_forward_ != 0) {
      --pending_forward_;
    }
    // A request overtaken on the way there is counted by the server after the highest one.
    if (started_ && count > last_count_ && count - last_count_ == 1) last_count_ = count;
    return;
  }
  // The first reply of the flow counts from before sequence 1, as does one after a restart
  // from the reply that showed it.
  const std::uint64_t base_sequence = started_ ? last_sequence_ : 0;
  const std::uint64_t base_count = started_ ? last_count_ : 0;
  if (sequence <= base_sequence) return;
  const std::uint64_t sent = sequence - base_sequence;
  const bool restarted = count <= base_count || count - base_count > sent;
  started_ = true;
  last_sequence_ = sequence;
  last_count_ = count;
  if (restarted) return;
  const std::uint64_t forward = sent - (count - base_count);
  const std::uint64_t gap = sent - 1;  // sequences between the two replies, none answered yet
  pending_forward_ += forward;
  pending_reverse_ += gap - forward;
}

LossAttribution::Moved LossAttribution::settle(std::uint64_t lost) noexcept {
  if (lost <= settled_) return {};
  std::uint64_t room = lost - settled_;
  Moved m;
  m.forward = std::min(room, pending_forward_);
  room -= m.forward;
  m.reverse = std::min(room, pending_reverse_);
  pending_forward_ -= m.forward;
  pending_reverse_ -= m.reverse;
  settled_ += m.forward + m.reverse;
  return m;
}

}  // namespace echovane::client
