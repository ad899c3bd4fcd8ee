#pragma once
// Kernel time stamps on a UDP socket: the kernel stamps each datagram as it leaves (the report
// comes back on the socket's error queue, numbered in send order) and as it arrives (a control
// message on the receive). Linux only (SO_TIMESTAMPING, see Documentation/networking/
// timestamping.rst); on other systems every call reports that stamps are not available.
// Stamps are nanoseconds of CLOCK_REALTIME.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "common/result.h"

namespace echovane::socket {

// Kernel stamps switched on for the process for as long as it lives. The kernel turns
// reception stamping on system-wide a moment after the first socket asks for it, so sessions
// that started at once could see their first replies unstamped: start() asks on a socket of
// its own and waits (a second at most) until a datagram it sends itself on loopback comes back
// stamped.
class StampWarmup {
 public:
  // The warm-up, or why kernel stamps cannot be used here.
  static Result<StampWarmup, std::string> start();

  StampWarmup(StampWarmup&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StampWarmup& operator=(StampWarmup&&) = delete;
  ~StampWarmup();

 private:
  explicit StampWarmup(int fd) : fd_(fd) {}
  int fd_;
};

// Asks for software stamps on transmission and reception on `fd`, transmit reports numbered
// from 0 and carrying no data. Nothing on success, else the reason, e.g.
// "SO_TIMESTAMPING: Protocol not available (os error 92)".
std::optional<std::string> enable_kernel_stamps(int fd);
// Raises the receive buffer of `fd` towards kStampReceiveBuffer where it is smaller, as far as
// the system allows, quietly: a stamp the kernel cannot queue for lack of room is lost, and the
// round trip of its Tracer falls back to the session clock.
inline constexpr int kStampReceiveBuffer = 2 * 1024 * 1024;
void make_room_for_stamps(int fd) noexcept;
// Turns every stamp off again (for a socket whose run goes on with user stamps).
void disable_kernel_stamps(int fd) noexcept;
// Makes the next datagram sent on `fd` take transmit-stamp number 0 again.
std::error_code restart_stamp_numbering(int fd) noexcept;

// CLOCK_REALTIME in nanoseconds, the clock the kernel's stamps are on.
std::uint64_t realtime_ns() noexcept;

// The buffers for reading one socket's datagrams and stamps, a batch at a time. A session keeps
// one in its heap-allocated state (never in a coroutine frame, where its alignment is not kept),
// so that nothing is allocated per datagram.
class StampReader {
 public:
  // Datagrams and reports taken in one call at the most.
  static constexpr std::size_t kBatch = 8;
  // Bytes kept of each datagram of a batch (an extended Tracer's size; longer ones are cut, as
  // a receive into a buffer of that size cuts them).
  static constexpr std::size_t kDatagramRoom = 64;

  struct Datagram {
    std::size_t size = 0;        // bytes copied into the buffer
    std::size_t length = 0;      // the datagram's full length (a longer one is cut to the buffer)
    std::uint64_t stamp_ns = 0;  // the kernel's reception stamp; 0 when the datagram had none
    // The TOS / traffic-class byte and the TTL / hop limit it arrived with, on a socket that
    // asked for them (socket::enable_arrival_marks); -1 when not reported.
    int tos = -1;
    int ttl = -1;
  };
  struct SentStamp {
    std::uint32_t number = 0;    // the kernel's count of datagrams sent before this one
    std::uint64_t stamp_ns = 0;  // when the datagram left
  };
  // An ICMP report from the error queue, which holds them only once IP_RECVERR is on
  // (socket/hop_probe.h).
  struct IcmpReport {
    // Time Exceeded (ICMP type 11, ICMPv6 type 3): a datagram's TTL ran out at `offender`.
    bool time_exceeded = false;
    // The error the kernel gives the report: ECONNREFUSED for port unreachable, EHOSTUNREACH,
    // ENETUNREACH, ... (EHOSTUNREACH for Time Exceeded too).
    int error = 0;
    asio::ip::address offender;  // who sent it; unspecified when the report names nobody
    std::size_t size = 0;        // bytes of the reported datagram's start in icmp_payload()
  };
  // What one call on the error queue took: `reports` reports, of which the first `stamps`
  // entries of sent_stamp() are transmit stamps and the first `icmp` of icmp_report() ICMP
  // reports. Fewer reports than kBatch: the queue is empty.
  struct ErrorReports {
    std::size_t reports = 0;
    std::size_t stamps = 0;
    std::size_t icmp = 0;
  };

  // One datagram from the receive queue; `ec` is would_block when there is none.
  Datagram receive(int fd, std::span<std::uint8_t> buf, std::error_code& ec) noexcept;
  // Up to kBatch datagrams in one call, into datagram(0 .. n-1); 0 with `ec` set when none
  // could be read (would_block when the queue is empty). Fewer than kBatch: the queue is empty.
  std::size_t receive_batch(int fd, std::error_code& ec) noexcept;
  std::span<const std::uint8_t> datagram(std::size_t i) const noexcept { return {data_[i], got_[i].size}; }
  std::uint64_t datagram_stamp(std::size_t i) const noexcept { return got_[i].stamp_ns; }
  const Datagram& datagram_info(std::size_t i) const noexcept { return got_[i]; }

  // Up to kBatch reports in one call; `ec` is set only when the call failed with nothing read
  // (would_block when the queue is empty).
  ErrorReports read_error_queue_batch(int fd, std::error_code& ec) noexcept;
  const SentStamp& sent_stamp(std::size_t i) const noexcept { return sent_[i]; }
  const IcmpReport& icmp_report(std::size_t i) const noexcept { return icmp_[i]; }
  // The start of the datagram an ICMP report is about (its UDP payload), as far as it came back.
  std::span<const std::uint8_t> icmp_payload(std::size_t i) const noexcept { return {icmp_data_[i], icmp_[i].size}; }

 private:
  static constexpr std::size_t kControlSize = 256;
  alignas(8) unsigned char control_[kBatch][kControlSize];
  std::uint8_t data_[kBatch][kDatagramRoom];
  Datagram got_[kBatch];
  SentStamp sent_[kBatch];
  // The error queue's data apart from the receive queue's: a reply being handled may need the
  // error queue read in the middle of a batch.
  std::uint8_t error_data_[kBatch][kDatagramRoom];
  std::uint8_t icmp_data_[kBatch][kDatagramRoom];
  IcmpReport icmp_[kBatch];
};

}  // namespace echovane::socket
