#pragma once
// Which sequence each transmit-stamp number belongs to. The kernel numbers the datagrams a
// socket sends (0, 1, 2, ...), but a send that fails may still have used a number, so the
// number alone never gives the sequence: the session records the number each successful send
// should have taken, and after a failed send restarts the kernel's count (and this map's)
// at 0.
#include <cstdint>
#include <memory>
#include <optional>

namespace echovane::client {

class StampNumbers {
 public:
  // Room for `capacity` sends whose stamps have not come back yet (a power of two, at least
  // 1); a stamp that comes back later than that is not matched.
  explicit StampNumbers(std::uint64_t capacity);

  // After a successful send of `sequence`; `not_before_ns` is the kernel clock (realtime)
  // read before the send, which its stamp cannot precede.
  void sent(std::uint64_t sequence, std::uint64_t not_before_ns) noexcept;
  // After the kernel's count was restarted: the next send takes number 0.
  void restart() noexcept { next_ = 0; }
  // The sequence a transmit stamp belongs to, once; nothing for a number never recorded, one
  // already matched or overwritten, or a stamp older than its send (a report from before a
  // restart that reuses the number).
  std::optional<std::uint64_t> take(std::uint32_t number, std::uint64_t stamp_ns) noexcept;

 private:
  struct Entry {
    std::uint64_t sequence = 0;  // 0 = free
    std::uint64_t not_before_ns = 0;
    std::uint32_t number = 0;
  };
  std::unique_ptr<Entry[]> entries_;
  std::uint32_t mask_;
  std::uint32_t next_ = 0;  // the number the next successful send takes
};

}  // namespace echovane::client
