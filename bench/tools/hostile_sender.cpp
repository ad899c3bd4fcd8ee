// Hostile traffic for the server soak: many sender threads, each with several sockets (so many
// source ports), push a deterministic mix of valid Tracers and garbage at a port range with
// sendmmsg, and check every reply that comes back. Only valid Tracers (32 bytes, or longer with
// a valid 32-byte prefix, bytes 24-31 zero) may be answered, each by exactly one 32-byte reflection from the port
// it was sent to; anything else that comes back is counted as a violation.
//
//   hostile_sender --port 9000 --ports 32 --key 7 --count 10000000 [--threads 6] [--sockets 16]
//                  [--rate 0] [--seed 1] [--batch 64] [--linger-ms 500] [--host 127.0.0.1]
//                  [--mix all|valid] [--source 127.0.0.2] [--sources 0]
//
// --rate is datagrams per second over all threads (0: as fast as the sockets take them).
// --mix valid sends only valid Tracers (a flood). --source binds every socket to one address;
// --sources N gives datagram i the source address 127.0.0.0 + 1 + (i mod N) instead (set per
// datagram with IP_PKTINFO), so that N hosts seem to send a few datagrams each.
// Prints one JSON object: per class how many were sent and answered, what the server's counters
// must be if nothing was dropped, and the violations seen.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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
#include "tracer/tracer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tr = echovane::tracer;

constexpr int kMaxBatch = 64;
constexpr std::size_t kMaxLen = 1500;

// What a datagram is, and so what the server must do with it.
enum Class : std::uint8_t {
  kValid,        // a 32-byte Tracer with the right key: one reply
  kWrongKey,     // 32 bytes, random other key: invalid_key
  kOneBitKey,    // 32 bytes, the key with one bit flipped (all 64 in turn): invalid_key
  kShort,        // 0 to 31 bytes (prefixes of a valid Tracer): decode_error
  kLongValid,    // 33 to 1500 bytes whose first 32 are a valid Tracer: one 32-byte reply
  kLongWrong,    // 33 to 1500 bytes whose first 32 carry a wrong key: invalid_key
  kRandomShort,  // 0 to 31 random bytes: decode_error
  kRandomLong,   // 32 to 1500 random bytes: invalid_key (valid or a reply if the key turns up)
  kReply,        // 32 to 1500 bytes, the right key and bytes 24-31 not all zero: reply_ignored
  kClassCount
};
constexpr const char* kClassNames[kClassCount] = {"valid",      "wrong_key",    "one_bit_key", "short", "long_valid",
                                                  "long_wrong", "random_short", "random_long", "reply"};
// Relative weights of the classes in the mix; random bytes pick their length, and so their
// class, themselves (kRandomLong stands for both).
constexpr std::array<unsigned, kClassCount> kWeights = {30, 12, 12, 12, 12, 11, 0, 11, 8};

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int ports = 32;
  std::uint64_t key = 7;
  std::uint64_t count = 1'000'000;
  int threads = 6;
  int sockets = 16;
  double rate = 0;
  std::uint64_t seed = 1;
  int batch = 64;
  int linger_ms = 500;
  bool valid_only = false;
  std::string source;         // bind address of every socket; empty: any
  std::uint32_t sources = 0;  // spread over this many 127/8 source addresses; 0: off
};

// splitmix64: small, fast, and the same sequence everywhere for a seed.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

struct Totals {
  std::uint64_t sent[kClassCount] = {};
  std::uint64_t replied[kClassCount] = {};  // first replies, by class of the datagram answered
  std::uint64_t send_failures = 0;          // sendmmsg refusals (datagram not sent, not counted)
  std::uint64_t duplicate_replies = 0;      // a second reply to the same datagram
  std::uint64_t foreign_replies = 0;        // a reply that matches no datagram this socket sent
  std::uint64_t bad_size_replies = 0;       // a reply that is not exactly 32 bytes
  std::uint64_t bad_content_replies = 0;    // wrong payload, port range, reserved, or source port
  std::uint64_t reply_drops = 0;            // replies the kernel dropped on our full receive buffers
};

// The 64-bit payload of datagram `id`, so a reply can be checked against what was sent.
std::uint64_t payload_of(std::uint64_t id) { return Rng{id * 0x2545f4914f6cdd1dULL}.next(); }

