#include "tracer/tracer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace echovane::tracer {
namespace {

using Buf = std::array<std::uint8_t, kTracerSize>;

Buf encoded(const Tracer& t) {
  Buf b{};
  encode(t, b);
  return b;
}

Tracer random_tracer(std::mt19937_64& rng) {
  return Tracer{rng(),
                rng(),
                rng(),
                static_cast<std::uint16_t>(rng()),
                static_cast<std::uint16_t>(rng()),
                static_cast<std::uint32_t>(rng())};
}

TEST(TracerCodec, WireLayoutIsFourBigEndianWords) {
  const Tracer t{0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132, 0x3334, 0x35363738};
  const Buf expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                     0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  EXPECT_EQ(encoded(t), expected);

  Buf scalar_out{};
  scalar::encode(t, scalar_out);
  EXPECT_EQ(scalar_out, expected);
  EXPECT_EQ(scalar::decode(expected.data()), t);
}

TEST(TracerCodec, RoundTripKeepsEveryField) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  std::vector<Tracer> cases = {
      Tracer{},
      Tracer{u64max, u64max, u64max, 0xffff, 0xffff, 0xffffffff},
      Tracer{1, 0, 0x8000000000000000, 5000, 5003, 0},
      Tracer{0, 42, 1, 0, 0, 1},
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) cases.push_back(random_tracer(rng));
  for (const Tracer& t : cases) {
    const Buf b = encoded(t);
    const auto back = decode(b);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(*back, t) << "sequence " << t.sequence;
  }
}

TEST(TracerCodec, Avx2MatchesScalarByteForByte) {
  // The avx2 functions are called directly below, bypassing dispatch, and would hit illegal
  // instructions on a processor lacking them.
  if (!has_avx2()) GTEST_SKIP() << "processor without AVX2";
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const Tracer t = random_tracer(rng);
    Buf a{}, s{};
    avx2::encode(t, a);
    scalar::encode(t, s);
    ASSERT_EQ(a, s) << "iteration " << i;

    // Decoding random bytes rather than encoder output keeps this comparison independent of
    // encode.
    Buf raw;
    for (auto& byte : raw) byte = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(avx2::decode(raw.data()), scalar::decode(raw.data())) << "iteration " << i;
  }
}

TEST(TracerCodec, DispatchModeNamesTheProcessorTest) {
  EXPECT_STREQ(dispatch_mode(), has_avx2() ? "x86_64/avx2" : "x86_64/scalar");
}

TEST(TracerCodec, ShortBuffersAreDecodeErrors) {
  const std::vector<std::uint8_t> bytes(40, 0xab);
  // The backing vector holds 40 bytes, so only the span's length can trigger the error; 31 is one
  // short of the minimum.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{31}}) {
    SCOPED_TRACE(len);
    const auto r = decode(std::span<const std::uint8_t>(bytes.data(), len));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "buffer too small, expected at least 32 bytes");
  }
}

TEST(TracerCodec, LongerBufferDecodesItsFirst32Bytes) {
  const Tracer t{9, 77, 1234, 0, 0, 0};
  // The 0xee filler stays in bytes 32 to 39, past the encoded tracer.
  std::vector<std::uint8_t> bytes(40, 0xee);
  const Buf b = encoded(t);
  std::memcpy(bytes.data(), b.data(), b.size());
  const auto r = decode(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t);
}

TEST(TracerReflect, WritesPortRangeAndDiscardsBytes24To31) {
  constexpr std::uint64_t K = 0xfeedfacecafebeef;
  constexpr std::uint64_t P = 0x0123456789abcdef;
  const Tracer clean{5, K, P, 0, 0, 0};
  const Tracer dirty{5, K, P, 0xdead, 0xbeef, 0xffffffff};
  for (const Tracer& in : {clean, dirty}) {
    const Tracer out = reflect(in, 5000, 5003);
    EXPECT_EQ(out, (Tracer{5, K, P, 5000, 5003, 0}));
    const Buf b = encoded(out);
    // 5000 = 0x1388, 5003 = 0x138b, then four zero bytes.
    const Buf tail_expected{0x13, 0x88, 0x13, 0x8b, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(b.begin() + 24, b.end(), tail_expected.begin()));
  }
  // Compiles only while reflect is usable in constant expressions: 4 and 5 become 7 and 8, and 6
  // becomes 0.
  static_assert(reflect(Tracer{1, 2, 3, 4, 5, 6}, 7, 8) == Tracer{1, 2, 3, 7, 8, 0});
}

}  // namespace
}  // namespace echovane::tracer
