// The extended Tracer's wire format and the server's flow table.
#include "tracer/extended.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <vector>

#include "server/flow_table.h"

namespace echovane {
namespace {

using tracer::ExtendedReply;
using tracer::Tracer;
using Buf = std::array<std::uint8_t, tracer::kExtendedSize>;

TEST(ExtendedWire, ReplyLayoutIsBigEndianAfterThePlainReply) {
  const ExtendedReply r{Tracer{0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 5000, 5003, 0},
                        {0xB9, 63, 0x000F, 0x3132333435363738, 0x4142434445464748, 0x5152535455565758}};
  Buf b{};
  tracer::encode_extended_reply(r, b);
  const Buf expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                     0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x13, 0x88, 0x13, 0x8B, 0x00, 0x00, 0x00, 0x00,
                     0x45, 0x56, 0x58, 0x31, 0xB9, 63,   0x00, 0x0F, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                     0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
  EXPECT_EQ(b, expected);
  EXPECT_EQ(tracer::decode_extended_reply(b), r);

  tracer::write_send_time(b, 0x0A0B0C0D0E0F1011);
  const auto back = tracer::decode_extended_reply(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->report.send_ns, 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(back->report.receive_ns, r.report.receive_ns);
  EXPECT_EQ(back->report.flow_received, r.report.flow_received);
}

TEST(ExtendedWire, RequestIsThePlainTracerTheMarkerAndZeros) {
  const Tracer t{5, 7, 9, 0, 0, 0};
  Buf b;
  b.fill(0xEE);  // what the request does not write must not survive
  tracer::encode_extended_request(t, b);
  std::array<std::uint8_t, tracer::kTracerSize> plain{};
  tracer::encode(t, plain);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), b.begin()));
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 32, b.begin() + 36)),
            (std::vector<std::uint8_t>{0x45, 0x56, 0x58, 0x31}));
  for (std::size_t i = 36; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_TRUE(tracer::is_extended(b));
}

// Which datagrams count as extended: the length as received and the marker decide.
TEST(ExtendedWire, OnlySixtyFourBytesWithTheMarkerAreExtended) {
  Buf b{};
  tracer::encode_extended_request(Tracer{1, 2, 3, 0, 0, 0}, b);
  std::array<std::uint8_t, 100> longer{};
  std::memcpy(longer.data(), b.data(), b.size());
  struct Case {
    const char* name;
    std::span<const std::uint8_t> bytes;
    bool extended;
  } cases[] = {
      {"64 bytes, marker", b, true},
      {"100 bytes, marker", longer, true},
      {"63 bytes, marker", std::span<const std::uint8_t>(b).first(63), false},
      {"40 bytes", std::span<const std::uint8_t>(b).first(40), false},
      {"32 bytes", std::span<const std::uint8_t>(b).first(32), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tracer::is_extended(c.bytes), c.extended);
    EXPECT_EQ(tracer::decode_extended_reply(c.bytes).has_value(), c.extended);
  }
  for (std::size_t at = 32; at < 36; ++at) {
    Buf wrong = b;
    wrong[at] ^= 0x01;
    EXPECT_FALSE(tracer::is_extended(wrong)) << "marker byte " << at;
  }
}

TEST(ExtendedWire, ReplyKeepsTheDscpAndNeverEchoesCongestion) {
  struct Case {
    std::uint8_t request, reply;
  } cases[] = {
      {0x00, 0x00},  // not ECN-capable, best effort
      {0xB8, 0xB8},  // EF, not ECN-capable
      {0xBA, 0xBA},  // EF, ECT(0)
      {0xB9, 0xBA},  // EF, ECT(1): answered with ECT(0)
      {0xBB, 0xBA},  // EF, CE: the forward mark is not copied back
      {0x03, 0x02},  // best effort, CE
  };
  for (const Case& c : cases) EXPECT_EQ(tracer::reply_tos(c.request), c.reply) << "request tos " << int(c.request);
}

