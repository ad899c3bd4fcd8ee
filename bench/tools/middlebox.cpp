// A fault-injecting UDP middlebox for checking what the client counts. It listens on a port
// range, forwards each client's Tracers to the same offset of a server's range and the replies
// back, and on the way drops, duplicates, reorders, delays and forges Tracers. Every decision
// is a pure function of (seed, port offset, sequence), so a seed gives the same faults on every
// run, and everything the middlebox did is written to a JSON log at the end.
//
//   middlebox --listen-port 7000 --server-port 9000 --ports 4 --seed 1 --log mb.json
//             [--drop P] [--drop-reply P] [--dup P] [--reorder P] [--delay P --delay-us D]
//             [--delay-all-us D] [--forge-high P] [--forge-low P --forge-low-gap G]
//             [--forge-zero P] [--replay P] [--garbage N] [--fault-from SEQ] [--fault-until SEQ]
//             [--only-flow K | --only-port P[,P...]] [--notify-at SEQ]
//             [--outage-from SEQ --outage-until SEQ]
//
// A Tracer is a 32-byte datagram or a 64-byte extended one (the marker at bytes 32-35); both are
// forwarded, held and delivered whole, so the faults and the per-direction drops below apply
// to extended Tracers alike. Probabilities are fractions per Tracer. Per Tracer at most one of drop (not forwarded),
// drop-reply (forwarded, its reply not delivered), dup (forwarded twice, so answered twice),
// reorder (held until the session's next Tracer has been forwarded) and delay (held D µs) is
// chosen; independently a forged reply may be delivered to the client: far above anything sent
// (forge-high), G below the current sequence (forge-low), or sequence 0 (forge-zero). replay
// re-delivers one of the last 32 replies after a delivered one; garbage sends N datagrams that no client
// may count (short, wrong key, foreign payload) per Tracer. Faults apply to sequences from
// --fault-from up to --fault-until (0: no end). delay-all-us holds every Tracer, for round-trip
// checks. An outage drops every Tracer with a sequence from --outage-from to --outage-until,
// whatever else is chosen: at a paced rate, a stretch of time in which the path carries nothing.
//
// --only-flow K keeps every fault (delay-all-us included) to the K-th flow, counted in the order
// the flows send their first Tracer (sequence 1 and up; a probe does not count), and prints
// "flow K PORT->PORT" (the client's port, the listen port it sends to) once that flow has shown
// itself. --only-port P keeps them to the flows that send to listen port P, or to any port of
// a comma-separated list, so that a share of the flows stands for one bad path of several.
// The fault range is in each flow's own sequences, so a test can tell from a flow's sent count
// when its faults began and ended.
//
// Prints "ready" once bound, and "reached" once every one of the --ports sessions has sent
// sequence --notify-at, so a test can wait for progress instead of guessing it from the clock
// (a loaded machine starts and paces a client late). SIGUSR1 stops forwarding new Tracers toward the server (they are
// logged as held), so that what is in flight can drain before the client is stopped;
// SIGINT/SIGTERM read what is still queued, write the log and exit.
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tool_util.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace {

namespace tr = echovane::tracer;
using Clock = std::chrono::steady_clock;

struct Options {
  int listen_port = 0;
  int server_port = 0;
  int ports = 1;
  std::uint64_t seed = 1;
  std::string log = "-";
  double drop = 0, drop_reply = 0, dup = 0, reorder = 0, delay = 0;
  std::int64_t delay_us = 0, delay_all_us = 0;
  double forge_high = 0, forge_low = 0, forge_zero = 0, replay = 0;
  std::uint64_t forge_low_gap = 0;
  int garbage = 0;
  std::uint64_t fault_from = 0;
  std::uint64_t fault_until = 0;
  int only_flow = 0;            // 0: every flow
  std::vector<int> only_ports;  // empty: every port
  std::uint64_t notify_at = 0;
  std::uint64_t outage_from = 0, outage_until = 0;
};

enum class Action { Pass, Drop, DropReply, Dup, Reorder, Delay };

std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A fraction in [0, 1) fixed by the seed, the port offset, the sequence and what is decided.
double decide(std::uint64_t seed, int index, std::uint64_t seq, std::uint64_t what) {
  const std::uint64_t h = mix(mix(mix(seed ^ what * 0x51ed2701ULL) ^ static_cast<std::uint64_t>(index)) ^ seq);
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

struct Session {
  int index = 0;         // port offset
  int flow = 0;          // 1-based order of its first Tracer; 0 until then
  sockaddr_in client{};  // where replies go
  int upstream = -1;     // connected to the server port of the same offset
  std::uint64_t key = 0, payload = 0;
  std::uint64_t seen = 0, max_seq = 0, forwarded = 0, held = 0, probes = 0;
  std::vector<std::uint64_t> delivered;  // sequences delivered to the client, in order
  std::map<std::string, std::vector<std::uint64_t>> actions;
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::uint8_t> reorder_held;  // a Tracer waiting for the next one to overtake it
  std::uint64_t reorder_seq = 0;
  std::vector<std::vector<std::uint8_t>> recent;  // last 32 delivered replies: replays stay inside any window
};

struct Pending {
  Session* s;
  std::vector<std::uint8_t> bytes;
};

Options o;
std::vector<int> fronts;
std::vector<std::unique_ptr<Session>> sessions;
std::map<std::pair<int, std::uint64_t>, Session*> by_client;  // (offset, ip:port) -> session
std::multimap<Clock::time_point, Pending> timers;
int epfd = -1, tfd = -1, sfd = -1;
bool quiesced = false;
int sessions_reached = 0;  // sessions whose highest sequence has reached --notify-at
int flows_seen = 0;
std::uint64_t junk_replies = 0, upstream_errors = 0;

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int big = 8 << 20;
  echovane::bench::force_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, big);
  echovane::bench::force_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, big);
  return fd;
}

