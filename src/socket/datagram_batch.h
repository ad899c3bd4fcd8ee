#pragma once
// Datagrams taken off a socket several at a time and their replies sent several at a time:
// recvmmsg/sendmmsg where the system has them, one recvmsg/sendmsg per datagram elsewhere.
// Under load a system call then carries many datagrams instead of one.
#include <sys/socket.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "socket/arrival.h"
#include "socket/reply_source.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace echovane::socket {

#if defined(__linux__)
using MessageHeader = ::mmsghdr;
#else
// The same two fields as Linux's mmsghdr, so both paths share the code that fills them.
struct MessageHeader {
  ::msghdr msg_hdr;
  unsigned int msg_len;
};
#endif

// Buffers, senders, control messages and system call headers for a batch of datagrams, all
// allocated once per session. Allocate it on the heap: control messages need the alignment of
// their header, which a coroutine frame does not guarantee.
class DatagramBatch {
 public:
  static constexpr std::size_t kCapacity = 32;
  // The longest padded extended request answered with a reply of its own length (the largest
  // UDP payload of an unfragmented IPv4 datagram on a 1500-byte link): a longer one gets the
  // 64-byte reply, never one longer than the request.
  static constexpr std::size_t kMaxPaddedSize = 1472;

  // With `reply_from_destination`, the socket reports each datagram's destination (see
  // enable_destination_info) and every reply leaves from the address its request reached.
  explicit DatagramBatch(bool reply_from_destination) noexcept;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Takes up to kCapacity datagrams that are queued on the non-blocking `fd`, without
  // waiting, and forgets the previous batch and its replies. Returns how many were taken;
  // 0 with `ec` set when none could be (would_block: none is queued).
  std::size_t receive(int fd, std::error_code& ec) noexcept;

  // Datagram `i` of the batch, cut to its first 32 bytes.
  std::span<const std::uint8_t> datagram(std::size_t i) const noexcept {
    return {entries_[i].bytes.data(),
            headers_[i].msg_len < tracer::kTracerSize ? headers_[i].msg_len : tracer::kTracerSize};
  }
  // Datagram `i` as received, cut to 64 bytes (the extended Tracer's size): a longer one
  // shows as 64 bytes long.
  std::span<const std::uint8_t> received_bytes(std::size_t i) const noexcept {
    return {entries_[i].bytes.data(), headers_[i].msg_len};
  }
  // The full length of datagram `i`, however much of it was kept.
  std::size_t received_length(std::size_t i) const noexcept { return lengths_[i]; }
  // How datagram `i` arrived, as far as the socket was asked to report it (socket/arrival.h).
  Arrival arrival(std::size_t i) const noexcept { return arrival_of(headers_[i].msg_hdr); }
  const asio::ip::udp::endpoint& sender(std::size_t i) const noexcept { return entries_[i].sender; }
  // The local address datagram `i` reached, when the batch replies from destinations and the
  // system reported it.
  std::optional<asio::ip::address> reached(std::size_t i) const noexcept;

  // Writes `reply` over datagram `i` (which must be 32 bytes long) and queues it for its sender.
  void queue_reply(std::size_t i, const tracer::Tracer& reply) noexcept;
  // Writes the 64-byte extended reply over datagram `i` (which must be 64 bytes long) and
  // queues it for its sender, sent with the TOS byte `tos` and TTL `ttl`, `size` bytes long
  // (64 up to kMaxPaddedSize; zeros after byte 63). Its send time is written by send(), just
  // before the reply is handed to the system.
  void queue_extended_reply(std::size_t i, const tracer::ExtendedReply& reply, int tos, int ttl,
                            std::size_t size = tracer::kExtendedSize) noexcept;
  std::size_t replies() const noexcept { return replies_; }
  // Where queued reply `k` goes.
  const asio::ip::udp::endpoint& reply_destination(std::size_t k) const noexcept {
    return entries_[reply_of_[k]].sender;
  }

  // Sends the queued replies from `from` on, as many as the system takes in one call.
  // Returns how many went out (from `from` on); 0 with `ec` set when reply `from` itself
  // failed (would_block: the send buffer is full). A call that returns fewer than asked
  // without an error stopped at a reply whose error the next call, starting there, reports.
  std::size_t send(int fd, std::size_t from, std::error_code& ec) noexcept;

 private:
  struct Entry {
    std::array<std::uint8_t, tracer::kExtendedSize> bytes{};
    asio::ip::udp::endpoint sender;
    socklen_t sender_length = 0;  // as the system reported it; the reply goes back with it
    alignas(cmsghdr) std::array<unsigned char, kArrivalControlSize> received_control{};
    // The reply's source address, then (for an extended reply) its TOS and TTL.
    alignas(cmsghdr) std::array<unsigned char, kReplyControlSize + kReplyMarksSize> reply_control{};
  };

  // Restores the fields a receive overwrote in the first `count` headers.
  void rearm(std::size_t count) noexcept;
  // Queues the reply that now fills the first `size` bytes of entry `i`; `control` is the
  // space its control messages take in the entry's reply_control.
  // `padding` zeros follow the entry's bytes.
  void queue(std::size_t i, std::size_t size, std::size_t control, std::size_t padding = 0) noexcept;
  static std::span<unsigned char, kReplyControlSize> source_control(Entry& e) noexcept;
  // Writes the send time into the extended replies from reply `from` on.
  void stamp_send_times(std::size_t from) noexcept;

  bool reply_from_destination_;
  std::size_t received_ = 0;  // datagrams in the batch
  std::size_t replies_ = 0;   // replies queued, in datagram order
  std::array<Entry, kCapacity> entries_{};
  std::size_t extended_ = 0;              // extended replies queued
  std::array<::iovec, kCapacity> iov_{};  // entry i's bytes, for its request
  // Reply k's bytes (32, or 64 for an extended reply), then for a padded one the zeros.
  std::array<std::array<::iovec, 2>, kCapacity> reply_iov_{};
  std::array<std::uint32_t, kCapacity> lengths_{};  // each datagram's full length
  std::array<bool, kCapacity> reply_extended_{};
  std::array<MessageHeader, kCapacity> headers_{};
  std::array<MessageHeader, kCapacity> reply_headers_{};
  std::array<std::size_t, kCapacity> reply_of_{};  // the datagram each queued reply answers
};

}  // namespace echovane::socket
