// What the server's sockets pay in the kernel for reporting how each datagram arrived: a
// batch of 32 queued datagrams taken with recvmmsg, as a session takes them, with no control
// messages asked for, with the receive stamp only (SO_TIMESTAMPNS: what every server socket
// asks for), and with the stamp, the TOS byte and the TTL (what a server port asks for once it
// has seen an extended Tracer). See socket/arrival.h. The time per datagram is the receive
// call's alone: the sends that queue the batch are left out.
//
//   build/release/bench/arrival_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "socket/arrival.h"

namespace {

constexpr int kBatch = 32;

enum Asked { kNothing = 0, kStampOnly = 1, kEverything = 2 };

void BM_ReceiveBatch(benchmark::State& state) {
  const auto asked = static_cast<Asked>(state.range(0));
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
  if (asked != kNothing) (void)echovane::socket::enable_receive_stamps(rx);
  if (asked == kEverything) (void)echovane::socket::enable_arrival_marks(rx, false);

  std::array<std::array<std::uint8_t, 64>, kBatch> bytes{};
  alignas(cmsghdr) static unsigned char control[kBatch][echovane::socket::kArrivalControlSize];
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> headers{};
  std::array<sockaddr_in, kBatch> from{};
  const std::array<std::uint8_t, 32> out{};
  std::int64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(tx, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
      iov[i] = {bytes[i].data(), bytes[i].size()};
      headers[i].msg_hdr = {};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &from[i];
      headers[i].msg_hdr.msg_namelen = sizeof from[i];
      headers[i].msg_hdr.msg_control = control[i];
      headers[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    state.ResumeTiming();
    const int n = ::recvmmsg(rx, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) received += n;
  }
  state.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_ReceiveBatch)
    ->ArgName("asked")
    ->Arg(kNothing)
    ->Arg(kStampOnly)
    ->Arg(kEverything)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
