#include "server/source_limits.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace echovane::server {
namespace {

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_v4_mapped(const std::uint8_t* a) noexcept {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

SourceAddress from_v6_bytes(const std::uint8_t* a) noexcept {
  if (is_v4_mapped(a)) return SourceAddress{true, 0, load_be64(a + 8) & 0xffffffffULL};
  return SourceAddress{false, load_be64(a), load_be64(a + 8)};
}

// A mask of the top `bits` of a 64-bit word (0..=64).
std::uint64_t top_bits(unsigned bits) noexcept { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

// The finaliser of MurmurHash3: cheap, and every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// 1/16 ns per token, rounded up so that the rate admitted never exceeds the one asked for.
std::uint64_t token_interval(std::uint64_t per_second) noexcept {
  constexpr std::uint64_t kSecond = 16'000'000'000ULL;
  if (per_second == 0) return kSecond;
  // At 3 per second this gives 5333333334, not 5333333333, so three intervals span slightly more
  // than a second.
  return (kSecond + per_second - 1) / per_second;
}

}  // namespace

SourceAddress source_of(const sockaddr* address) noexcept {
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return SourceAddress{true, 0, ntohl(in.sin_addr.s_addr)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return from_v6_bytes(in6.sin6_addr.s6_addr);
  }
  return SourceAddress{};
}

std::optional<SourceAddress> parse_source(std::string_view text) {
  const std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return SourceAddress{true, 0, ntohl(a4.s_addr)};
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return from_v6_bytes(a6.s6_addr);
  return std::nullopt;
}

Result<AllowRange, std::string> parse_allow_range(std::string_view text) {
  const auto invalid = [&](std::string_view why) { return Err{fmt::format("invalid CIDR '{}': {}", text, why)}; };
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  if (address.find('\0') != std::string::npos) return invalid("not an IPv4 or IPv6 address");
  in_addr a4{};
  in6_addr a6{};
  bool v4 = false;
  unsigned max_prefix = 128;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    v4 = true;
    max_prefix = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
    return invalid("not an IPv4 or IPv6 address");
  }
  unsigned prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix, 10);
    // Plain decimal as every number of the command line, so "08" is refused like "010" is; the
    // address's parts are held to the same by inet_pton.
    const bool leading_zero = digits.size() > 1 && digits.front() == '0';
    if (digits.empty() || leading_zero || ec != std::errc{} || end != digits.data() + digits.size() ||
        prefix > max_prefix) {
      return invalid(fmt::format("prefix length must be 0..={}", max_prefix));
    }
  }

  AllowRange r;
  if (!v4 && prefix >= 96 && is_v4_mapped(a6.s6_addr)) {
    v4 = true;
    prefix -= 96;
    std::memcpy(&a4, a6.s6_addr + 12, sizeof a4);
  }
  if (v4) {
    r.v4 = true;
    r.mask_low = top_bits(prefix) >> 32;
    r.low = ntohl(a4.s_addr) & r.mask_low;
  } else {
    r.v4 = false;
    r.mask_high = top_bits(prefix < 64 ? prefix : 64);
    r.mask_low = top_bits(prefix > 64 ? prefix - 64 : 0);
    r.high = load_be64(a6.s6_addr) & r.mask_high;
    r.low = load_be64(a6.s6_addr + 8) & r.mask_low;
  }
  return r;
}

// tolerance_ is computed from interval_, so interval_ must stay declared before it. At 1000 per
// second the interval is 16000000 and the tolerance 999 times that: a full bucket passes 1000
// datagrams at one instant and refuses the next.
SourceRateLimiter::SourceRateLimiter(std::uint64_t per_second, std::uint64_t seed,
                                     std::chrono::steady_clock::time_point start)
    : buckets_(new std::atomic<std::uint64_t>[kBuckets]),
      interval_(token_interval(per_second)),
      tolerance_(interval_ * ((per_second == 0 ? 1 : per_second) - 1)),
      seed_(seed),
      start_(start) {
  // Written now, so that every page of the table is resident from the start and the memory
  // stays flat however many sources appear.
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

std::size_t SourceRateLimiter::bucket_of(const SourceAddress& source) const noexcept {
  // IPv6 sources are keyed by their /64 prefix, IPv4 sources by their address with bit 63
  // set; should an IPv4 key equal some /64, the two only share a bucket, which is safe.
  const std::uint64_t key = source.v4 ? (source.low | (std::uint64_t{1} << 63)) : source.high;
  // The mask selects a valid index only while kBuckets is a power of two.
  return static_cast<std::size_t>(mix(key ^ seed_) & (kBuckets - 1));
}

bool SourceRateLimiter::admit(const SourceAddress& source, std::chrono::steady_clock::time_point now) noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  // A time before start_ counts as 0; converted to unsigned it would become a huge value.
  const std::uint64_t t = since > 0 ? static_cast<std::uint64_t>(since) * 16 : 0;
  std::atomic<std::uint64_t>& bucket = buckets_[bucket_of(source)];
  std::uint64_t due = bucket.load(std::memory_order_relaxed);
  for (;;) {
    // A due time in the past counts as now, so an idle bucket never saves up more than its full
    // burst.
    const std::uint64_t from = due > t ? due : t;
    // A refusal leaves the bucket unchanged, so refused datagrams do not delay the next token.
    if (from - t > tolerance_) return false;
    // A failed exchange loads the current value into due, and the loop decides again from it, so
    // two threads cannot spend the same token. Relaxed order suffices because the word guards no
    // other data.
    if (bucket.compare_exchange_weak(due, from + interval_, std::memory_order_relaxed)) return true;
  }
}

}  // namespace echovane::server
