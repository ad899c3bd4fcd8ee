// The simplest possible round-trip meter, as a baseline for the client benchmark: one
// connected UDP socket, one Tracer at a time on a fixed grid (absolute clock_nanosleep),
// a blocking receive for its reflection, and the round trip read with clock_gettime around
// the send and the receive, as an echovane session reads its clock. Prints one line of
// figures after --seconds.
//
//   client_pingpong_baseline --port 9000 --key 7 [--rate 1000] [--seconds 5] [--host 127.0.0.1]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "tool_util.h"
#include "tracer/tracer.h"

namespace {

std::int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 9000;
  std::uint64_t key = 7;
  std::int64_t rate = 1000;
  double seconds = 5;
  echovane::bench::parse_options(argc, argv, [&](const std::string& k, const char* v) {
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = std::atoi(v);
    else if (k == "--key")
      key = std::strtoull(v, nullptr, 10);
    else if (k == "--rate")
      rate = std::strtoll(v, nullptr, 10);
    else if (k == "--seconds")
      seconds = std::atof(v);
    else
      return false;
    return true;
  });
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = echovane::bench::ipv4_address(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const timeval wait_limit{0, 200'000};  // a lost reply costs one grid point, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);

  const std::int64_t period = 1'000'000'000 / rate;
  const auto count = static_cast<std::uint64_t>(seconds * static_cast<double>(rate));
  const std::uint64_t payload = 0x62617365'6c696e65;
  std::vector<std::int64_t> rtt;
  rtt.reserve(count);
  std::uint64_t lost = 0, foreign = 0;
  std::uint8_t out[32], in[32];
  const std::int64_t start = now_ns() + period;
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    const std::int64_t due = start + static_cast<std::int64_t>(seq - 1) * period;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    echovane::tracer::encode(echovane::tracer::Tracer{seq, key, payload, 0, 0, 0}, echovane::tracer::Bytes(out, 32));
    const std::int64_t t0 = now_ns();
    if (::send(fd, out, 32, MSG_NOSIGNAL) != 32) {
      ++lost;
      continue;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, in, sizeof in, 0);
      const std::int64_t t1 = now_ns();
      if (n < 0) {
        ++lost;
        break;
      }
      const auto t = echovane::tracer::decode(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
      if (!t.ok() || t->key != key || t->payload != payload || t->sequence != seq) {
        ++foreign;  // a late reply to an earlier Tracer: keep waiting for this one
        continue;
      }
      rtt.push_back(t1 - t0);
      break;
    }
  }
  std::sort(rtt.begin(), rtt.end());
  const std::int64_t mean =
      rtt.empty() ? 0
                  : std::accumulate(rtt.begin(), rtt.end(), std::int64_t{0}) / static_cast<std::int64_t>(rtt.size());
  std::printf(
      "samples=%zu lost=%llu foreign=%llu rtt_min_ns=%lld rtt_p50_ns=%lld rtt_mean_ns=%lld "
      "rtt_p99_ns=%lld rtt_max_ns=%lld\n",
      rtt.size(), static_cast<unsigned long long>(lost), static_cast<unsigned long long>(foreign),
      static_cast<long long>(rtt.empty() ? 0 : rtt.front()),
      static_cast<long long>(echovane::bench::percentile(rtt, 0.5)), static_cast<long long>(mean),
      static_cast<long long>(echovane::bench::percentile(rtt, 0.99)),
      static_cast<long long>(rtt.empty() ? 0 : rtt.back()));
  ::close(fd);
  return 0;
}