class Sender {
 public:
  Sender(const Options& o, int index)
      : o_(o), index_(index), rng_{o.seed * 1000003 + static_cast<std::uint64_t>(index)} {
    per_thread_ = o.count / static_cast<std::uint64_t>(o.threads) +
                  (static_cast<std::uint64_t>(index) < o.count % static_cast<std::uint64_t>(o.threads) ? 1 : 0);
    class_of_.assign(per_thread_, kClassCount);
    answered_.assign(per_thread_, 0);
    for (int p = 0; p < o.ports; ++p) targets_.push_back(echovane::bench::ipv4_address(o.host, o.port + p));
    for (int s = 0; s < o.sockets; ++s) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        std::perror("socket");
        std::exit(1);
      }
      if (!o.source.empty()) {
        const sockaddr_in from = echovane::bench::ipv4_address(o.source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
          std::perror("bind --source");
          std::exit(1);
        }
      }
      int big = 4 << 20;
      // Root may exceed the system cap: replies must not be lost on our side.
      echovane::bench::force_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
      fds_.push_back(fd);
      drops_.push_back(0);
    }
    for (int i = 0; i < kMaxBatch; ++i) {
      iov_[i] = {out_[i], 0};
      recv_iov_[i] = {in_[i], sizeof in_[i]};
    }
  }
  ~Sender() {
    for (int fd : fds_) ::close(fd);
  }

  Totals run(std::atomic<std::uint64_t>& progress) {
    const auto start = Clock::now();
    const double per_thread_rate = o_.rate / o_.threads;
    std::uint64_t next_id = 0;
    std::size_t next_socket = 0;
    while (next_id < per_thread_) {
      if (per_thread_rate > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(next_id) / per_thread_rate));
        while (Clock::now() < due) {
          if (drain_all() == 0)
            std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::microseconds(200)));
        }
      }
      const int n =
          static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(o_.batch), per_thread_ - next_id));
      for (int i = 0; i < n; ++i) build(i, next_id + static_cast<std::uint64_t>(i));
      const int fd = fds_[next_socket];
      next_socket = (next_socket + 1) % fds_.size();
      int done = 0;
      while (done < n) {
        const int r = ::sendmmsg(fd, msgs_ + done, static_cast<unsigned>(n - done), 0);
        if (r > 0) {
          done += r;
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
          // The send buffer is full: take replies off while the kernel catches up.
          drain_all();
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 5);
          continue;
        }
        // A refused datagram was never sent: it leaves the expected figures.
        ++t_.send_failures;
        class_of_[next_id + static_cast<std::uint64_t>(done)] = kClassCount;
        ++done;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint8_t c = class_of_[next_id + static_cast<std::uint64_t>(i)];
        if (c != kClassCount) ++t_.sent[c];
      }
      next_id += static_cast<std::uint64_t>(n);
      progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      drain_all();
    }
    // Replies still on their way back count; a reply after this is not waited for.
    auto quiet_since = Clock::now();
    while (Clock::now() - quiet_since < std::chrono::milliseconds(o_.linger_ms)) {
      if (drain_all() > 0) {
        quiet_since = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (std::size_t s = 0; s < fds_.size(); ++s) t_.reply_drops += drops_[s];
    return t_;
  }

 private:
  // Datagram ids carry the thread in the top byte so a reply names its sender thread.
  std::uint64_t wire_id(std::uint64_t id) const { return (static_cast<std::uint64_t>(index_ + 1) << 56) | id; }

  Class pick() {
    if (o_.valid_only) return kValid;
    unsigned total = 0;
    for (unsigned w : kWeights) total += w;
    unsigned r = static_cast<unsigned>(rng_.below(total));
    for (int c = 0; c < kClassCount; ++c) {
      if (r < kWeights[static_cast<std::size_t>(c)]) return static_cast<Class>(c);
      r -= kWeights[static_cast<std::size_t>(c)];
    }
    return kValid;
  }

  void build(int slot, std::uint64_t id) {
    Class c = pick();
    std::uint8_t* b = out_[slot];
    std::size_t len = tr::kTracerSize;
    tr::Tracer t{wire_id(id), o_.key, payload_of(id), 0, 0, 0};
    switch (c) {
      case kValid:
        break;
      case kReply:
        // A reflector's reply, or something as far from zero in bytes 24-31 as one bit.
        do {
          t.first_port = static_cast<std::uint16_t>(rng_.below(3) == 0 ? rng_.next() : 0);
          t.last_port = static_cast<std::uint16_t>(rng_.below(3) == 0 ? rng_.next() : 0);
          t.reserved = rng_.below(3) == 0 ? std::uint32_t{1} << rng_.below(32) : 0;
        } while (!tr::is_reply(t));
        if (rng_.below(2) == 0)
          len = tr::kTracerSize + 1 + static_cast<std::size_t>(rng_.below(kMaxLen - tr::kTracerSize));
        break;
      case kWrongKey:
        do t.key = rng_.next();
        while (t.key == o_.key);
        break;
      case kOneBitKey:
        t.key = o_.key ^ (1ULL << (id % 64));
        break;
      case kShort:
        len = static_cast<std::size_t>(id % tr::kTracerSize);
        break;
      case kLongValid:
      case kLongWrong:
        if (c == kLongWrong) t.key = o_.key ^ (rng_.next() | 1);
        len = tr::kTracerSize + 1 + static_cast<std::size_t>(rng_.below(kMaxLen - tr::kTracerSize));
        break;
      default:
        break;
    }
    if (c == kRandomLong) {
      len = static_cast<std::size_t>(rng_.below(kMaxLen + 1));
      if (len < tr::kTracerSize) c = kRandomShort;
      for (std::size_t i = 0; i < len; i += 8) {
        const std::uint64_t v = rng_.next();
        std::memcpy(b + i, &v, std::min<std::size_t>(8, len - i));
      }
      if (len >= tr::kTracerSize) {
        std::uint64_t k;
        std::memcpy(&k, b + 8, 8);
        // Random bytes that happen to carry the key are a Tracer to the server, or a reply.
        if (__builtin_bswap64(k) == o_.key) {
          std::uint64_t tail;
          std::memcpy(&tail, b + 24, 8);
          c = tail == 0 ? kValid : kReply;
        }
      }
    } else {
      tr::encode(t, tr::Bytes(b, tr::kTracerSize));
      for (std::size_t i = tr::kTracerSize; i < len; ++i) b[i] = static_cast<std::uint8_t>(rng_.next());
    }
    class_of_[id] = c;
    iov_[slot].iov_len = len;
    msgs_[slot].msg_hdr = {};
    msgs_[slot].msg_hdr.msg_name = &targets_[id % targets_.size()];
    msgs_[slot].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs_[slot].msg_hdr.msg_iov = &iov_[slot];
    msgs_[slot].msg_hdr.msg_iovlen = 1;
    if (o_.sources != 0) {
      // The source address of this datagram, chosen by the sender per datagram: every
      // address of 127/8 is local, and replies to any of them reach this socket.
      const std::uint64_t global = static_cast<std::uint64_t>(index_) * per_thread_ + id;
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(0x7f000000U + 1 + static_cast<std::uint32_t>(global % o_.sources));
      cmsghdr* c = reinterpret_cast<cmsghdr*>(send_control_[slot]);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      msgs_[slot].msg_hdr.msg_control = send_control_[slot];
      msgs_[slot].msg_hdr.msg_controllen = CMSG_SPACE(sizeof info);
    }
  }

  int drain_all() {
    int total = 0;
    for (std::size_t s = 0; s < fds_.size(); ++s) {
      for (;;) {
        for (int i = 0; i < kMaxBatch; ++i) {
          recvs_[i].msg_hdr = {};
          recvs_[i].msg_hdr.msg_name = &from_[i];
          recvs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          recvs_[i].msg_hdr.msg_iov = &recv_iov_[i];
          recvs_[i].msg_hdr.msg_iovlen = 1;
          recvs_[i].msg_hdr.msg_control = control_[i];
          recvs_[i].msg_hdr.msg_controllen = sizeof control_[i];
        }
        const int n = ::recvmmsg(fds_[s], recvs_, kMaxBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) check(s, i);
        total += n;
        if (n < kMaxBatch) break;
      }
    }
    return total;
  }

  void check(std::size_t s, int i) {
    msghdr& h = recvs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t d;
        std::memcpy(&d, CMSG_DATA(c), sizeof d);
        drops_[s] = d;
      }
    }
    if (recvs_[i].msg_len != tr::kTracerSize) {
      ++t_.bad_size_replies;
      return;
    }
    const auto r = tr::decode(std::span<const std::uint8_t>(in_[i], tr::kTracerSize));
    const std::uint64_t owner = r->sequence >> 56;
    const std::uint64_t id = r->sequence & ((1ULL << 56) - 1);
    if (owner != static_cast<std::uint64_t>(index_ + 1) || id >= per_thread_ || class_of_[id] == kClassCount) {
      ++t_.foreign_replies;
      return;
    }
    const Class c = static_cast<Class>(class_of_[id]);
    if (answered_[id]) {
      ++t_.duplicate_replies;
      return;
    }
    answered_[id] = 1;
    ++t_.replied[c];
    const bool content_ok = r->key == o_.key && r->payload == payload_of(id) && r->first_port == o_.port &&
                            r->last_port == o_.port + o_.ports - 1 && r->reserved == 0 &&
                            from_[i].sin_port == targets_[id % targets_.size()].sin_port;
    if (!content_ok) ++t_.bad_content_replies;
  }

  const Options& o_;
  int index_;
  Rng rng_;
  std::uint64_t per_thread_ = 0;
  std::vector<std::uint8_t> class_of_;  // per datagram id; kClassCount = not (yet) sent
  std::vector<std::uint8_t> answered_;
  std::vector<sockaddr_in> targets_;
  std::vector<int> fds_;
  std::vector<std::uint32_t> drops_;
  Totals t_;
  std::uint8_t out_[kMaxBatch][kMaxLen];
  std::uint8_t in_[kMaxBatch][64];
  alignas(cmsghdr) std::uint8_t control_[kMaxBatch][CMSG_SPACE(sizeof(std::uint32_t))];
  alignas(cmsghdr) std::uint8_t send_control_[kMaxBatch][CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from_[kMaxBatch];
  iovec iov_[kMaxBatch];
  iovec recv_iov_[kMaxBatch];
  mmsghdr msgs_[kMaxBatch];
  mmsghdr recvs_[kMaxBatch];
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
    else if (k == "--count")
      o.count = std::strtoull(v, nullptr, 10);
    else if (k == "--threads")
      o.threads = std::atoi(v);
    else if (k == "--sockets")
      o.sockets = std::atoi(v);
    else if (k == "--rate")
      o.rate = std::atof(v);
    else if (k == "--seed")
      o.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--batch")
      o.batch = std::atoi(v);
    else if (k == "--linger-ms")
      o.linger_ms = std::atoi(v);
    else if (k == "--mix")
      o.valid_only = std::string(v) == "valid";
    else if (k == "--source")
      o.source = v;
    else if (k == "--sources")
      o.sources = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else
      return false;
    return true;
  });
  if (o.batch < 1) o.batch = 1;
  if (o.batch > kMaxBatch) o.batch = kMaxBatch;
  if (o.threads < 1) o.threads = 1;
  if (o.threads > 250) o.threads = 250;
  if (o.sockets < 1) o.sockets = 1;
  if (o.sources > 0xfffffe) o.sources = 0xfffffe;
  if (o.ports < 1 || o.port < 1 || o.port + o.ports - 1 > 65535) {
    std::fprintf(stderr, "bad port range\n");
    std::exit(2);
  }
  (void)echovane::bench::ipv4_address(o.host, o.port);  // a bad --host ends the run here, not in a thread
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::atomic<std::uint64_t> progress{0};
  std::vector<Totals> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i] {
      auto s = std::make_unique<Sender>(o, i);
      results[static_cast<std::size_t>(i)] = s->run(progress);
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Totals all;
  for (const auto& r : results) {
    for (int c = 0; c < kClassCount; ++c) {
      all.sent[c] += r.sent[c];
      all.replied[c] += r.replied[c];
    }
    all.send_failures += r.send_failures;
    all.duplicate_replies += r.duplicate_replies;
    all.foreign_replies += r.foreign_replies;
    all.bad_size_replies += r.bad_size_replies;
    all.bad_content_replies += r.bad_content_replies;
    all.reply_drops += r.reply_drops;
  }
  std::uint64_t total = 0, replies = 0;
  for (int c = 0; c < kClassCount; ++c) {
    total += all.sent[c];
    replies += all.replied[c];
  }
  std::printf("{\"seconds\":%.3f,\"datagrams\":%llu,\"rate\":%.0f,\"replies\":%llu,\"sent\":{", seconds,
              static_cast<unsigned long long>(total), static_cast<double>(total) / seconds,
              static_cast<unsigned long long>(replies));
  for (int c = 0; c < kClassCount; ++c) {
    std::printf("%s\"%s\":%llu", c ? "," : "", kClassNames[c], static_cast<unsigned long long>(all.sent[c]));
  }
  std::printf("},\"replied\":{");
  for (int c = 0; c < kClassCount; ++c) {
    std::printf("%s\"%s\":%llu", c ? "," : "", kClassNames[c], static_cast<unsigned long long>(all.replied[c]));
  }
  std::printf(
      "},\"send_failures\":%llu,\"duplicate_replies\":%llu,\"foreign_replies\":%llu,"
      "\"bad_size_replies\":%llu,\"bad_content_replies\":%llu,\"reply_drops\":%llu}\n",
      static_cast<unsigned long long>(all.send_failures), static_cast<unsigned long long>(all.duplicate_replies),
      static_cast<unsigned long long>(all.foreign_replies), static_cast<unsigned long long>(all.bad_size_replies),
      static_cast<unsigned long long>(all.bad_content_replies), static_cast<unsigned long long>(all.reply_drops));
  return 0;
}
