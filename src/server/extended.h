#pragma once
// The server's side of the extended Tracer (tracer/extended.h): a request of 64 bytes or more
// with the marker that passed every check a plain one passes is answered with the 64-byte
// reply, which reports how the request arrived and how many of its flow the server has seen.
// Every other request gets the plain reply, exactly as from a server without the extension.
#include <cstddef>
#include <cstdint>

#include "server/flow_table.h"
#include "tracer/tracer.h"

namespace echovane::socket {
class DatagramBatch;
}

namespace echovane::server {

// Whether the real-time clock is synchronised, as adjtimex reports it, asked at most once a
// second (the answer changes rarely, and the call is a system call).
class ClockSyncCache {
 public:
  bool synchronised(std::uint64_t now_ns) noexcept;

 private:
  std::uint64_t checked_ns_ = 0;
  bool checked_ = false;
  bool synchronised_ = false;
};

// One session's state for extended replies: its flow table and the clock's state. Allocated
// once when the session starts, on the heap.
//
// Every socket reports receive stamps from the start. The TOS byte and the TTL cost every
// receive a control message each, so a port asks for them only once it has seen an extended
// request: plain traffic does not pay for them, and the requests taken before they were asked
// for (the first extended one of the port, and those queued with it) report them unknown.
class ExtendedReplies {
 public:
  // For the session of socket `fd` (of the family `v6` names) of a server with `ports`
  // ports; `seed` spreads the flow table's hash. Asks `fd` for receive stamps.
  ExtendedReplies(int fd, bool v6, std::size_t ports, std::uint64_t seed);

  // Queues the answer to datagram `i` of `batch`, which passed every check and is answered
  // with `reply`: the extended reply when the datagram asks for it, else the plain one.
  void answer(socket::DatagramBatch& batch, std::size_t i, const tracer::Tracer& reply) noexcept;

  const FlowTable& flows() const noexcept { return flows_; }

 private:
  void ask_for_marks() noexcept;

  int fd_;
  bool v6_;
  bool marks_asked_ = false;
  FlowTable flows_;
  ClockSyncCache sync_;
};

}  // namespace echovane::server
