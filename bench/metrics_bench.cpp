// What the statistics path pays to publish one snapshot to the metrics endpoint (the text
// built and swapped in), with nobody scraping and with a scraper fetching /metrics as fast as
// it can on another thread: scrapes must not make publishing dearer beyond noise. With
// --percentiles the page also carries the round-trip histogram: what turning a run's
// histogram into its buckets costs a tick, what its page costs to build, and what one scrape
// of it costs (a fresh connection, the page read to its end), with the page's size. Each run
// reports the host's steal share; above about 5% the figures are not comparable.
//
// Reproduce: cmake --preset release && cmake --build build/release --target metrics_bench &&
//   build/release/bench/metrics_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "client/report.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "metrics/sink.h"
#include "report/record.h"
#include "ringbuffer/histogram.h"

namespace {

using namespace echovane::metrics;

Snapshot client_snapshot() {
  Snapshot s;
  s.mode = Mode::Client;
  s.tag = "lab";
  s.uptime_ms = 86400000;
  // Every figure of a plain client record, taken from the client's table so that the page
  // measured is the one a run serves, whatever counters it gains.
  constexpr std::uint64_t kRoundTrips[] = {152000, 3070000, 81240};
  std::uint64_t n = 0;
  for (const echovane::report::Row& r : echovane::client::client_table()) {
    if (r.kind == echovane::report::Kind::Counter) {
      s.counters.push_back({r.key, ++n});
    } else {
      s.durations.push_back({r.key, kRoundTrips[s.durations.size() % 3]});
    }
  }
  return s;
}

// A day of round trips on a wide-area path: a million samples around 80 µs, log-normal.
const echovane::ringbuffer::Histogram& run_histogram() {
  static const echovane::ringbuffer::Histogram h = [] {
    echovane::ringbuffer::Histogram rtt;
    std::mt19937_64 random(42);
    std::lognormal_distribution<double> rtt_ns(std::log(80000.0), 0.4);
    for (int i = 0; i < 1000000; ++i) rtt.add(static_cast<std::uint64_t>(rtt_ns(random)));
    return rtt;
  }();
  return h;
}

// The page of a run with --percentiles: the client's figures and its round-trip histogram.
Snapshot histogram_snapshot() {
  Snapshot s = client_snapshot();
  s.rtt_histogram = prometheus_histogram(run_histogram());
  return s;
}

// (steal, total) jiffies of all processors, from the first line of /proc/stat.
std::pair<double, double> cpu_jiffies() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double field = 0;
  double total = 0;
  double steal = 0;
  stat >> cpu;
  for (int i = 0; i < 8 && stat >> field; ++i) {
    total += field;
    if (i == 7) steal = field;
  }
  return {steal, total};
}

std::unique_ptr<Endpoint> start() {
  auto started = Endpoint::start(*parse_listen_address("127.0.0.1:0"));
  return started ? std::move(started).value() : nullptr;
}

// One scrape over a fresh connection, as Prometheus makes when told "Connection: close".
void scrape_once(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
    char buf[8192];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

void BM_Exposition(benchmark::State& state) {
  const Snapshot s = client_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(exposition(s));
}
BENCHMARK(BM_Exposition);

// With --per-flow: every counter once more per flow, and each flow's degraded gauge.
void BM_ExpositionPerFlow(benchmark::State& state) {
  Snapshot s = client_snapshot();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    Series flow{"flow",
                {{"session", std::to_string(i + 1)}, {"port", std::to_string(9000 + i)}},
                s.counters,
                {{"degraded", 0}}};
    s.series.push_back(std::move(flow));
  }
  for (auto _ : state) benchmark::DoNotOptimize(exposition(s));
}
BENCHMARK(BM_ExpositionPerFlow)->Arg(64)->ArgName("flows");

void BM_RunHistogramBuckets(benchmark::State& state) {
  const echovane::ringbuffer::Histogram& rtt = run_histogram();
  for (auto _ : state) benchmark::DoNotOptimize(prometheus_histogram(rtt));
  state.counters["buckets"] = static_cast<double>(prometheus_histogram(rtt).buckets.size());
}
BENCHMARK(BM_RunHistogramBuckets);

void BM_ExpositionHistogram(benchmark::State& state) {
  const Snapshot s = histogram_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(exposition(s));
  state.counters["bytes"] = static_cast<double>(exposition(s).size());
}
BENCHMARK(BM_ExpositionHistogram);

// One scrape of the page with the histogram, as Prometheus makes it, timed at the scraper.
void BM_ScrapeHistogram(benchmark::State& state) {
  auto endpoint = start();
  const Snapshot s = histogram_snapshot();
  endpoint->publish(s);
  const auto before = cpu_jiffies();
  for (auto _ : state) scrape_once(endpoint->port());
  const auto after = cpu_jiffies();
  state.counters["bytes"] = static_cast<double>(exposition(s).size());
  const double total = after.second - before.second;
  state.counters["steal_pct"] = total > 0 ? 100.0 * (after.first - before.first) / total : 0.0;
}
BENCHMARK(BM_ScrapeHistogram)->UseRealTime();

void BM_Publish(benchmark::State& state) {
  auto endpoint = start();
  const Snapshot s = client_snapshot();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> scrapes{0};
  std::thread scraper;
  if (state.range(0) != 0) {
    scraper = std::thread([&] {
      while (!stop.load()) {
        scrape_once(endpoint->port());
        scrapes.fetch_add(1);
      }
    });
  }
  const auto before = cpu_jiffies();
  for (auto _ : state) endpoint->publish(s);
  const auto after = cpu_jiffies();
  stop = true;
  if (scraper.joinable()) scraper.join();
  state.counters["scrapes"] = static_cast<double>(scrapes.load());
  const double total = after.second - before.second;
  state.counters["steal_pct"] = total > 0 ? 100.0 * (after.first - before.first) / total : 0.0;
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->ArgName("scraping")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
