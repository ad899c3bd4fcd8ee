// Load generator for the server benchmark: several sender threads push Tracers at a port range
// with sendmmsg and count the valid replies with recvmmsg, keeping a bounded number of
// Tracers in flight per thread so that the figure is the server's rate, not the drop rate of
// an overfilled socket buffer. Runs for a fixed time and prints one line of figures.
//
//   server_loadgen --port 9000 --ports 32 --threads 8 --seconds 3 --key 7 [--host 127.0.0.1]
//                  [--window 256] [--batch 32] [--extended 1]
//
// With --extended 1 every request is a 64-byte extended Tracer, and only a 64-byte extended reply
// counts as received (a plain reply counts as invalid).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_util.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxBatch = 64;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int ports = 1;
  int threads = 4;
  double seconds = 3;
  std::uint64_t key = 7;
  int window = 256;
  int batch = 32;
  bool extended = false;
};

struct Totals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t invalid = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  echovane::bench::parse_options(argc, argv, [&o](const std::string& k, const char* v) {
    if (k == "--host")
      o.host = v;
    else if (k == "--port")
      o.port = std::atoi(v);
    else if (k == "--ports")
      o.ports = std::atoi(v);
    else if (k == "--threads")
      o.threads = std::atoi(v);
    else if (k == "--seconds")
      o.seconds = std::atof(v);
    else if (k == "--key")
      o.key = std::strtoull(v, nullptr, 10);
    else if (k == "--window")
      o.window = std::atoi(v);
    else if (k == "--batch")
      o.batch = std::atoi(v);
    else if (k == "--extended")
      o.extended = std::strcmp(v, "0") != 0;
    else
      return false;
    return true;
  });
  if (o.batch > kMaxBatch) o.batch = kMaxBatch;
  if (o.threads > o.ports * 64) o.threads = o.ports * 64;
  (void)echovane::bench::ipv4_address(o.host, o.port);  // a bad --host ends the run here, not in a thread
  return o;
}

Totals run_thread(const Options& o, int index, Clock::time_point deadline) {
  Totals t;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  // The ports this thread drives: index, index + threads, ... (wrapping for more threads
  // than ports).
  std::vector<sockaddr_in> targets;
  for (int p = index % o.ports; p < o.ports; p += o.threads) {
    targets.push_back(echovane::bench::ipv4_address(o.host, o.port + p));
  }

  std::uint8_t out[kMaxBatch][echovane::tracer::kExtendedSize];
  const std::size_t size = o.extended ? echovane::tracer::kExtendedSize : echovane::tracer::kTracerSize;
  std::uint8_t in[kMaxBatch][64];
  mmsghdr sends[kMaxBatch]{};
  mmsghdr recvs[kMaxBatch]{};
  iovec send_iov[kMaxBatch];
  iovec recv_iov[kMaxBatch];
  for (int i = 0; i < kMaxBatch; ++i) {
    send_iov[i] = {out[i], size};
    recv_iov[i] = {in[i], sizeof in[i]};
    recvs[i].msg_hdr.msg_iov = &recv_iov[i];
    recvs[i].msg_hdr.msg_iovlen = 1;
  }

  const std::uint64_t payload = 0x5eed0000ULL + static_cast<std::uint64_t>(index);
  std::uint64_t seq = 1;
  std::size_t next_target = 0;
  std::int64_t in_flight = 0;
  int idle_polls = 0;

  const auto drain = [&](int flags) {
    const int n = ::recvmmsg(fd, recvs, kMaxBatch, flags, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> reply(in[i], recvs[i].msg_len);
      const auto r = echovane::tracer::decode(reply);
      if (r.ok() && r->key == o.key && r->payload == payload && (!o.extended || echovane::tracer::is_extended(reply))) {
        ++t.received;
      } else {
        ++t.invalid;
      }
    }
    in_flight -= n;
    if (in_flight < 0) in_flight = 0;
    return n;
  };

  while (Clock::now() < deadline) {
    const int room = static_cast<int>(std::min<std::int64_t>(o.batch, o.window - in_flight));
    if (room > 0) {
      for (int i = 0; i < room; ++i) {
        const echovane::tracer::Tracer t{seq++, o.key, payload, 0, 0, 0};
        if (o.extended) {
          echovane::tracer::encode_extended_request(
              t, echovane::tracer::ExtendedBytes(out[i], echovane::tracer::kExtendedSize));
        } else {
          echovane::tracer::encode(t, echovane::tracer::Bytes(out[i], echovane::tracer::kTracerSize));
        }
        sends[i].msg_hdr = {};
        sends[i].msg_hdr.msg_name = &targets[next_target];
        sends[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        sends[i].msg_hdr.msg_iov = &send_iov[i];
        sends[i].msg_hdr.msg_iovlen = 1;
        next_target = (next_target + 1) % targets.size();
      }
      const int n = ::sendmmsg(fd, sends, static_cast<unsigned>(room), 0);
      if (n > 0) {
        t.sent += static_cast<std::uint64_t>(n);
        in_flight += n;
      }
    }
    if (drain(MSG_DONTWAIT) > 0) {
      idle_polls = 0;
      continue;
    }
    if (in_flight >= o.window) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) == 0 && ++idle_polls >= 5) {
        // 50 ms without a reply: what is outstanding is lost; open the window again.
        in_flight = 0;
        idle_polls = 0;
      }
    }
  }
  // Late replies to what was sent before the deadline still count.
  const auto grace = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < grace) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) drain(MSG_DONTWAIT);
  }
  ::close(fd);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Totals> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = run_thread(o, i, deadline); });
  }
  for (auto& th : threads) th.join();
  Totals all;
  for (const auto& r : results) {
    all.sent += r.sent;
    all.received += r.received;
    all.invalid += r.invalid;
  }
  const double loss = all.sent ? 1.0 - static_cast<double>(all.received) / static_cast<double>(all.sent) : 0;
  std::printf("sent=%llu received=%llu invalid=%llu seconds=%.3f rate=%.0f loss=%.6f\n",
              static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.received),
              static_cast<unsigned long long>(all.invalid), o.seconds, static_cast<double>(all.received) / o.seconds,
              loss);
  return 0;
}