sockaddr_in loopback(int port) { return echovane::bench::ipv4_address("127.0.0.1", port); }

void watch(int fd, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

// Waking from idle takes tens of microseconds: the timer fires this much early and the rest
// is spun, so a held Tracer leaves within a few microseconds of its due time.
constexpr auto kEarly = std::chrono::microseconds(200);

void arm_timer() {
  itimerspec deadline{};
  if (!timers.empty()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((timers.begin()->first - kEarly).time_since_epoch())
            .count();
    deadline.it_value.tv_sec = ns / 1'000'000'000;
    deadline.it_value.tv_nsec = ns % 1'000'000'000;
    if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0) deadline.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

void to_client(Session& s, const std::uint8_t* b, std::size_t n) {
  ::sendto(fronts[static_cast<std::size_t>(s.index)], b, n, 0, reinterpret_cast<const sockaddr*>(&s.client),
           sizeof s.client);
}

// A plain Tracer, or an extended one (64 bytes with the marker); anything else passes untouched.
bool is_tracer(const std::uint8_t* b, std::size_t n) {
  return n == tr::kTracerSize || (n == tr::kExtendedSize && tr::is_extended(std::span<const std::uint8_t>(b, n)));
}

void deliver(Session& s, const std::uint8_t* b, std::size_t n, std::uint64_t seq) {
  to_client(s, b, n);
  s.delivered.push_back(seq);
}

void to_server(Session& s, const std::uint8_t* b, std::size_t n) {
  if (::send(s.upstream, b, n, 0) < 0) ++upstream_errors;
  ++s.forwarded;
}

void forge(Session& s, std::uint64_t seq, const char* name) {
  std::array<std::uint8_t, 32> b;
  tr::encode(tr::Tracer{seq, s.key, s.payload, 0, 0, 0}, tr::Bytes(b.data(), 32));
  // Counted by kind, not listed with the delivered replies: a forged old sequence must not be
  // mistaken for the genuine reply of that sequence.
  to_client(s, b.data(), 32);
  ++s.counts[name];
}

// Datagrams no session may count: every rejection path of the client, in turn.
void send_garbage(Session& s, std::uint64_t seq) {
  for (int g = 0; g < o.garbage; ++g) {
    std::array<std::uint8_t, 32> b;
    const std::uint64_t r = mix(o.seed ^ seq * 31 ^ static_cast<std::uint64_t>(g));
    switch (g % 3) {
      case 0:  // short: a valid reply cut anywhere below 32 bytes
        tr::encode(tr::Tracer{seq, s.key, s.payload, 0, 0, 0}, tr::Bytes(b.data(), 32));
        to_client(s, b.data(), r % 32);
        break;
      case 1:  // the key with one bit flipped
        tr::encode(tr::Tracer{seq, s.key ^ (1ULL << (r % 64)), s.payload, 0, 0, 0}, tr::Bytes(b.data(), 32));
        to_client(s, b.data(), 32);
        break;
      default:  // right key, another session's payload
        tr::encode(tr::Tracer{seq, s.key, s.payload ^ (r | 1), 0, 0, 0}, tr::Bytes(b.data(), 32));
        to_client(s, b.data(), 32);
        break;
    }
    ++s.counts["garbage"];
  }
}

Session& session_for(int index, const sockaddr_in& from) {
  const std::uint64_t id = (static_cast<std::uint64_t>(from.sin_addr.s_addr) << 16) | from.sin_port;
  auto it = by_client.find({index, id});
  if (it != by_client.end()) return *it->second;
  auto s = std::make_unique<Session>();
  s->index = index;
  s->client = from;
  s->upstream = udp_socket();
  const sockaddr_in server = loopback(o.server_port + index);
  ::connect(s->upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  watch(s->upstream, (1ULL << 32) | sessions.size());
  Session* raw = s.get();
  sessions.push_back(std::move(s));
  by_client[{index, id}] = raw;
  return *raw;
}

bool targeted(const Session& s) {
  if (o.only_flow != 0 && s.flow != o.only_flow) return false;
  if (!o.only_ports.empty() &&
      std::find(o.only_ports.begin(), o.only_ports.end(), o.listen_port + s.index) == o.only_ports.end()) {
    return false;
  }
  return true;
}

// Whether faults apply to this Tracer of this flow.
bool faulty(const Session& s, std::uint64_t seq) {
  return targeted(s) && seq >= o.fault_from && (o.fault_until == 0 || seq <= o.fault_until);
}

// Whether delay-all-us holds this Tracer: every one, unless faults are kept to one flow or to ports.
bool held_for_delay(const Session& s, std::uint64_t seq) {
  if (o.delay_all_us <= 0) return false;
  return (o.only_flow == 0 && o.only_ports.empty() && o.fault_from == 0) || faulty(s, seq);
}

Action choose(const Session& s, std::uint64_t seq) {
  if (targeted(s) && seq >= o.outage_from && seq <= o.outage_until) return Action::Drop;
  if (!faulty(s, seq)) return Action::Pass;
  const int index = s.index;
  double u = decide(o.seed, index, seq, 1);
  if ((u -= o.drop) < 0) return Action::Drop;
  if ((u -= o.drop_reply) < 0) return Action::DropReply;
  if ((u -= o.dup) < 0) return Action::Dup;
  if ((u -= o.reorder) < 0) return Action::Reorder;
  if ((u -= o.delay) < 0) return Action::Delay;
  return Action::Pass;
}

void from_client(int index, const std::uint8_t* b, std::size_t n, const sockaddr_in& from) {
  Session& s = session_for(index, from);
  if (!is_tracer(b, n)) {
    to_server(s, b, n);
    return;
  }
  const tr::Tracer t = *tr::decode(std::span<const std::uint8_t>(b, 32));
  if (t.sequence == 0) {  // the start-up probe: passed on untouched
    ++s.probes;
    to_server(s, b, n);
    return;
  }
  s.key = t.key;
  s.payload = t.payload;
  ++s.seen;
  if (s.flow == 0) {
    s.flow = ++flows_seen;
    if (s.flow == o.only_flow) {
      std::printf("flow %d %d->%d\n", s.flow, ntohs(s.client.sin_port), o.listen_port + s.index);
      std::fflush(stdout);
    }
  }
  if (t.sequence > s.max_seq) {
    const bool crossed = o.notify_at != 0 && s.max_seq < o.notify_at && t.sequence >= o.notify_at;
    s.max_seq = t.sequence;
    if (crossed && ++sessions_reached == o.ports) {
      std::printf("reached\n");
      std::fflush(stdout);
    }
  }
  if (quiesced) {
    ++s.held;
    return;
  }
  const std::uint64_t seq = t.sequence;
  const Action a = choose(s, seq);
  const auto now = Clock::now();
  switch (a) {
    case Action::Drop:
      s.actions["drop"].push_back(seq);
      break;
    case Action::DropReply:
      s.actions["drop_reply"].push_back(seq);
      to_server(s, b, n);
      break;
    case Action::Dup:
      s.actions["dup"].push_back(seq);
      to_server(s, b, n);
      to_server(s, b, n);
      break;
    case Action::Reorder:
      s.actions["reorder"].push_back(seq);
      if (!s.reorder_held.empty()) to_server(s, s.reorder_held.data(), s.reorder_held.size());
      s.reorder_held.assign(b, b + n);
      s.reorder_seq = seq;
      break;
    case Action::Delay:
      s.actions["delay"].push_back(seq);
      timers.emplace(now + std::chrono::microseconds(o.delay_us + (held_for_delay(s, seq) ? o.delay_all_us : 0)),
                     Pending{&s, std::vector<std::uint8_t>(b, b + n)});
      break;
    case Action::Pass:
      if (held_for_delay(s, seq)) {
        timers.emplace(now + std::chrono::microseconds(o.delay_all_us),
                       Pending{&s, std::vector<std::uint8_t>(b, b + n)});
      } else {
        to_server(s, b, n);
      }
      break;
  }
  if (a != Action::Reorder && !s.reorder_held.empty()) {
    to_server(s, s.reorder_held.data(), s.reorder_held.size());
    s.reorder_held.clear();
  }
  if (faulty(s, seq)) {
    double u = decide(o.seed, index, seq, 2);
    if ((u -= o.forge_high) < 0) {
      forge(s, seq + 1'000'000'000ULL, "forge_high");
    } else if ((u -= o.forge_low) < 0) {
      if (seq > o.forge_low_gap) forge(s, seq - o.forge_low_gap, "forge_low");
    } else if ((u -= o.forge_zero) < 0) {
      forge(s, 0, "forge_zero");
    }
  }
  if (targeted(s)) send_garbage(s, seq);
}

void from_server(Session& s, const std::uint8_t* b, std::size_t n) {
  if (!is_tracer(b, n)) {
    ++junk_replies;
    return;
  }
  const tr::Tracer t = *tr::decode(std::span<const std::uint8_t>(b, 32));
  if (t.sequence == 0) {
    to_client(s, b, n);
    return;
  }
  if (choose(s, t.sequence) == Action::DropReply) {
    ++s.counts["reply_dropped"];
    return;
  }
  deliver(s, b, n, t.sequence);
  s.recent.emplace_back(b, b + n);
  if (s.recent.size() > 32) s.recent.erase(s.recent.begin());
  if (o.replay > 0 && targeted(s) && decide(o.seed, s.index, t.sequence, 3) < o.replay) {
    const auto& old = s.recent[static_cast<std::size_t>(mix(t.sequence) % s.recent.size())];
    deliver(s, old.data(), old.size(), tr::decode(std::span<const std::uint8_t>(old.data(), 32))->sequence);
    ++s.counts["replay"];
  }
}

void release_due() {
  if (!timers.empty() && timers.begin()->first - Clock::now() <= kEarly) {
    while (Clock::now() < timers.begin()->first) {
    }
  }
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    Pending p = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    to_server(*p.s, p.bytes.data(), p.bytes.size());
  }
  arm_timer();
}

// Reads everything queued on one socket; returns false when it was empty.
bool drain(int fd, std::uint64_t tag) {
  std::uint8_t b[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  if ((tag >> 32) == 0) {
    from_client(static_cast<int>(tag), b, static_cast<std::size_t>(n), from);
  } else {
    from_server(*sessions[tag & 0xffffffffULL], b, static_cast<std::size_t>(n));
  }
  return true;
}

void write_list(std::FILE* f, const std::vector<std::uint64_t>& v) {
  std::fputc('[', f);
  for (std::size_t i = 0; i < v.size(); ++i)
    std::fprintf(f, i ? ",%llu" : "%llu", static_cast<unsigned long long>(v[i]));
  std::fputc(']', f);
}

void write_log() {
  std::FILE* f = o.log == "-" ? stdout : std::fopen(o.log.c_str(), "w");
  if (f == nullptr) {
    std::perror("log");
    std::exit(1);
  }
  std::fprintf(f,
               "{\"seed\":%llu,\"pending_at_exit\":%zu,\"junk_replies\":%llu,\"upstream_errors\":%llu,\"sessions\":[",
               static_cast<unsigned long long>(o.seed), timers.size(), static_cast<unsigned long long>(junk_replies),
               static_cast<unsigned long long>(upstream_errors));
  bool first = true;
  for (const auto& s : sessions) {
    if (s->seen == 0) continue;  // a probe socket
    std::fprintf(f,
                 "%s{\"index\":%d,\"client_port\":%d,\"seen\":%llu,\"max_seq\":%llu,\"forwarded\":%llu,\"held\":%llu,"
                 "\"reorder_pending\":%d,\"delivered\":",
                 first ? "" : ",", s->index, ntohs(s->client.sin_port), static_cast<unsigned long long>(s->seen),
                 static_cast<unsigned long long>(s->max_seq), static_cast<unsigned long long>(s->forwarded),
                 static_cast<unsigned long long>(s->held), s->reorder_held.empty() ? 0 : 1);
    write_list(f, s->delivered);
    std::fprintf(f, ",\"actions\":{");
    bool fa = true;
    for (const auto& [k, v] : s->actions) {
      std::fprintf(f, "%s\"%s\":", fa ? "" : ",", k.c_str());
      write_list(f, v);
      fa = false;
    }
    std::fprintf(f, "},\"counts\":{");
    fa = true;
    for (const auto& [k, v] : s->counts) {
      std::fprintf(f, "%s\"%s\":%llu", fa ? "" : ",", k.c_str(), static_cast<unsigned long long>(v));
      fa = false;
    }
    std::fprintf(f, "}}");
    first = false;
  }
  std::fprintf(f, "]}\n");
  if (f != stdout) std::fclose(f);
}

Options parse(int argc, char** argv) {
  Options r;
  echovane::bench::parse_options(argc, argv, [&r](const std::string& k, const char* v) {
    if (k == "--listen-port")
      r.listen_port = std::atoi(v);
    else if (k == "--server-port")
      r.server_port = std::atoi(v);
    else if (k == "--ports")
      r.ports = std::atoi(v);
    else if (k == "--seed")
      r.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--log")
      r.log = v;
    else if (k == "--drop")
      r.drop = std::atof(v);
    else if (k == "--drop-reply")
      r.drop_reply = std::atof(v);
    else if (k == "--dup")
      r.dup = std::atof(v);
    else if (k == "--reorder")
      r.reorder = std::atof(v);
    else if (k == "--delay")
      r.delay = std::atof(v);
    else if (k == "--delay-us")
      r.delay_us = std::atoll(v);
    else if (k == "--delay-all-us")
      r.delay_all_us = std::atoll(v);
    else if (k == "--forge-high")
      r.forge_high = std::atof(v);
    else if (k == "--forge-low")
      r.forge_low = std::atof(v);
    else if (k == "--forge-low-gap")
      r.forge_low_gap = std::strtoull(v, nullptr, 10);
    else if (k == "--forge-zero")
      r.forge_zero = std::atof(v);
    else if (k == "--replay")
      r.replay = std::atof(v);
    else if (k == "--garbage")
      r.garbage = std::atoi(v);
    else if (k == "--fault-from")
      r.fault_from = std::strtoull(v, nullptr, 10);
    else if (k == "--fault-until")
      r.fault_until = std::strtoull(v, nullptr, 10);
    else if (k == "--only-flow")
      r.only_flow = std::atoi(v);
    else if (k == "--only-port") {
      for (const char* p = v;;) {
        char* end = nullptr;
        const long port = std::strtol(p, &end, 10);
        // A malformed entry becomes 0, which the range check below refuses.
        r.only_ports.push_back(end == p || (*end != ',' && *end != '\0') ? 0 : static_cast<int>(port));
        if (*end != ',') break;
        p = end + 1;
      }
    } else if (k == "--notify-at")
      r.notify_at = std::strtoull(v, nullptr, 10);
    else if (k == "--outage-from")
      r.outage_from = std::strtoull(v, nullptr, 10);
    else if (k == "--outage-until")
      r.outage_until = std::strtoull(v, nullptr, 10);
    else
      return false;
    return true;
  });
  if (r.listen_port <= 0 || r.server_port <= 0 || r.ports < 1 || r.listen_port + r.ports > 65536 ||
      r.server_port + r.ports > 65536) {
    std::fprintf(stderr, "bad port ranges\n");
    std::exit(2);
  }
  if ((r.outage_from == 0) != (r.outage_until == 0) || r.outage_from > r.outage_until) {
    std::fprintf(stderr, "--outage-from and --outage-until go together, from <= until\n");
    std::exit(2);
  }
  const bool ports_ok = std::all_of(r.only_ports.begin(), r.only_ports.end(),
                                    [&r](int p) { return p >= r.listen_port && p < r.listen_port + r.ports; });
  if (r.only_flow < 0 || !ports_ok || (r.only_flow != 0 && !r.only_ports.empty())) {
    std::fprintf(stderr, "--only-flow takes a flow number, --only-port listen ports; not both\n");
    std::exit(2);
  }
  if (r.forge_low > 0 && r.forge_low_gap == 0) {
    std::fprintf(stderr, "--forge-low needs --forge-low-gap larger than the client's window\n");
    std::exit(2);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  o = parse(argc, argv);
  // Delays are checked to tens of microseconds: no timer slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < o.ports; ++i) {
    const int fd = udp_socket();
    const sockaddr_in a = loopback(o.listen_port + i);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "bind 127.0.0.1:%d: %s\n", o.listen_port + i, std::strerror(errno));
      return 1;
    }
    fronts.push_back(fd);
    watch(fd, static_cast<std::uint64_t>(i));
  }
  tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  watch(tfd, 2ULL << 32);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  sfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  watch(sfd, 3ULL << 32);
  std::printf("ready\n");
  std::fflush(stdout);

  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(epfd, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = evs[i].data.u64;
      const std::uint64_t kind = tag >> 32;
      if (kind == 2) {
        std::uint64_t ticks;
        (void)::read(tfd, &ticks, sizeof ticks);
        release_due();
      } else if (kind == 3) {
        signalfd_siginfo si;
        while (::read(sfd, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGUSR1) {
            quiesced = true;
            // A Tracer held for reordering has nothing left to wait for.
            for (auto& sp : sessions) {
              if (!sp->reorder_held.empty()) to_server(*sp, sp->reorder_held.data(), sp->reorder_held.size());
              sp->reorder_held.clear();
            }
            continue;
          }
          // Whatever the clients sent before they stopped is still queued: count it.
          bool any = true;
          while (any) {
            any = false;
            for (std::size_t f = 0; f < fronts.size(); ++f) any |= drain(fronts[f], f);
            for (std::size_t s = 0; s < sessions.size(); ++s) any |= drain(sessions[s]->upstream, (1ULL << 32) | s);
          }
          write_log();
          return 0;
        }
      } else {
        const int fd = kind == 0 ? fronts[tag] : sessions[tag & 0xffffffffULL]->upstream;
        for (int k = 0; k < 64 && drain(fd, tag); ++k) {
        }
      }
    }
    if (!timers.empty() && timers.begin()->first - Clock::now() <= kEarly) release_due();
    if (!timers.empty()) arm_timer();
  }
}
