// Turnaround probe for the server benchmark: sends extended Tracers at a steady rate, spread
// round-robin over a port range, and reads from each reply the server's own report: how long
// it held the Tracer, from its receive time (the kernel's stamp) to its send time. Prints the
// turnaround's and the round trip's p50 and p99 in nanoseconds on one line. A reflector that
// answers plain replies only gives the round trip (stamped=0).
//
//   turnaround_probe --port 9000 --ports 1 --rate 1000 --seconds 5 --key 7 [--host 127.0.0.1]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_util.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kPayload = 0x7a11'0000'5eedULL;

std::int64_t ns_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int base = 9000, ports = 1;
  double rate = 1000, seconds = 5;
  std::uint64_t key = 7;
  echovane::bench::parse_options(argc, argv, [&](const std::string& k, const char* v) {
    if (k == "--host")
      host = v;
    else if (k == "--port")
      base = std::atoi(v);
    else if (k == "--ports")
      ports = std::atoi(v);
    else if (k == "--rate")
      rate = std::atof(v);
    else if (k == "--seconds")
      seconds = std::atof(v);
    else if (k == "--key")
      key = std::strtoull(v, nullptr, 10);
    else
      return false;
    return true;
  });
  if (ports < 1 || rate <= 0 || seconds <= 0) {
    std::fprintf(stderr, "--ports, --rate and --seconds must be positive\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::vector<sockaddr_in> to;
  for (int i = 0; i < ports; ++i) to.push_back(echovane::bench::ipv4_address(host, base + i));

  const auto total = static_cast<std::uint64_t>(rate * seconds);
  const auto gap_ns = static_cast<std::int64_t>(1e9 / rate);
  std::vector<std::int64_t> sent_at(total + 1, -1);  // by sequence, ns since start
  std::vector<std::int64_t> turnaround, rtt;
  turnaround.reserve(total);
  rtt.reserve(total);
  std::uint64_t invalid = 0;
  const Clock::time_point start = Clock::now();
  const std::int64_t end_ns = static_cast<std::int64_t>(seconds * 1e9) + 200'000'000;  // replies still due
  std::uint64_t next = 1;
  std::uint8_t out[echovane::tracer::kExtendedSize];
  std::uint8_t in[echovane::tracer::kExtendedSize + 1];
  for (;;) {
    const std::int64_t now = ns_since(start);
    if (now >= end_ns) break;
    const std::int64_t due = static_cast<std::int64_t>(next - 1) * gap_ns;
    if (next <= total && now >= due) {
      const echovane::tracer::Tracer t{next, key, kPayload, 0, 0, 0};
      echovane::tracer::encode_extended_request(t, echovane::tracer::ExtendedBytes(out, sizeof out));
      const sockaddr_in& dst = to[(next - 1) % to.size()];
      sent_at[next] = ns_since(start);
      (void)::sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
      ++next;
      continue;
    }
    // Sleep until the next send is due (whole milliseconds at most, so a short gap spins
    // through poll's zero timeout), waking for any reply in between.
    const std::int64_t wait_ns = next <= total ? due - now : end_ns - now;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait_ns / 1'000'000, 0))) <= 0) continue;
    for (;;) {
      const ssize_t n = ::recv(fd, in, sizeof in, 0);
      if (n < 0) break;
      const std::int64_t at = ns_since(start);
      const std::span<const std::uint8_t> datagram(in, static_cast<std::size_t>(n));
      const auto r = echovane::tracer::decode_extended_reply(datagram);
      // A plain reply (from a reflector without the extension) gives the round trip alone.
      const auto plain =
          echovane::tracer::decode(datagram.first(std::min(datagram.size(), echovane::tracer::kTracerSize)));
      const std::uint64_t seq = r ? r->tracer.sequence : plain.ok() ? plain->sequence : 0;
      const std::uint64_t payload = r ? r->tracer.payload : plain.ok() ? plain->payload : 0;
      if (payload != kPayload || seq == 0 || seq > total || sent_at[seq] < 0) {
        ++invalid;
        continue;
      }
      if (r) turnaround.push_back(static_cast<std::int64_t>(r->report.send_ns - r->report.receive_ns));
      rtt.push_back(at - sent_at[seq]);
      sent_at[seq] = -1;
    }
  }
  std::sort(turnaround.begin(), turnaround.end());
  std::sort(rtt.begin(), rtt.end());
  using echovane::bench::percentile;
  std::printf(
      "sent=%llu received=%zu stamped=%zu invalid=%llu turnaround_p50_ns=%lld turnaround_p99_ns=%lld "
      "rtt_p50_ns=%lld rtt_p99_ns=%lld\n",
      static_cast<unsigned long long>(next - 1), rtt.size(), turnaround.size(),
      static_cast<unsigned long long>(invalid), static_cast<long long>(percentile(turnaround, 0.5)),
      static_cast<long long>(percentile(turnaround, 0.99)), static_cast<long long>(percentile(rtt, 0.5)),
      static_cast<long long>(percentile(rtt, 0.99)));
  ::close(fd);
  return rtt.empty() ? 1 : 0;
}
