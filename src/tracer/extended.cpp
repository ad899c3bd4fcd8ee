/*
 * Builds and reads the 64-byte datagrams by running the plain codec over the first 32 bytes and
 * placing the remaining fields one by one at fixed offsets. A reply is encoded whole, after which
 * its send time can be overwritten in place. Decoding tests size and marker before it touches any
 * field, but a request passes that test too and reads as a reply with an all-zero report.
 */
#include "tracer/extended.h"

#include <cstring>

namespace echovane::tracer {
namespace {

// Offsets of the fields after the plain Tracer.
constexpr std::size_t kMarkerAt = 32;
constexpr std::size_t kTosAt = 36;
constexpr std::size_t kTtlAt = 37;
constexpr std::size_t kFlagsAt = 38;
constexpr std::size_t kReceiveAt = 40;
constexpr std::size_t kSendAt = 48;
constexpr std::size_t kFlowReceivedAt = 56;

void put_u16(std::uint8_t* at, std::uint16_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// The byte swap yields big-endian only on a little-endian host, which codec.cpp asserts; memcpy
// allows any alignment of `at`.
void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
  const std::uint32_t be = __builtin_bswap32(v);
  std::memcpy(at, &be, sizeof be);
}

void put_u64(std::uint8_t* at, std::uint64_t v) noexcept {
  const std::uint64_t be = __builtin_bswap64(v);
  std::memcpy(at, &be, sizeof be);
}

std::uint16_t get_u16(const std::uint8_t* at) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{at[0]} << 8) | at[1]);
}

std::uint32_t get_u32(const std::uint8_t* at) noexcept {
  std::uint32_t be;
  std::memcpy(&be, at, sizeof be);
  return __builtin_bswap32(be);
}

std::uint64_t get_u64(const std::uint8_t* at) noexcept {
  std::uint64_t be;
  std::memcpy(&be, at, sizeof be);
  return __builtin_bswap64(be);
}

}  // namespace

bool is_extended(std::span<const std::uint8_t> datagram) noexcept {
  // The size test must come first: it keeps the marker read at bytes 32-35 inside the buffer.
  return datagram.size() >= kExtendedSize && get_u32(datagram.data() + kMarkerAt) == kExtendedMarker;
}

void encode_extended_request(const Tracer& t, ExtendedBytes out) noexcept {
  encode(t, out.first<kTracerSize>());
  put_u32(out.data() + kMarkerAt, kExtendedMarker);
  // Clears bytes 36-63 (64 - 36 = 28), so a reused buffer leaks no earlier report into the
  // request.
  std::memset(out.data() + kTosAt, 0, kExtendedSize - kTosAt);
}

void encode_extended_reply(const ExtendedReply& r, ExtendedBytes out) noexcept {
  encode(r.tracer, out.first<kTracerSize>());
  std::uint8_t* p = out.data();
  put_u32(p + kMarkerAt, kExtendedMarker);
  p[kTosAt] = r.report.tos;
  p[kTtlAt] = r.report.ttl;
  put_u16(p + kFlagsAt, r.report.flags);
  put_u64(p + kReceiveAt, r.report.receive_ns);
  put_u64(p + kSendAt, r.report.send_ns);
  put_u64(p + kFlowReceivedAt, r.report.flow_received);
}

// Touches bytes 48-55 alone, so the reply must already be encoded; a later full encode would
// overwrite this value.
void write_send_time(ExtendedBytes reply, std::uint64_t send_ns) noexcept { put_u64(reply.data() + kSendAt, send_ns); }

std::optional<ExtendedReply> decode_extended_reply(std::span<const std::uint8_t> datagram) noexcept {
  if (!is_extended(datagram)) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  ExtendedReply r;
  // Dereferenced unchecked: is_extended has ensured 64 bytes, and decode fails only below 32.
  r.tracer = *decode(datagram);
  r.report.tos = p[kTosAt];
  r.report.ttl = p[kTtlAt];
  r.report.flags = get_u16(p + kFlagsAt);
  r.report.receive_ns = get_u64(p + kReceiveAt);
  r.report.send_ns = get_u64(p + kSendAt);
  r.report.flow_received = get_u64(p + kFlowReceivedAt);
  return r;
}

}  // namespace echovane::tracer
