#pragma once
// The extended Tracer: 64 bytes in which a reflector reports what it saw of a request. The
// request is a plain Tracer (bytes 24-31 zero) followed by the marker and 28 zero bytes; the
// reply is the plain reply followed by the marker and the server's report. All fields are
// big-endian. A reflector that does not know the extension answers the first 32 bytes with a
// plain reply, which is how a client learns that it talks to one.
//
//   bytes  0-31  plain Tracer (request) / plain reply
//   bytes 32-35  marker 0x45565831
//   byte  36     tos: the TOS / traffic-class byte the request arrived with (DSCP, ECN)
//   byte  37     ttl: the TTL / hop limit the request arrived with
//   bytes 38-39  flags (kTosKnown, kTtlKnown, kKernelReceiveStamp, kClockSynchronised)
//   bytes 40-47  receive time, ns since the Unix epoch on the real-time clock
//   bytes 48-55  send time, likewise, read as late as possible before the reply is sent
//   bytes 56-63  flow_received: extended requests of this flow the server has received, this
//                one included (plain ones are not counted, so that they cost nothing more)
//
// Bytes 36-63 of a request are zero; a reflector does not look at them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tracer/tracer.h"

namespace echovane::tracer {

inline constexpr std::size_t kExtendedSize = 64;
inline constexpr std::uint32_t kExtendedMarker = 0x45565831;  // "EVX1"

using ExtendedBytes = std::span<std::uint8_t, kExtendedSize>;

// Bits of ExtendedReport::flags; the others are zero.
inline constexpr std::uint16_t kTosKnown = 0x0001;            // `tos` is the byte the request carried
inline constexpr std::uint16_t kTtlKnown = 0x0002;            // `ttl` is the TTL it arrived with
inline constexpr std::uint16_t kKernelReceiveStamp = 0x0004;  // receive_ns is the kernel's stamp
inline constexpr std::uint16_t kClockSynchronised = 0x0008;   // the server's clock is synchronised

// What the reflector writes after the plain reply.
struct ExtendedReport {
  std::uint8_t tos = 0;  // DSCP in the high six bits, ECN in the low two; 0 unless kTosKnown
  std::uint8_t ttl = 0;  // 0 unless kTtlKnown
  std::uint16_t flags = 0;
  std::uint64_t receive_ns = 0;     // when the request arrived (real-time clock)
  std::uint64_t send_ns = 0;        // when the reply was handed to the system; >= receive_ns on one clock
  std::uint64_t flow_received = 0;  // 1 for a flow's first extended request seen, then +1 per one

  friend bool operator==(const ExtendedReport&, const ExtendedReport&) = default;
};

struct ExtendedReply {
  Tracer tracer;  // the plain reply in bytes 0-31
  ExtendedReport report;

  friend bool operator==(const ExtendedReply&, const ExtendedReply&) = default;
};

// Whether `datagram` (as received, at its full length) is an extended Tracer: at least
// 64 bytes, with the marker at bytes 32-35. Nothing else about it is checked here.
bool is_extended(std::span<const std::uint8_t> datagram) noexcept;

// The 64-byte request for `t` (whose bytes 24-31 should be zero): its plain encoding, the
// marker, zeros.
void encode_extended_request(const Tracer& t, ExtendedBytes out) noexcept;

// Writes the whole reply into `out`.
void encode_extended_reply(const ExtendedReply& r, ExtendedBytes out) noexcept;
// Rewrites only the send time of an encoded reply (the last thing set before it is sent).
void write_send_time(ExtendedBytes reply, std::uint64_t send_ns) noexcept;

// Reads an extended reply; nothing when `datagram` is shorter than 64 bytes or does not carry
// the marker (a plain reflector's 32-byte answer, for instance).
std::optional<ExtendedReply> decode_extended_reply(std::span<const std::uint8_t> datagram) noexcept;

// The TOS byte of the reply to a request that arrived with `request_tos`: the same DSCP, and
// ECT(0) when the request was ECN-capable (ECT(0), ECT(1) or CE), never CE itself, so that a
// mark set on the way out is not copied onto the way back (RFC 3168, section 5).
constexpr std::uint8_t reply_tos(std::uint8_t request_tos) noexcept {
  constexpr std::uint8_t kEcnMask = 0x03;
  constexpr std::uint8_t kEct0 = 0x02;
  const std::uint8_t dscp = request_tos & static_cast<std::uint8_t>(~kEcnMask);
  return (request_tos & kEcnMask) != 0 ? static_cast<std::uint8_t>(dscp | kEct0) : dscp;
}

// The TTL / hop limit every extended reply is sent with, so that the client can read the
// hops of the way back as 64 minus what it receives.
inline constexpr int kReplyTtl = 64;

}  // namespace echovane::tracer
