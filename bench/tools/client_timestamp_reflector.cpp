// Reflector for the client benchmark that also tells when each Tracer was sent. It serves a
// port range like an echovane server (length and key check, the range written into the
// reply) and reads the kernel's arrival time of every datagram (SO_TIMESTAMPNS). On loopback
// that time is taken in the sender's own send call, so the arrivals of one session show how
// far its sends ran behind their grid.
//
// On SIGINT or SIGTERM it prints one line of figures. Per session (one payload), Tracers are
// put on the grid anchor + (sequence - anchor sequence) × period, where the anchor is the
// first Tracer that arrived at least --skip-ms after the session's first one; lateness is
// arrival - grid point, shifted so that the session's earliest Tracer is 0. Grid points the
// client skipped after falling behind are detected and counted ("skipped"; "span_skipped" is
// the same count from the time span alone). A send late by more than a period is counted
// modulo the periods it made the client skip; and where lateness is of the order of the
// period (100 000/s), a skip cannot always be told from a late send: the figures are then
// estimates.
//
//   client_timestamp_reflector --port 9000 --ports 32 --key 7 --period-ns 1000000
//                              [--skip-ms 1000] [--host 127.0.0.1] [--max-records 8000000]
//                              [--dump arrivals.txt]
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tool_util.h"
#include "tracer/tracer.h"

namespace {

constexpr int kBatch = 64;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int ports = 1;
  std::uint64_t key = 7;
  std::int64_t period_ns = 1'000'000;
  std::int64_t skip_ms = 1000;
  std::size_t max_records = 8'000'000;
  std::string dump;  // when set, "payload sequence arrival_ns" per Tracer is written there
};

struct Arrival {
  std::uint64_t payload;
  std::uint64_t sequence;
  std::int64_t ns;  // kernel receive time stamp, CLOCK_REALTIME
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
    else if (k == "--key")
      o.key = std::strtoull(v, nullptr, 10);
    else if (k == "--period-ns")
      o.period_ns = std::strtoll(v, nullptr, 10);
    else if (k == "--skip-ms")
      o.skip_ms = std::strtoll(v, nullptr, 10);
    else if (k == "--max-records")
      o.max_records = std::strtoull(v, nullptr, 10);
    else if (k == "--dump")
      o.dump = v;
    else
      return false;
    return true;
  });
  return o;
}

// One receive batch's buffers, kept apart from the loop so nothing is allocated per datagram.
struct Batch {
  std::uint8_t data[kBatch][echovane::tracer::kTracerSize];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec))];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  iovec out_iov[kBatch];
  mmsghdr out[kBatch];
};

std::int64_t arrival_ns(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return -1;
}

// Tracers around each one whose median gives the grid's offset there.
constexpr std::size_t kWindow = 33;

std::int64_t median_of(const std::vector<std::int64_t>& v, std::size_t from, std::size_t to) {
  std::int64_t w[kWindow];
  const std::size_t n = to - from;
  std::copy(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to), w);
  std::nth_element(w, w + n / 2, w + n);
  return w[n / 2];
}

