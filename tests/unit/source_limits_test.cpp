// The server's source limits without sockets: allow-list ranges as parsed and matched, and
// the per-source token buckets against a clock the test drives.
#include "server/source_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace echovane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SourceAddress addr(const char* text) {
  const auto a = parse_source(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SourceAddress{});
}

TEST(AllowRange, ParsesAndMatchesEachFamily) {
  struct Case {
    const char* range;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.0", "9.255.255.255", "::a00:1"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.1.2.3"}},  // host bits are ignored
      {"127.0.0.2", {"127.0.0.2", "::ffff:127.0.0.2"}, {"127.0.0.3", "127.0.0.1"}},
      {"127.0.0.2/32", {"127.0.0.2"}, {"127.0.0.3"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"2001:db9::1", "10.0.0.1"}},
      {"2001:db8:0:1::/64", {"2001:db8:0:1::5"}, {"2001:db8:0:2::5"}},
      {"2001:db8::1:0/127", {"2001:db8::1:0", "2001:db8::1:1"}, {"2001:db8::1:2"}},
      {"::1", {"::1"}, {"::2", "127.0.0.1"}},
      {"::/0", {"::1", "2001:db8::1"}, {"127.0.0.1", "::ffff:127.0.0.1"}},
      // A v4-mapped range is the IPv4 range it maps, so IPv4 senders match it.
      {"::ffff:192.168.0.0/112", {"192.168.7.7", "::ffff:192.168.1.1"}, {"192.169.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = parse_allow_range(c.range);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const char* a : c.inside) EXPECT_TRUE(r->contains(addr(a))) << a;
    for (const char* a : c.outside) EXPECT_FALSE(r->contains(addr(a))) << a;
  }
}

TEST(AllowRange, RefusesWhatIsNotARange) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"10.0.0.0/33", "invalid CIDR '10.0.0.0/33': prefix length must be 0..=32"},
      {"::/129", "invalid CIDR '::/129': prefix length must be 0..=128"},
      {"10.0.0.0/", "invalid CIDR '10.0.0.0/': prefix length must be 0..=32"},
      {"10.0.0.0/+8", "invalid CIDR '10.0.0.0/+8': prefix length must be 0..=32"},
      {"10.0.0.0/-1", "invalid CIDR '10.0.0.0/-1': prefix length must be 0..=32"},
      {"10.0.0.0/8/9", "invalid CIDR '10.0.0.0/8/9': prefix length must be 0..=32"},
      {"10.0.0.0/8 ", "invalid CIDR '10.0.0.0/8 ': prefix length must be 0..=32"},
      // Leading zeros, refused in every part as in every number of the command line.
      {"127.0.0.1/08", "invalid CIDR '127.0.0.1/08': prefix length must be 0..=32"},
      {"127.0.0.1/00", "invalid CIDR '127.0.0.1/00': prefix length must be 0..=32"},
      {"::1/0128", "invalid CIDR '::1/0128': prefix length must be 0..=128"},
      {"127.0.0.01/8", "invalid CIDR '127.0.0.01/8': not an IPv4 or IPv6 address"},
      {"::ffff:10.0.0.01/104", "invalid CIDR '::ffff:10.0.0.01/104': not an IPv4 or IPv6 address"},
      {"", "invalid CIDR '': not an IPv4 or IPv6 address"},
      {"10.0.0/8", "invalid CIDR '10.0.0/8': not an IPv4 or IPv6 address"},
      {"localhost/8", "invalid CIDR 'localhost/8': not an IPv4 or IPv6 address"},
      {"fe80::1%lo/64", "invalid CIDR 'fe80::1%lo/64': not an IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_allow_range(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  const std::string with_nul("10.0.0.1\0/8", 11);
  EXPECT_FALSE(parse_allow_range(with_nul).ok());
}

TEST(SourceLimits, EmptyAllowListAllowsEverySourceAndAnyRangeMayMatch) {
  SourceLimits limits;
  EXPECT_TRUE(limits.allowed(addr("203.0.113.9")));
  limits.allow.push_back(*parse_allow_range("127.0.0.2/32"));
  limits.allow.push_back(*parse_allow_range("2001:db8::/32"));
  EXPECT_TRUE(limits.allowed(addr("127.0.0.2")));
  EXPECT_TRUE(limits.allowed(addr("2001:db8::7")));
  EXPECT_FALSE(limits.allowed(addr("127.0.0.3")));
  EXPECT_FALSE(limits.allowed(addr("::1")));
}

