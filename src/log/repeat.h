#pragma once
// Holds back a message that a session could otherwise write once per datagram. A send failing on
// a dead path fails a thousand times a second at --rate 1000, and a line for each would fill a
// disk in a day while saying nothing new. The first occurrence of a message is written; like ones
// in the second after a written line are held back and only counted; the first one after that
// second is written again and says how many were held back. Over any run, the lines written plus
// the counts they carry add up to the occurrences, as the session's counters do.
//
// A message is one kind of event of the caller's (a send, a receive) together with the error it
// met, compared by error category and value: a session whose sends fail first with one error and
// then with another writes a first line for each.
//
// Pure and free of allocation and locks: the caller passes the time and writes the line, and a
// limiter belongs to the one session that uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace echovane::log {

class RepeatLimiter {
 public:
  // Messages tracked at once. One more takes the place of the one written longest ago; if that
  // one had occurrences held back, their count is in the counters only.
  static constexpr std::size_t kSlots = 8;
  // How long a message stays quiet after each line of it.
  static constexpr std::uint64_t kQuietNs = 1'000'000'000;

  struct Verdict {
    bool write = false;      // write a line for this occurrence
    std::uint64_t held = 0;  // like occurrences held back in the quiet second after the last line
    // The quiet second ended less than a second ago, so the held ones all came within the last
    // two seconds. A message that comes back after a pause has its count from further back.
    bool recent = true;
  };

  // One occurrence of message `kind` with error `ec` at `now_ns`, on a monotonic clock in
  // nanoseconds.
  Verdict occurred(unsigned kind, const std::error_code& ec, std::uint64_t now_ns) noexcept;

 private:
  struct Slot {
    const std::error_category* category = nullptr;  // null: the slot is free
    int value = 0;
    unsigned kind = 0;
    std::uint64_t quiet_until = 0;  // end of the quiet second after the last line written
    std::uint64_t held = 0;         // occurrences since that line, none of them written
  };
  std::array<Slot, kSlots> slots_{};
};

// The monotonic clock the sessions pass to their limiters, in nanoseconds.
std::uint64_t repeat_clock_ns() noexcept;

// The text of a line that `v` says to write: `message` itself, or with the count of the held-back
// ones after it: "...; 999 more like it in the last second".
std::string repeat_text(std::string_view message, const RepeatLimiter::Verdict& v);

}  // namespace echovane::log