void report(std::vector<Arrival>& rec, const Options& o, std::uint64_t reflected, std::uint64_t rejected,
            std::uint64_t dropped_records) {
  std::sort(rec.begin(), rec.end(), [](const Arrival& a, const Arrival& b) {
    return a.payload != b.payload ? a.payload < b.payload : a.sequence < b.sequence;
  });
  if (!o.dump.empty()) {
    if (std::FILE* f = std::fopen(o.dump.c_str(), "w")) {
      for (const Arrival& a : rec) {
        std::fprintf(f, "%llu %llu %lld\n", static_cast<unsigned long long>(a.payload),
                     static_cast<unsigned long long>(a.sequence), static_cast<long long>(a.ns));
      }
      std::fclose(f);
    }
  }
  std::vector<std::int64_t> late;
  late.reserve(rec.size());
  std::uint64_t sessions = 0, skipped = 0, span_skipped = 0;
  std::size_t i = 0;
  while (i < rec.size()) {
    std::size_t end = i;
    while (end < rec.size() && rec[end].payload == rec[i].payload) ++end;
    ++sessions;
    std::int64_t first = rec[i].ns;
    for (std::size_t j = i; j < end; ++j) first = std::min(first, rec[j].ns);
    std::size_t anchor = i;
    while (anchor < end && rec[anchor].ns < first + o.skip_ms * 1'000'000) ++anchor;
    // Lateness on the sequence grid, with the session's earliest of its first Tracers as 0.
    const std::size_t from = late.size();
    const auto raw = [&](std::size_t j) {
      const auto k = static_cast<std::int64_t>(rec[j].sequence - rec[anchor].sequence);
      return rec[j].ns - (rec[anchor].ns + k * o.period_ns);
    };
    std::vector<std::int64_t> seq_late;  // on the sequence grid, duplicates left out
    std::uint64_t prev_seq = 0;
    for (std::size_t j = anchor; j < end; ++j) {
      if (j > anchor && rec[j].sequence == prev_seq) continue;
      seq_late.push_back(raw(j));
      prev_seq = rec[j].sequence;
    }
    if (seq_late.empty()) {
      i = end;
      continue;
    }
    const std::size_t n = seq_late.size();
    std::vector<std::int64_t> head(seq_late.begin(),
                                   seq_late.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 256)));
    std::sort(head.begin(), head.end());
    const std::int64_t base = head.front();
    const std::int64_t typical = median_of(seq_late, 0, std::min<std::size_t>(n, kWindow));
    // A send more than one period late makes the client skip the grid points it missed, so
    // the Tracers after it sit whole periods further along the grid than their sequence says.
    // The number of skipped periods so far is read from the median of the Tracers around each
    // one, which a single late send does not move. A send counted one period too far (next to
    // a skip, when lateness is of the order of the period) shows up earlier than the session's
    // earliest Tracer and is put back on the grid point before.
    std::int64_t shift = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t lo = k > kWindow / 2 ? k - kWindow / 2 : 0;
      const std::int64_t m = median_of(seq_late, lo, std::min(n, k + kWindow / 2 + 1));
      shift = std::max(shift, (m - typical + o.period_ns / 2) / o.period_ns);
      std::int64_t l = seq_late[k] - base - shift * o.period_ns;
      if (l < -o.period_ns / 4) l += ((-l + o.period_ns - 1) / o.period_ns) * o.period_ns;
      late.push_back(l);
    }
    if (late.size() > from) {
      const std::int64_t low = *std::min_element(late.begin() + static_cast<std::ptrdiff_t>(from), late.end());
      for (std::size_t j = from; j < late.size(); ++j) late[j] -= low;
      skipped += static_cast<std::uint64_t>(shift);
      // The same count from the time span alone, as a check on the detection above.
      const auto points = static_cast<std::uint64_t>((rec[end - 1].ns - rec[anchor].ns) / o.period_ns) + 1;
      const std::uint64_t used = rec[end - 1].sequence - rec[anchor].sequence + 1;
      if (points > used) span_skipped += points - used;
    }
    i = end;
  }
  const std::size_t tracers = late.size();
  std::sort(late.begin(), late.end());
  std::printf(
      "sessions=%llu tracers=%zu reflected=%llu rejected=%llu unrecorded=%llu skipped=%llu span_skipped=%llu "
      "late_p50_ns=%lld late_p99_ns=%lld late_p999_ns=%lld late_max_ns=%lld\n",
      static_cast<unsigned long long>(sessions), tracers, static_cast<unsigned long long>(reflected),
      static_cast<unsigned long long>(rejected), static_cast<unsigned long long>(dropped_records),
      static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(span_skipped),
      static_cast<long long>(echovane::bench::percentile(late, 0.50)),
      static_cast<long long>(echovane::bench::percentile(late, 0.99)),
      static_cast<long long>(echovane::bench::percentile(late, 0.999)),
      static_cast<long long>(late.empty() ? 0 : late.back()));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  echovane::bench::stop_on_signals();  // epoll_wait returns EINTR

  const int ep = ::epoll_create1(0);
  std::vector<int> fds;
  for (int p = o.port; p < o.port + o.ports; ++p) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int on = 1, rcvbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in addr = echovane::bench::ipv4_address(o.host, p);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "bind %s:%d: %s\n", o.host.c_str(), p, std::strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(fds.size());
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  const auto first = static_cast<std::uint16_t>(o.port);
  const auto last = static_cast<std::uint16_t>(o.port + o.ports - 1);

  std::vector<Arrival> rec;
  rec.reserve(o.max_records);
  std::uint64_t reflected = 0, rejected = 0, unrecorded = 0;
  auto* b = new Batch;
  epoll_event events[64];
  while (!echovane::bench::stop_requested) {
    const int n = ::epoll_wait(ep, events, 64, 200);
    for (int e = 0; e < n; ++e) {
      const int fd = fds[events[e].data.u32];
      for (;;) {
        for (int k = 0; k < kBatch; ++k) {
          b->iov[k] = {b->data[k], echovane::tracer::kTracerSize};
          b->msgs[k].msg_hdr = msghdr{};
          b->msgs[k].msg_hdr.msg_name = &b->from[k];
          b->msgs[k].msg_hdr.msg_namelen = sizeof b->from[k];
          b->msgs[k].msg_hdr.msg_iov = &b->iov[k];
          b->msgs[k].msg_hdr.msg_iovlen = 1;
          b->msgs[k].msg_hdr.msg_control = b->control[k];
          b->msgs[k].msg_hdr.msg_controllen = sizeof b->control[k];
        }
        const int got = ::recvmmsg(fd, b->msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        int replies = 0;
        for (int k = 0; k < got; ++k) {
          const auto t = echovane::tracer::decode(std::span<const std::uint8_t>(b->data[k], b->msgs[k].msg_len));
          if (!t.ok() || t->key != o.key) {
            ++rejected;
            continue;
          }
          if (t->sequence != 0) {
            if (rec.size() < o.max_records) {
              rec.push_back({t->payload, t->sequence, arrival_ns(b->msgs[k].msg_hdr)});
            } else {
              ++unrecorded;
            }
          }
          echovane::tracer::encode(echovane::tracer::reflect(*t, first, last),
                                   echovane::tracer::Bytes(b->data[k], echovane::tracer::kTracerSize));
          b->out_iov[replies] = {b->data[k], echovane::tracer::kTracerSize};
          b->out[replies].msg_hdr = msghdr{};
          b->out[replies].msg_hdr.msg_name = &b->from[k];
          b->out[replies].msg_hdr.msg_namelen = b->msgs[k].msg_hdr.msg_namelen;
          b->out[replies].msg_hdr.msg_iov = &b->out_iov[replies];
          b->out[replies].msg_hdr.msg_iovlen = 1;
          ++replies;
        }
        int done = 0;
        while (done < replies) {
          const int s = ::sendmmsg(fd, b->out + done, static_cast<unsigned>(replies - done), MSG_NOSIGNAL);
          if (s <= 0) break;
          done += s;
        }
        reflected += static_cast<std::uint64_t>(done);
        if (got < kBatch) break;
      }
    }
  }
  report(rec, o, reflected, rejected, unrecorded);
  delete b;
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return 0;
}
