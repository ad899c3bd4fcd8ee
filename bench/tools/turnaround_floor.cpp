// The floor of the server's turnaround on this machine: the least a reflector that sleeps
// between datagrams can hold a Tracer, measured with the same probe (bench/tools/
// turnaround_probe) and the same stamps as echovane. One thread, one socket per port, the
// kernel's receive stamp (SO_TIMESTAMPNS) as the receive time, CLOCK_REALTIME just before the
// send as the send time, the extended reply's layout; nothing else: no checks beyond the
// marker, no flow table, no runtime. What it measures beyond a few hundred nanoseconds of work
// is the cost of waking a sleeping thread here (and, on a virtual machine, a sleeping virtual
// processor), which no design that sleeps can go under.
//
//   turnaround_floor --port 9000 [--ports 1] [--wait epoll|block|spin] [--host 127.0.0.1]
//
// --wait epoll: blocking epoll_wait, then recvmmsg (the shape of echovane's wait);
// --wait block: a blocking recvmmsg on the socket (one port only), no epoll at all;
// --wait spin: recvmmsg without sleeping (the busy-poll floor, for comparison).
// Ends on SIGINT or SIGTERM.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_util.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace {

constexpr int kBatch = 32;
constexpr std::size_t kControl = 64;

std::uint64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t stamp_of(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
  }
  return 0;
}

struct Batch {
  std::uint8_t data[kBatch][echovane::tracer::kExtendedSize];
  alignas(cmsghdr) unsigned char control[kBatch][kControl];
  sockaddr_storage from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  mmsghdr out[kBatch];

  void reset() {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {data[i], sizeof data[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
  }

  // Answers the first `n` datagrams: the extended reply to an extended request, else the plain one.
  void answer(int fd, int n, std::uint16_t port) {
    int replies = 0;
    for (int i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> got(data[i], msgs[i].msg_len);
      if (got.size() < echovane::tracer::kTracerSize) continue;
      const auto t = echovane::tracer::decode(got.first(echovane::tracer::kTracerSize));
      if (!t.ok()) continue;
      out[replies] = msgs[i];
      out[replies].msg_hdr.msg_control = nullptr;
      out[replies].msg_hdr.msg_controllen = 0;
      if (!echovane::tracer::is_extended(got)) {
        // A plain Tracer (a readiness check) gets the plain reply, with no send time.
        echovane::tracer::encode(echovane::tracer::reflect(*t, port, port),
                                 echovane::tracer::Bytes(data[i], echovane::tracer::kTracerSize));
        iov[i].iov_len = echovane::tracer::kTracerSize;
        ++replies;
        continue;
      }
      echovane::tracer::ExtendedReply r;
      r.tracer = echovane::tracer::reflect(*t, port, port);
      r.report.receive_ns = stamp_of(msgs[i].msg_hdr);
      r.report.flags = echovane::tracer::kKernelReceiveStamp;
      echovane::tracer::encode_extended_reply(r, echovane::tracer::ExtendedBytes(data[i], sizeof data[i]));
      iov[i].iov_len = echovane::tracer::kExtendedSize;
      ++replies;
    }
    const std::uint64_t now = realtime_ns();
    for (int k = 0; k < replies; ++k) {
      if (out[k].msg_hdr.msg_iov->iov_len != echovane::tracer::kExtendedSize) continue;
      auto* bytes = static_cast<std::uint8_t*>(out[k].msg_hdr.msg_iov->iov_base);
      echovane::tracer::write_send_time(echovane::tracer::ExtendedBytes(bytes, echovane::tracer::kExtendedSize), now);
    }
    if (replies > 0) (void)::sendmmsg(fd, out, static_cast<unsigned>(replies), MSG_NOSIGNAL);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string wait = "epoll";
  int base = 9000, ports = 1;
  echovane::bench::parse_options(argc, argv, [&](const std::string& k, const char* v) {
    if (k == "--host")
      host = v;
    else if (k == "--port")
      base = std::atoi(v);
    else if (k == "--ports")
      ports = std::atoi(v);
    else if (k == "--wait")
      wait = v;
    else
      return false;
    return true;
  });
  if (ports < 1 || (wait != "epoll" && wait != "block" && wait != "spin") || (wait == "block" && ports != 1)) {
    std::fprintf(stderr, "--ports must be positive, --wait epoll, block (one port) or spin\n");
    return 2;
  }
  echovane::bench::stop_on_signals();
  std::vector<int> fds;
  const int ep = ::epoll_create1(0);
  for (int i = 0; i < ports; ++i) {
    const int type = SOCK_DGRAM | (wait == "block" ? 0 : SOCK_NONBLOCK);
    const int fd = ::socket(AF_INET, type, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const sockaddr_in a = echovane::bench::ipv4_address(host, base + i);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bind");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  static Batch batch;
  std::uint64_t wakeups = 0;
  while (!echovane::bench::stop_requested) {
    if (wait == "block") {
      batch.reset();
      const int n = ::recvmmsg(fds[0], batch.msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) batch.answer(fds[0], n, static_cast<std::uint16_t>(base));
      ++wakeups;
      continue;
    }
    if (wait == "spin") {
      for (int i = 0; i < ports; ++i) {
        batch.reset();
        const int n = ::recvmmsg(fds[i], batch.msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) batch.answer(fds[i], n, static_cast<std::uint16_t>(base + i));
      }
      continue;
    }
    epoll_event events[64];
    const int ready = ::epoll_wait(ep, events, 64, -1);
    ++wakeups;
    for (int e = 0; e < ready; ++e) {
      const int i = static_cast<int>(events[e].data.u32);
      batch.reset();
      const int n = ::recvmmsg(fds[i], batch.msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) batch.answer(fds[i], n, static_cast<std::uint16_t>(base + i));
    }
  }
  std::printf("wakeups=%llu\n", static_cast<unsigned long long>(wakeups));
  for (const int fd : fds) ::close(fd);
  ::close(ep);
  return 0;
}
