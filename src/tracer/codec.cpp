#include <bit>
#include <cstring>

#include "tracer/tracer.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ECHOVANE_X86 1
#endif

namespace echovane::tracer {
namespace {

static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");

// In memory the record is four 64-bit words in wire order (the last word holds the two ports
// and the reserved field), so both implementations are byte swaps of four words.
struct Words {
  std::uint64_t w[4];
};

Words to_words(const Tracer& t) noexcept {
  return Words{{t.sequence, t.key, t.payload,
                (std::uint64_t{t.first_port} << 48) | (std::uint64_t{t.last_port} << 32) | std::uint64_t{t.reserved}}};
}

Tracer from_words(const Words& w) noexcept {
  return Tracer{w.w[0],
                w.w[1],
                w.w[2],
                static_cast<std::uint16_t>(w.w[3] >> 48),
                static_cast<std::uint16_t>(w.w[3] >> 32),
                static_cast<std::uint32_t>(w.w[3])};
}

}  // namespace

std::string DecodeError::text() const {
  return "buffer too small, expected at least " + std::to_string(expected) + " bytes";
}

namespace scalar {

void encode(const Tracer& t, Bytes out) noexcept {
  // Each word is stored straight into the output; building the block on the stack first and
  // copying it costs a store-forwarding stall.
  const Words w = to_words(t);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t be = __builtin_bswap64(w.w[i]);
    std::memcpy(out.data() + 8 * i, &be, sizeof be);
  }
}

Tracer decode(const std::uint8_t* in) noexcept {
  Words w;
  std::memcpy(w.w, in, kTracerSize);
  for (auto& word : w.w) word = __builtin_bswap64(word);
  return from_words(w);
}

}  // namespace scalar

namespace avx2 {
#ifdef ECHOVANE_X86
namespace {
// Reverses the bytes inside each 8-byte lane of a 32-byte block.
__attribute__((target("avx2"))) inline __m256i swap_lanes(__m256i v) noexcept {
  const __m256i mask = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                        7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  return _mm256_shuffle_epi8(v, mask);
}
}  // namespace

__attribute__((target("avx2"))) void encode(const Tracer& t, Bytes out) noexcept {
  const Words w = to_words(t);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.w));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), swap_lanes(v));
}

__attribute__((target("avx2"))) Tracer decode(const std::uint8_t* in) noexcept {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  Words w;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w.w), swap_lanes(v));
  return from_words(w);
}
#else
void encode(const Tracer& t, Bytes out) noexcept { scalar::encode(t, out); }
Tracer decode(const std::uint8_t* in) noexcept { return scalar::decode(in); }
#endif
}  // namespace avx2

bool has_avx2() noexcept {
#ifdef ECHOVANE_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

const char* dispatch_mode() noexcept { return has_avx2() ? "x86_64/avx2" : "x86_64/scalar"; }

void encode(const Tracer& t, Bytes out) noexcept {
  if (has_avx2()) {
    avx2::encode(t, out);
  } else {
    scalar::encode(t, out);
  }
}

Result<Tracer, DecodeError> decode(std::span<const std::uint8_t> in) noexcept {
  if (in.size() < kTracerSize) return Err{DecodeError{}};
  return has_avx2() ? avx2::decode(in.data()) : scalar::decode(in.data());
}

}  // namespace echovane::tracer
