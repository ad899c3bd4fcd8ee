#pragma once
// What a public reflector needs to keep a spoofed or careless client from turning it into a
// flood source: an allow-list of source ranges and a per-source rate limit. Pure code with no
// sockets: sessions reduce a sender to a SourceAddress and ask.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sockaddr;

namespace echovane::server {

// A sender's address as the limits see it. A v4-mapped IPv6 address is its IPv4 address.
struct SourceAddress {
  bool v4 = true;
  std::uint64_t high = 0;  // IPv6: the first 64 bits (the /64 prefix); IPv4: 0
  std::uint64_t low = 0;   // IPv6: the last 64 bits; IPv4: the address in the low 32 bits

  friend bool operator==(const SourceAddress&, const SourceAddress&) = default;
};

// The sender of a received datagram (AF_INET or AF_INET6); anything else is 0.0.0.0.
SourceAddress source_of(const sockaddr* address) noexcept;
// From text ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"); for tests and tools.
std::optional<SourceAddress> parse_source(std::string_view text);

// One --allow range: an address and a prefix length, host bits cleared.
struct AllowRange {
  bool v4 = true;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint64_t mask_high = 0;
  std::uint64_t mask_low = 0;

  bool contains(const SourceAddress& s) const noexcept {
    return s.v4 == v4 && (s.high & mask_high) == high && (s.low & mask_low) == low;
  }
  friend bool operator==(const AllowRange&, const AllowRange&) = default;
};

// "10.0.0.0/8", "2001:db8::/32", or an address alone (one host). Host bits below the prefix
// are ignored ("10.1.2.3/8" is 10.0.0.0/8). A v4-mapped IPv6 range of /96 or longer is the
// IPv4 range it maps. The error is the message to show, e.g. "invalid CIDR '10.0.0.0/33':
// prefix length must be 0..=32".
Result<AllowRange, std::string> parse_allow_range(std::string_view text);

// A token bucket per source in a table of fixed size, allocated (and touched) once at start:
// its memory does not grow with the number of sources. Each bucket holds `per_second` tokens
// (one second's worth) and refills at `per_second` per second; a bucket never used is full.
//
// A source is its IPv4 address, or the /64 prefix of its IPv6 address (one host usually owns
// a whole /64). Sources are spread over the buckets by a hash with a random seed chosen at
// start, so which sources share a bucket cannot be known from outside. Sources that collide
// share one bucket, and so one limit between them: a source may then be limited sooner than
// its own rate explains, but the table never answers more than the limit per bucket, so a
// collision can only reduce what is reflected, never let a flood through.
//
// Thread-safe without locks: a bucket is one 64-bit word updated by compare-and-swap.
class SourceRateLimiter {
 public:
  static constexpr std::size_t kBuckets = 65536;

  SourceRateLimiter(std::uint64_t per_second, std::uint64_t seed, std::chrono::steady_clock::time_point start);

  // Whether a datagram from `source` arriving at `now` may be answered; when it may, it
  // spends one token of its bucket.
  bool admit(const SourceAddress& source, std::chrono::steady_clock::time_point now) noexcept;

  std::size_t bucket_of(const SourceAddress& source) const noexcept;

 private:
  // Each bucket is one word: the time (1/16 ns since `start_`) at which it will be full
  // again, the "theoretical arrival time" of the generic cell rate algorithm, which is an
  // exact equivalent of a token bucket. A datagram passes when that time is at most
  // `tolerance_` ahead of now, and pushes it one interval further. 0 is a full bucket.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::uint64_t interval_;   // 1/16 ns per token
  std::uint64_t tolerance_;  // 1/16 ns: how far ahead of now a bucket may run (burst - 1 tokens)
  std::uint64_t seed_;
  std::chrono::steady_clock::time_point start_;
};

// The limits of a server run, shared by its sessions.
struct SourceLimits {
  std::vector<AllowRange> allow;            // empty: every source may be answered
  std::unique_ptr<SourceRateLimiter> rate;  // null: no rate limit

  bool allowed(const SourceAddress& source) const noexcept {
    if (allow.empty()) return true;
    for (const AllowRange& r : allow) {
      if (r.contains(source)) return true;
    }
    return false;
  }
};

}  // namespace echovane::server