server::FlowKey v4_flow(std::uint32_t address, std::uint16_t port, std::uint64_t payload) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  in.sin_port = htons(port);
  return server::flow_key_of(reinterpret_cast<const sockaddr*>(&in), payload);
}

TEST(FlowTable, EachOfAddressPortAndPayloadMakesAFlow) {
  server::FlowTable t(64, 1);
  const auto a = v4_flow(0x7F000001, 4000, 9);
  EXPECT_EQ(t.count(a), 1u);
  EXPECT_EQ(t.count(a), 2u);
  EXPECT_EQ(t.count(v4_flow(0x7F000002, 4000, 9)), 1u);   // another address
  EXPECT_EQ(t.count(v4_flow(0x7F000001, 4001, 9)), 1u);   // another source port
  EXPECT_EQ(t.count(v4_flow(0x7F000001, 4000, 10)), 1u);  // another payload
  EXPECT_EQ(t.count(a), 3u);

  // An IPv4 client seen through an IPv6 socket (::ffff:127.0.0.1) is the same flow.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(4000);
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  std::memcpy(in6.sin6_addr.s6_addr, mapped, 16);
  EXPECT_EQ(server::flow_key_of(reinterpret_cast<const sockaddr*>(&in6), 9), a);
  EXPECT_EQ(t.count(server::flow_key_of(reinterpret_cast<const sockaddr*>(&in6), 9)), 4u);
}

TEST(FlowTable, ANewFlowTakesTheLeastRecentlySeenEntry) {
  // Seeds change the chains, not which flow is replaced.
  for (std::uint64_t seed : {0ull, 1ull, 0x9E3779B97F4A7C15ull}) {
    SCOPED_TRACE(seed);
    server::FlowTable t(4, seed);
    ASSERT_EQ(t.capacity(), 4u);
    auto f = [](int n) { return v4_flow(0x0A000000u + static_cast<std::uint32_t>(n), 5000, 1); };
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(t.count(f(n)), 1u);
    EXPECT_EQ(t.count(f(1)), 2u);  // recency now 1, 4, 3, 2: 2 is the oldest
    EXPECT_EQ(t.count(f(5)), 1u);  // takes 2's entry
    EXPECT_EQ(t.count(f(3)), 2u);  // 3, 5, 1, 4
    EXPECT_EQ(t.count(f(2)), 1u);  // 2 was forgotten and starts again; takes 4's entry
    EXPECT_EQ(t.count(f(1)), 3u);
    EXPECT_EQ(t.count(f(5)), 2u);
    EXPECT_EQ(t.count(f(3)), 3u);
    EXPECT_EQ(t.count(f(4)), 1u);  // forgotten above
    EXPECT_EQ(t.count(f(2)), 1u);  // replaced when 4 came back
  }
}

TEST(FlowTable, KeepsCountingThroughManyReplacements) {
  // A full table replaced over and over: every entry's chain and recency links stay sound.
  server::FlowTable t(8, 3);
  for (int round = 0; round < 50; ++round) {
    for (std::uint32_t n = 0; n < 12; ++n) ASSERT_EQ(t.count(v4_flow(n, 1, round)), 1u) << round << " " << n;
  }
  // The eight most recent stay and count on.
  for (std::uint32_t n = 4; n < 12; ++n) EXPECT_EQ(t.count(v4_flow(n, 1, 49)), 2u) << n;
}

TEST(FlowTable, PortsShareTheServersFlows) {
  EXPECT_EQ(server::FlowTable::capacity_for_ports(1), 32768u);
  EXPECT_EQ(server::FlowTable::capacity_for_ports(32), 1024u);
  EXPECT_EQ(server::FlowTable::capacity_for_ports(100), 256u);  // 327 rounded down to a power of two
  EXPECT_EQ(server::FlowTable::capacity_for_ports(1000), 64u);
  EXPECT_EQ(server::FlowTable::capacity_for_ports(65535), 64u);
}

}  // namespace
}  // namespace echovane
