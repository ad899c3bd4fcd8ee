#include "socket/datagram_batch.h"

#include <cerrno>

#include "socket/stamps.h"
#include "socket/udp.h"

namespace echovane::socket {
namespace {

// In the category of Asio's own errors, so that results compare equal to asio::error values.
std::error_code last_error() noexcept { return {errno, asio::system_category()}; }

// What padded replies send after their 64 bytes: only ever read.
std::uint8_t padding_zeros[DatagramBatch::kMaxPaddedSize - tracer::kExtendedSize] = {};

}  // namespace

// The part of an entry's reply control that takes the reply's source address.
std::span<unsigned char, kReplyControlSize> DatagramBatch::source_control(Entry& e) noexcept {
  return std::span<unsigned char, kReplyControlSize>(e.reply_control.data(), kReplyControlSize);
}

DatagramBatch::DatagramBatch(bool reply_from_destination) noexcept : reply_from_destination_(reply_from_destination) {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    iov_[i] = ::iovec{entries_[i].bytes.data(), entries_[i].bytes.size()};  // 64: an extended request fits
    ::msghdr& h = headers_[i].msg_hdr;
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
  }
  rearm(kCapacity);
}

void DatagramBatch::rearm(std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    ::msghdr& h = headers_[i].msg_hdr;
    h.msg_name = entries_[i].sender.data();
    h.msg_namelen = static_cast<socklen_t>(entries_[i].sender.capacity());
    // Always armed: besides the destination (for replies from it), every datagram brings how
    // it arrived, which an extended reply reports.
    h.msg_control = entries_[i].received_control.data();
    h.msg_controllen = entries_[i].received_control.size();
    h.msg_flags = 0;
  }
}

std::size_t DatagramBatch::receive(int fd, std::error_code& ec) noexcept {
  rearm(received_);
  received_ = 0;
  replies_ = 0;
  extended_ = 0;
#if defined(__linux__)
  // MSG_DONTWAIT without a time-out: take what is queued now, never wait for more. MSG_TRUNC
  // reports each datagram's full length, for the reply to a padded request.
  const int n = ::recvmmsg(fd, headers_.data(), kCapacity, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    ec = last_error();
    return 0;
  }
  received_ = static_cast<std::size_t>(n);
#else
  while (received_ < kCapacity) {
    const ssize_t n = ::recvmsg(fd, &headers_[received_].msg_hdr, MSG_TRUNC);
    if (n < 0) {
      if (received_ == 0) {
        ec = last_error();
        return 0;
      }
      break;
    }
    headers_[received_].msg_len = static_cast<unsigned int>(n);
    ++received_;
  }
#endif
  for (std::size_t i = 0; i < received_; ++i) {
    Entry& e = entries_[i];
    // The bytes kept are at most the buffer's; the full length is kept beside them.
    lengths_[i] = headers_[i].msg_len;
    if (headers_[i].msg_len > e.bytes.size()) headers_[i].msg_len = static_cast<unsigned int>(e.bytes.size());
    const socklen_t capacity = static_cast<socklen_t>(e.sender.capacity());
    const socklen_t len = headers_[i].msg_hdr.msg_namelen;
    e.sender_length = len < capacity ? len : capacity;
    e.sender.resize(e.sender_length);
  }
  ec.clear();
  return received_;
}

std::optional<asio::ip::address> DatagramBatch::reached(std::size_t i) const noexcept {
  if (!reply_from_destination_) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  switch (reached_address(headers_[i].msg_hdr, bytes)) {
    case 4:
      return asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
    case 16:
      return asio::ip::address_v6(bytes);
    default:
      return std::nullopt;
  }
}

void DatagramBatch::queue_reply(std::size_t i, const tracer::Tracer& reply) noexcept {
  Entry& e = entries_[i];
  tracer::encode(reply, tracer::Bytes(e.bytes.data(), tracer::kTracerSize));
  std::size_t control = 0;
  if (reply_from_destination_) control = reply_control_for(headers_[i].msg_hdr, source_control(e));
  reply_extended_[replies_] = false;
  queue(i, tracer::kTracerSize, control);
}

void DatagramBatch::queue_extended_reply(std::size_t i, const tracer::ExtendedReply& reply, int tos, int ttl,
                                         std::size_t size) noexcept {
  Entry& e = entries_[i];
  tracer::encode_extended_reply(reply, tracer::ExtendedBytes(e.bytes));
  std::size_t control = 0;
  if (reply_from_destination_) control = reply_control_for(headers_[i].msg_hdr, source_control(e));
  // An IPv4 destination, also as a v4-mapped address on an IPv6 socket, takes the IPv4 marks.
  const bool ip_level = e.sender.address().is_v4() || e.sender.address().to_v6().is_v4_mapped();
  control += put_reply_marks(
      std::span<unsigned char, kReplyMarksSize>(e.reply_control.data() + control, kReplyMarksSize), ip_level, tos, ttl);
  reply_extended_[replies_] = true;
  ++extended_;
  const std::size_t padded = size > kMaxPaddedSize ? kMaxPaddedSize : size;
  queue(i, tracer::kExtendedSize, control, padded > tracer::kExtendedSize ? padded - tracer::kExtendedSize : 0);
}

void DatagramBatch::queue(std::size_t i, std::size_t size, std::size_t control, std::size_t padding) noexcept {
  Entry& e = entries_[i];
  reply_iov_[replies_][0] = ::iovec{e.bytes.data(), size};
  reply_iov_[replies_][1] = ::iovec{padding_zeros, padding};
  ::msghdr& h = reply_headers_[replies_].msg_hdr;
  h = ::msghdr{};
  // A sender without an address (a connected, unnamed peer) is answered without one.
  h.msg_name = e.sender_length != 0 ? e.sender.data() : nullptr;
  h.msg_namelen = e.sender_length;
  h.msg_iov = reply_iov_[replies_].data();
  h.msg_iovlen = padding != 0 ? 2 : 1;
  if (control != 0) {
    h.msg_control = e.reply_control.data();
    h.msg_controllen = control;
  }
  reply_of_[replies_] = i;
  ++replies_;
}

void DatagramBatch::stamp_send_times(std::size_t from) noexcept {
  // One reading for the whole call: the replies are handed to the system together.
  const std::uint64_t now = realtime_ns();
  for (std::size_t k = from; k < replies_; ++k) {
    if (reply_extended_[k]) {
      tracer::write_send_time(tracer::ExtendedBytes(entries_[reply_of_[k]].bytes), now);
    }
  }
}

std::size_t DatagramBatch::send(int fd, std::size_t from, std::error_code& ec) noexcept {
  ec.clear();
  if (from >= replies_) return 0;
  if (extended_ != 0) stamp_send_times(from);
#if defined(__linux__)
  // One reply goes out with sendmsg: for a lone datagram that is the cheaper call.
  if (replies_ - from == 1) {
    if (::sendmsg(fd, &reply_headers_[from].msg_hdr, kSendFlags) < 0) {
      ec = last_error();
      return 0;
    }
    return 1;
  }
  const int n = ::sendmmsg(fd, reply_headers_.data() + from, static_cast<unsigned int>(replies_ - from), kSendFlags);
  if (n < 0) {
    ec = last_error();
    return 0;
  }
  return static_cast<std::size_t>(n);
#else
  std::size_t sent = 0;
  for (std::size_t k = from; k < replies_; ++k) {
    if (::sendmsg(fd, &reply_headers_[k].msg_hdr, kSendFlags) < 0) {
      if (sent == 0) ec = last_error();
      break;
    }
    ++sent;
  }
  return sent;
#endif
}

}  // namespace echovane::socket
