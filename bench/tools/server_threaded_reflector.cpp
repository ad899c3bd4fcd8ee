// The reference for the multi-threaded server benchmark: a plain C-style reflector whose design
// is fixed so that nobody tunes it down. Each thread owns a set of ports (port i goes to thread
// i mod threads), waits in a blocking, level-triggered epoll_wait, and drains a ready socket
// with recvmmsg and answers with sendmmsg, 32 datagrams at a time. Every datagram's length and
// key are checked as an echovane session checks them, and the reply bytes are the same. There
// is no busy polling and no time stamp. Ends on SIGINT or SIGTERM and prints what it reflected.
//
//   server_threaded_reflector --port 9000 --ports 32 --threads 4 --key 7 [--host 127.0.0.1]
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_util.h"
#include "tracer/tracer.h"

namespace {

constexpr int kBatch = 32;

struct Port {
  int fd = -1;
  std::uint16_t number = 0;
};

struct Totals {
  std::atomic<std::uint64_t> reflected{0};
  std::atomic<std::uint64_t> rejected{0};
};

// Answers what is waiting on one socket, one batch per call (level-triggered: a socket with
// more left is reported again by the next epoll_wait).
void drain(const Port& port, std::uint64_t key, std::uint64_t& reflected, std::uint64_t& rejected) {
  std::uint8_t in[kBatch][echovane::tracer::kTracerSize];
  std::uint8_t out[kBatch][echovane::tracer::kTracerSize];
  sockaddr_storage from[kBatch];
  iovec in_iov[kBatch], out_iov[kBatch];
  mmsghdr in_msgs[kBatch], out_msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    in_iov[i] = {in[i], sizeof in[i]};
    in_msgs[i] = {};
    in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
    in_msgs[i].msg_hdr.msg_iovlen = 1;
    in_msgs[i].msg_hdr.msg_name = &from[i];
    in_msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  const int n = ::recvmmsg(port.fd, in_msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return;
  int replies = 0;
  for (int i = 0; i < n; ++i) {
    const auto t = echovane::tracer::decode(std::span<const std::uint8_t>(in[i], in_msgs[i].msg_len));
    if (!t.ok() || t->key != key) {
      ++rejected;
      continue;
    }
    echovane::tracer::encode(echovane::tracer::reflect(*t, port.number, port.number),
                             echovane::tracer::Bytes(out[replies], echovane::tracer::kTracerSize));
    out_iov[replies] = {out[replies], echovane::tracer::kTracerSize};
    out_msgs[replies] = {};
    out_msgs[replies].msg_hdr.msg_iov = &out_iov[replies];
    out_msgs[replies].msg_hdr.msg_iovlen = 1;
    out_msgs[replies].msg_hdr.msg_name = &from[i];
    out_msgs[replies].msg_hdr.msg_namelen = in_msgs[i].msg_hdr.msg_namelen;
    ++replies;
  }
  int sent = 0;
  while (sent < replies) {
    const int m = ::sendmmsg(port.fd, out_msgs + sent, static_cast<unsigned>(replies - sent), MSG_NOSIGNAL);
    if (m <= 0) break;
    sent += m;
  }
  reflected += static_cast<std::uint64_t>(sent);
}

void serve(std::vector<Port> ports, std::uint64_t key, Totals& totals) {
  const int ep = ::epoll_create1(0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ports[i].fd, &ev);
  }
  std::uint64_t reflected = 0, rejected = 0;
  epoll_event ready[64];
  while (!echovane::bench::stop_requested) {
    const int n = ::epoll_wait(ep, ready, 64, 200);  // the timeout only lets a stop be seen
    for (int i = 0; i < n; ++i) drain(ports[ready[i].data.u64], key, reflected, rejected);
  }
  ::close(ep);
  totals.reflected += reflected;
  totals.rejected += rejected;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int base = 9000, count = 1, threads = 1;
  std::uint64_t key = 7;
  echovane::bench::parse_options(argc, argv, [&](const std::string& k, const char* v) {
    if (k == "--host")
      host = v;
    else if (k == "--port")
      base = std::atoi(v);
    else if (k == "--ports")
      count = std::atoi(v);
    else if (k == "--threads")
      threads = std::atoi(v);
    else if (k == "--key")
      key = std::strtoull(v, nullptr, 10);
    else
      return false;
    return true;
  });
  if (count < 1 || threads < 1) {
    std::fprintf(stderr, "--ports and --threads must be at least 1\n");
    return 2;
  }
  echovane::bench::stop_on_signals();

  std::vector<std::vector<Port>> owned(static_cast<std::size_t>(threads));
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = echovane::bench::ipv4_address(host, base + i);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("bind");
      return 1;
    }
    owned[static_cast<std::size_t>(i % threads)].push_back(Port{fd, static_cast<std::uint16_t>(base + i)});
  }
  Totals totals;
  std::vector<std::thread> workers;
  for (auto& ports : owned) {
    if (!ports.empty()) workers.emplace_back(serve, ports, key, std::ref(totals));
  }
  for (auto& w : workers) w.join();
  std::printf("reflected=%llu rejected=%llu\n", static_cast<unsigned long long>(totals.reflected.load()),
              static_cast<unsigned long long>(totals.rejected.load()));
  for (const auto& ports : owned) {
    for (const Port& p : ports) ::close(p.fd);
  }
  return 0;
}
