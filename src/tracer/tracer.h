#pragma once
// The Tracer: the one 32-byte datagram that client and server exchange. Four big-endian
// 64-bit words; bytes 24-31 carry the server's port range in a reply and are 0 otherwise.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace echovane::tracer {

inline constexpr std::size_t kTracerSize = 32;

struct Tracer {
  std::uint64_t sequence = 0;    // 1, 2, 3, ... per session; 0 in a probe request
  std::uint64_t key = 0;         // shared validation key (--key); 0 is an ordinary key
  std::uint64_t payload = 0;     // random per session (or per probe run); ties a reply to its sender
  std::uint16_t first_port = 0;  // server's base port in a reply, 0 in a request
  std::uint16_t last_port = 0;   // server's last port in a reply, 0 in a request
  std::uint32_t reserved = 0;    // always 0

  friend bool operator==(const Tracer&, const Tracer&) = default;
};

using Bytes = std::span<std::uint8_t, kTracerSize>;

struct DecodeError {
  std::size_t expected = kTracerSize;  // bytes needed
  // "buffer too small, expected at least 32 bytes"
  std::string text() const;
};

// Writes the Tracer's 32 bytes into `out`. Never fails.
void encode(const Tracer& t, Bytes out) noexcept;
// Reads the first 32 bytes of `in`; shorter input is a DecodeError.
Result<Tracer, DecodeError> decode(std::span<const std::uint8_t> in) noexcept;
// The server's reply: sequence, key and payload unchanged, the port range written, reserved 0.
constexpr Tracer reflect(const Tracer& in, std::uint16_t first_port, std::uint16_t last_port) noexcept {
  return Tracer{in.sequence, in.key, in.payload, first_port, last_port, 0};
}

// Whether bytes 24-31 are not all zero: only a reflector's reply carries anything there. A
// reflector that answered replies would answer its own kind for ever, two of them each other.
constexpr bool is_reply(const Tracer& t) noexcept { return t.first_port != 0 || t.last_port != 0 || t.reserved != 0; }

// The two implementations, exposed so tests and benchmarks can compare them. The AVX2 ones
// may only be called when has_avx2() is true.
namespace scalar {
void encode(const Tracer& t, Bytes out) noexcept;
Tracer decode(const std::uint8_t* in) noexcept;
}  // namespace scalar
namespace avx2 {
void encode(const Tracer& t, Bytes out) noexcept;
Tracer decode(const std::uint8_t* in) noexcept;
}  // namespace avx2

// Processor features, detected once and cached.
bool has_avx2() noexcept;
// "x86_64/avx2" or "x86_64/scalar"; the codec uses the implementation this names.
const char* dispatch_mode() noexcept;

}  // namespace echovane::tracer
