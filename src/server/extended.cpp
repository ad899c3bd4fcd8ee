#include "server/extended.h"

#include <sys/timex.h>

#include "log/log.h"
#include "socket/arrival.h"
#include "socket/datagram_batch.h"
#include "socket/stamps.h"
#include "socket/udp.h"
#include "tracer/extended.h"

namespace echovane::server {

bool ClockSyncCache::synchronised(std::uint64_t now_ns) noexcept {
  constexpr std::uint64_t kRecheckNs = 1'000'000'000;
  if (checked_ && now_ns - checked_ns_ < kRecheckNs && now_ns >= checked_ns_) return synchronised_;
  ::timex tx{};  // modes 0: only reads
  const int state = ::adjtimex(&tx);
  // TIME_ERROR (and STA_UNSYNC) is how the kernel says that no time service keeps the clock
  // disciplined (adjtimex(2)).
  synchronised_ = state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
  checked_ = true;
  checked_ns_ = now_ns;
  return synchronised_;
}

namespace {

// A socket that cannot report something leaves the replies' flags saying it is not known.
void log_unavailable(const char* what, const std::error_code& ec) {
  log::emit(log::Level::Debug, log::Target::Server, "{} not available on this socket: {}", what,
            socket::os_error_text(ec));
}

}  // namespace

ExtendedReplies::ExtendedReplies(int fd, bool v6, std::size_t ports, std::uint64_t seed)
    : fd_(fd), v6_(v6), flows_(FlowTable::capacity_for_ports(ports), seed) {
  if (const std::error_code ec = socket::enable_receive_stamps(fd_)) log_unavailable("receive stamps", ec);
}

void ExtendedReplies::ask_for_marks() noexcept {
  marks_asked_ = true;
  if (const std::error_code ec = socket::enable_arrival_marks(fd_, v6_)) log_unavailable("TOS and TTL", ec);
}

void ExtendedReplies::answer(socket::DatagramBatch& batch, std::size_t i, const tracer::Tracer& reply) noexcept {
  if (!tracer::is_extended(batch.received_bytes(i))) {
    batch.queue_reply(i, reply);
    return;
  }
  if (!marks_asked_) ask_for_marks();
  const socket::Arrival arrival = batch.arrival(i);
  tracer::ExtendedReply r;
  r.tracer = reply;
  tracer::ExtendedReport& report = r.report;
  if (arrival.stamp_ns != 0) {
    report.receive_ns = arrival.stamp_ns;
    report.flags |= tracer::kKernelReceiveStamp;
  } else {
    report.receive_ns = socket::realtime_ns();
  }
  if (arrival.tos >= 0) {
    report.tos = static_cast<std::uint8_t>(arrival.tos);
    report.flags |= tracer::kTosKnown;
  }
  if (arrival.ttl >= 0) {
    report.ttl = static_cast<std::uint8_t>(arrival.ttl);
    report.flags |= tracer::kTtlKnown;
  }
  if (sync_.synchronised(report.receive_ns)) report.flags |= tracer::kClockSynchronised;
  report.flow_received = flows_.count(flow_key_of(batch.sender(i).data(), reply.payload));
  // Until the send time is written just before the send, the reply carries the receive time.
  report.send_ns = report.receive_ns;
  // A padded request (--size) is answered at its own length, up to the batch's limit.
  const std::size_t length = batch.received_length(i);
  batch.queue_extended_reply(i, r, tracer::reply_tos(report.tos), tracer::kReplyTtl,
                             length <= socket::DatagramBatch::kMaxPaddedSize ? length : tracer::kExtendedSize);
}

}  // namespace echovane::server
