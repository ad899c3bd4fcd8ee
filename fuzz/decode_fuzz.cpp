// The Tracer codec on arbitrary datagrams: any 32 bytes decode, shorter input is the one
// decode error, the two implementations agree, and encoding gives the wire bytes back. The
// extended reply likewise: 64 bytes or more with the marker decode, and encode back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

using namespace echovane::tracer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto decoded = decode(in);
  if (size < kTracerSize) {
    FUZZ_CHECK(!decoded.ok());
    FUZZ_CHECK(decoded.error().text() == "buffer too small, expected at least 32 bytes");
    return 0;
  }
  FUZZ_CHECK(decoded.ok());
  const Tracer t = *decoded;

  // Bytes past the first 32 are ignored: a longer datagram is its first 32 bytes.
  const Tracer reference = scalar::decode(data);
  FUZZ_CHECK(t == reference);
  if (has_avx2()) FUZZ_CHECK(avx2::decode(data) == reference);

  std::array<std::uint8_t, kTracerSize> out{};
  encode(t, out);
  FUZZ_CHECK(std::memcmp(out.data(), data, kTracerSize) == 0);
  std::array<std::uint8_t, kTracerSize> scalar_out{};
  scalar::encode(t, scalar_out);
  FUZZ_CHECK(scalar_out == out);
  if (has_avx2()) {
    std::array<std::uint8_t, kTracerSize> avx2_out{};
    avx2::encode(t, avx2_out);
    FUZZ_CHECK(avx2_out == out);
  }

  // The wire is big-endian: byte 0 is the top byte of the sequence, bytes 24-25 the first port.
  FUZZ_CHECK((t.sequence >> 56) == data[0]);
  FUZZ_CHECK(t.first_port == ((data[24] << 8) | data[25]));
  FUZZ_CHECK(t.last_port == ((data[26] << 8) | data[27]));

  // Extended: exactly the datagrams of 64 bytes or more with the marker, and they encode back.
  const auto extended = decode_extended_reply(in);
  FUZZ_CHECK(extended.has_value() ==
             (size >= kExtendedSize && data[32] == 0x45 && data[33] == 0x56 && data[34] == 0x58 && data[35] == 0x31));
  if (extended) {
    FUZZ_CHECK(extended->tracer == t);
    std::array<std::uint8_t, kExtendedSize> ext_out{};
    encode_extended_reply(*extended, ext_out);
    FUZZ_CHECK(std::memcmp(ext_out.data(), data, kExtendedSize) == 0);
  }

  // Whatever the request carried in bytes 24-31, the reply holds the range and a zero tail.
  const Tracer reply = reflect(t, 5000, 5003);
  FUZZ_CHECK(reply.sequence == t.sequence && reply.key == t.key && reply.payload == t.payload);
  FUZZ_CHECK(reply.first_port == 5000 && reply.last_port == 5003 && reply.reserved == 0);
  return 0;
}