// Admits from `source` at `at` until the first refusal (at most `limit` tries); returns how many passed.
int admitted_in_a_row(SourceRateLimiter& r, const SourceAddress& source, Clock::time_point at, int limit = 1'000'000) {
  int n = 0;
  while (n < limit && r.admit(source, at)) ++n;
  return n;
}

TEST(SourceRateLimiter, StartsFullHoldsOneSecondAndRefillsAtTheRate) {
  const auto t0 = Clock::now();
  SourceRateLimiter r(100, 1, t0);
  const SourceAddress a = addr("127.0.0.9");
  EXPECT_EQ(admitted_in_a_row(r, a, t0), 100);  // a fresh bucket is full: one second's worth
  EXPECT_FALSE(r.admit(a, t0 + 9ms));           // a token takes 10 ms to come back
  EXPECT_TRUE(r.admit(a, t0 + 10ms));
  EXPECT_FALSE(r.admit(a, t0 + 10ms));
  EXPECT_EQ(admitted_in_a_row(r, a, t0 + 510ms), 50);
  // An idle bucket fills up to one second's worth, never more.
  EXPECT_EQ(admitted_in_a_row(r, a, t0 + 60s), 100);
}

TEST(SourceRateLimiter, LongRunRateIsTheLimitWhateverTheOffer) {
  const auto t0 = Clock::now();
  for (const std::uint64_t rate : {1ULL, 7ULL, 1000ULL, 333'333ULL}) {
    SCOPED_TRACE(rate);
    SourceRateLimiter r(rate, 2, t0);
    const SourceAddress a = addr("192.0.2.1");
    // Ten times the limit for ten seconds, evenly spaced.
    const std::uint64_t offered = rate * 100;
    std::uint64_t passed = 0;
    for (std::uint64_t i = 0; i < offered; ++i) {
      const auto at = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 10'000'000'000ULL / offered));
      if (r.admit(a, at)) ++passed;
    }
    // The burst of the first second, then the rate: 11 seconds' worth at most.
    EXPECT_LE(passed, rate * 11);
    EXPECT_GE(passed, rate * 11 - rate / 100 - 1);
  }
}

TEST(SourceRateLimiter, SourcesHaveTheirOwnBucketsUnlessTheyShareOne) {
  const auto t0 = Clock::now();
  SourceRateLimiter r(3, 42, t0);
  // IPv4 addresses are sources of their own; a v4-mapped address is the same source.
  EXPECT_EQ(admitted_in_a_row(r, addr("10.0.0.1"), t0), 3);
  EXPECT_FALSE(r.admit(addr("::ffff:10.0.0.1"), t0));
  // One IPv6 /64 is one source.
  EXPECT_EQ(admitted_in_a_row(r, addr("2001:db8:1:2::1"), t0), 3);
  EXPECT_FALSE(r.admit(addr("2001:db8:1:2:ffff::9"), t0));

  // Find a source in another bucket, and one in the same bucket as 10.0.0.1.
  const SourceAddress first = addr("10.0.0.1");
  SourceAddress apart{}, together{};
  bool have_apart = false, have_together = false;
  for (std::uint64_t v = 0x0b000000; !(have_apart && have_together); ++v) {
    const SourceAddress s{true, 0, v};
    if (r.bucket_of(s) == r.bucket_of(first)) {
      together = s;
      have_together = true;
    } else if (!have_apart) {
      apart = s;
      have_apart = true;
    }
  }
  EXPECT_EQ(admitted_in_a_row(r, apart, t0), 3);
  // A colliding source shares the spent bucket: it is limited with it, never given more.
  EXPECT_FALSE(r.admit(together, t0));
}

TEST(SourceRateLimiter, ConcurrentCallersNeverSpendMoreThanTheBucketHolds) {
  const auto t0 = Clock::now();
  SourceRateLimiter r(50'000, 3, t0);
  const SourceAddress a = addr("198.51.100.1");
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40'000; ++i) {
        if (r.admit(a, t0)) passed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 50'000);
}

}  // namespace
}  // namespace echovane::server
