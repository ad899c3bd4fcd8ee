/*
 * Checks the metrics path in three steps: listen addresses parsed from text, report records turned
 * into a snapshot, and the snapshot written as Prometheus text and served over HTTP. The sink
 * tests build record tables of their own and pass results on to the text step, so that names,
 * units and labels are checked end to end. The endpoint tests use real loopback connections on a
 * port the kernel picks; they publish a snapshot and compare the body received with what the text
 * step gives for it.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "metrics/address.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "metrics/sink.h"
#include "report/record.h"

namespace echovane::metrics {
namespace {

TEST(MetricsAddress, OnlyLiteralAddressesWithADecimalPort) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // to_string of the parse, nothing when refused
  };
  // The port is plain decimal in its shortest form: "0" is taken, but "00" and "09464" are not,
  // nor a sign, a space or a hex prefix. 65535 is the largest. An IPv6 address needs its brackets,
  // and an IPv4 address must not have them; shortened forms such as "127.1" and zone names are
  // refused.
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:65535", "[::1]:65535"},
      {"[::]:9464", "[::]:9464"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:0x50", std::nullopt},
      {"127.0.0.1:09464", std::nullopt},
      {"127.0.0.1:00", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
      {"localhost:9464", std::nullopt},
      {"127.1:9464", std::nullopt},
      {"[127.0.0.1]:9464", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[::1]9464", std::nullopt},
      {"[fe80::1%lo]:9464", std::nullopt},
      {":9464", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.shown.has_value());
    if (parsed) {
      EXPECT_EQ(to_string(*parsed), *c.shown);
    }
  }
}

Snapshot client_snapshot(std::optional<std::string> tag) {
  Snapshot s;
  s.mode = Mode::Client;
  s.tag = std::move(tag);
  s.uptime_ms = 12345;
  s.counters = {{"sent", 1000}, {"lost", 0}, {"icmp_port_unreachable", 9007199254740992}};
  s.durations = {{"rtt_avg_ns", 1520000}, {"rtt_max_ns", 3070000}, {"rtt_min_ns", 812400}};
  return s;
}

TEST(MetricsExposition, ServerSnapshotIsTheWholeText) {
  // The whole text is compared, so order and line ends count too: counters in the snapshot's
  // order, then the uptime. A counter's name is built from the mode, the key and "_total"; 1500 ms
  // is printed as 1.5. With no tag set, the samples have no braces.
  Snapshot s;
  s.mode = Mode::Server;
  s.uptime_ms = 1500;
  s.counters = {{"packets_received", 5}, {"invalid_key", 1}};
  EXPECT_EQ(exposition(s),
            "# HELP echovane_server_packets_received_total The server records' \"packets_received\", cumulative since "
            "the run started\n"
            "# TYPE echovane_server_packets_received_total counter\n"
            "echovane_server_packets_received_total 5\n"
            "# HELP echovane_server_invalid_key_total The server records' \"invalid_key\", cumulative since the run "
            "started\n"
            "# TYPE echovane_server_invalid_key_total counter\n"
            "echovane_server_invalid_key_total 1\n"
            "# HELP echovane_uptime_seconds Time from the run's start to the published record\n"
            "# TYPE echovane_uptime_seconds gauge\n"
            "echovane_uptime_seconds 1.5\n");
}

TEST(MetricsExposition, ClientValuesInSecondsAndTheTagOnlyWhenSet) {
  const std::string tagged = exposition(client_snapshot("lab"));
  // The "_ns" of a key gives way to "_seconds" and the value is divided by 10^9: rtt_avg_ns at
  // 1520000 is printed as rtt_avg_seconds 0.00152.
  for (const char* line :
       {"echovane_client_sent_total{tag=\"lab\"} 1000\n", "echovane_client_lost_total{tag=\"lab\"} 0\n",
        // 2^53 is still exact
        "echovane_client_icmp_port_unreachable_total{tag=\"lab\"} 9007199254740992\n",
        "echovane_client_rtt_avg_seconds{tag=\"lab\"} 0.00152\n",
        "echovane_client_rtt_min_seconds{tag=\"lab\"} 0.0008124\n",
        "echovane_client_rtt_max_seconds{tag=\"lab\"} 0.00307\n", "echovane_uptime_seconds{tag=\"lab\"} 12.345\n"}) {
    EXPECT_NE(tagged.find(line), std::string::npos) << line << tagged;
  }
  const std::string plain = exposition(client_snapshot(std::nullopt));
  EXPECT_EQ(plain.find('{'), std::string::npos) << plain;
  // The leading newline ties the match to the start of a line, so that the name inside a HELP or
  // TYPE line cannot satisfy it.
  EXPECT_NE(plain.find("\necho"
                       "vane_client_sent_total 1000\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("rtt_seconds"), std::string::npos) << "no histogram without one in the snapshot";
  // Without a collector any tag is taken: the label value is repaired and escaped.
  const std::string odd = exposition(client_snapshot("x\xff\"q\\\n"));
  // The label went in as x, the byte 0xFF, a quote, q, a backslash and a newline. The bad byte
  // comes out as the three bytes of U+FFFD; quote, backslash and newline are escaped, so the
  // sample stays on one line.
  EXPECT_NE(odd.find("echovane_client_sent_total{tag=\"x\xef\xbf\xbd\\\"q\\\\\\n\"} 1000\n"), std::string::npos) << odd;
}

// A signed figure below zero is served as negative seconds; the same bits unsigned are not.
TEST(MetricsExposition, SignedDurationsAreNegativeSeconds) {
  Snapshot s = client_snapshot(std::nullopt);
  // The third member marks the figure as signed. The cast stores -1500 as 2^64 - 1500; read back
  // as signed it is -1500 ns, printed as -1.5e-06.
  s.durations = {{"owd_forward_avg_ns", static_cast<std::uint64_t>(std::int64_t{-1500}), true},
                 {"owd_reverse_avg_ns", 2000, true}};
  const std::string text = exposition(s);
  EXPECT_NE(text.find("echovane_client_owd_forward_avg_seconds -1.5e-06\n"), std::string::npos) << text;
  EXPECT_NE(text.find("echovane_client_owd_reverse_avg_seconds 2e-06\n"), std::string::npos) << text;
}

TEST(MetricsExposition, HistogramHasCumulativeBucketsAndInfinity) {
  Snapshot s = client_snapshot(std::nullopt);
  // A bound of 967652 ns, as the run's histogram has one, is the nearest double to 0.000967652:
  // a fixed precision of 16 digits prints it as 0.0009676520000000001.
  s.rtt_histogram = RttHistogram{{{9.5367431640625e-07, 1}, {967652 / 1e9, 2}, {16.0, 3}}, 4, 20.5};  // one above 16 s
  // Counts are cumulative already: 1, 2 and 3 of the 4 samples lie at or below the three bounds.
  // The "+Inf" bucket is not in the list; it repeats the total of 4, which takes in the sample
  // above 16 s.
  const std::string text = exposition(s);
  for (const char* line :
       {"# TYPE echovane_client_rtt_seconds histogram\n",
        "echovane_client_rtt_seconds_bucket{le=\"9.5367431640625e-07\"} 1\n",
        "echovane_client_rtt_seconds_bucket{le=\"0.000967652\"} 2\n",
        "echovane_client_rtt_seconds_bucket{le=\"16\"} 3\n", "echovane_client_rtt_seconds_bucket{le=\"+Inf\"} 4\n",
        "echovane_client_rtt_seconds_count 4\n", "echovane_client_rtt_seconds_sum 20.5\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// A record of `kind` with the given totals (the interval's figures the same).
report::Record record(const report::RecordKind& kind, std::vector<std::uint64_t> totals, report::Labels labels = {}) {
  report::Record r;
  // Holds a pointer, not a copy: the RecordKind must live as long as the record is used.
  r.kind = &kind;
  r.totals = std::move(totals);
  // Copied from the member, as the parameter has just been moved from.
  r.interval = r.totals;
  r.labels = std::move(labels);
  return r;
}

TEST(MetricsSink, TableRowsBecomeCountersAndDurations) {
  // Out of the JSON record's order, with a round-trip row between counters and a gauge that
  // is not served.
  const report::RecordKind own{"stat",
                               "final",
                               {{"sent", "sent", report::Kind::Counter},
                                {"rtt_avg_ns", "rtt_avg", report::Kind::Gauge, report::Format::RoundTrip},
                                {"lost", "lost", report::Kind::Counter},
                                {"hidden_ns", "hidden", report::Kind::Gauge, report::Format::RoundTrip,
                                 report::Show::Always, 0, 0, report::Presence::Always, false}},
                               ""};
  report::Record r = record(own, {10, 1500, 2, 7}, {{"timestamps", std::string("kernel")}});
  r.event = report::Event::Final;
  r.uptime_ms = 4200;
  // Differs from the totals in both counters, so a sink that read the interval would give 1 and 0
  // instead of 10 and 2.
  r.interval = {1, 1500, 0, 7};
  r.tag = "lab";
  const Snapshot m = from_records(Mode::Client, {{r}});
  EXPECT_EQ(m.uptime_ms, 4200u);
  EXPECT_EQ(m.tag, "lab");
  // Rows are sorted by kind, not by position: sent and lost become neighbours although a gauge
  // stands between them, and the round trip goes to the durations. The last row's final `false`
  // keeps it out of both.
  ASSERT_EQ(m.counters.size(), 2u);
  EXPECT_EQ(m.counters[0].key, "sent");
  EXPECT_EQ(m.counters[0].total, 10u);  // the running total, never the interval's increase
  EXPECT_EQ(m.counters[1].key, "lost");
  EXPECT_EQ(m.counters[1].total, 2u);
  ASSERT_EQ(m.durations.size(), 1u);
  EXPECT_EQ(m.durations[0].key, "rtt_avg_ns");
  EXPECT_EQ(m.durations[0].ns, 1500u);
  EXPECT_TRUE(m.series.empty()) << "the mode's own record is the run's, not a series";
  EXPECT_NE(exposition(m).find("echovane_client_rtt_avg_seconds{tag=\"lab\"} 1.5e-06\n"), std::string::npos)
      << exposition(m);
  EXPECT_EQ(exposition(m).find("hidden"), std::string::npos) << exposition(m);
}

TEST(MetricsSink, FlowAndPortRecordsBecomeSeriesOfTheirOwnNames) {
  using report::Format;
  using report::Kind;
  using report::Presence;
  using report::Show;
  const report::Table counters = {
      {"sent", "sent", Kind::Counter},
      {"lost", "lost", Kind::Counter, Format::Count, Show::NonZero, 0, 0, Presence::OnceCounted},
  };
  // Not const, as two rows are added below: a round trip marked as not served, and a plain gauge.
  // A flow record's totals are thus sent, lost, rtt_avg_ns and degraded, in that order.
  report::RecordKind flow{"flow", "flow_final", counters, "flow"};
  flow.table.push_back(
      {"rtt_avg_ns", "rtt_avg", Kind::Gauge, Format::RoundTrip, Show::Always, 0, 0, Presence::Always, false});
  flow.table.push_back({"degraded", "degraded", Kind::Gauge, Format::Count, Show::Never});
  const report::RecordKind port{"port", "port_final", counters, "port"};
  const report::RecordKind own{"stat", "final", counters, ""};
  // A kind with no counters reaches the endpoint as labelled gauges; one with no served rows not at all.
  const report::RecordKind hop{
      "hop", "hop_final", {{"ttl", "ttl", Kind::Gauge}, {"rtt_ns", "rtt", Kind::Gauge, Format::RoundTrip}}, "hop"};
  const report::RecordKind note{"note", "note_final", {}, "note"};
  // The `true` marks a label that names the series; session and port have it. `timestamps` and
  // `local_port` do not, and must be missing from the series' labels.
  const auto flow_labels = [](std::uint64_t session, std::uint64_t server_port, std::uint64_t local_port) {
    return report::Labels{{"timestamps", std::string("user")},
                          {"session", session, true},
                          {"port", server_port, true},
                          {"local_port", local_port}};
  };
  report::Records records(2);
  records[0].push_back(record(own, {30, 1}));  // the run's own record: not a series
  records[1].push_back(record(flow, {10, 0, 5, 0}, flow_labels(1, 9000, 40001)));
  records[1].push_back(record(flow, {20, 1, 0, 1}, flow_labels(2, 9001, 40002)));
  records[1].push_back(record(port, {0, 3}, {{"port", std::uint64_t{9002}, true}}));  // "sent" not counted yet
  records[1].push_back(record(hop, {3, 2500}, {{"addr", std::string("198.18.0.1"), true}}));
  records[1].push_back(record(note, {}, {{"text", std::string("x"), true}}));
  const std::vector<Series> series = from_records(Mode::Client, records).series;
  // Two flows, the port, the hop and the note. The note has no rows but still makes an entry here;
  // it drops out when the text is written.
  ASSERT_EQ(series.size(), 5u);
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // No local port: it is ephemeral, and would make new series at every restart.
  EXPECT_EQ(series[0].scope, "flow");
  EXPECT_EQ(series[0].labels, (Labels{{"session", "1"}, {"port", "9000"}}));
  ASSERT_EQ(series[0].counters.size(), 2u);  // in the table's order
  EXPECT_EQ(series[0].counters[0].key, "sent");
  EXPECT_EQ(series[0].counters[0].total, 10u);
  EXPECT_TRUE(series[0].durations.empty()) << "a flow's round trips are not served";
  EXPECT_EQ(series[1].counters[1].key, "lost");
  EXPECT_EQ(series[1].counters[1].total, 1u);
  ASSERT_EQ(series[1].gauges.size(), 1u);
  EXPECT_EQ(series[1].gauges[0].key, "degraded");
  EXPECT_EQ(series[1].gauges[0].value, 1u);
  EXPECT_EQ(series[2].scope, "port");
  EXPECT_EQ(series[2].labels, (Labels{{"port", "9002"}}));
  ASSERT_EQ(series[2].counters.size(), 2u);  // every counter of the table, served from the start
  EXPECT_EQ(series[2].counters[0].total, 0u);
  EXPECT_EQ(series[2].counters[1].total, 3u);
  EXPECT_TRUE(series[2].gauges.empty());
  EXPECT_TRUE(series[3].counters.empty());
  // The hop's two gauge rows part by format: ttl is a bare number, the round trip a time that will
  // be served in seconds.
  ASSERT_EQ(series[3].gauges.size(), 1u);
  ASSERT_EQ(series[3].durations.size(), 1u);

  Snapshot m = client_snapshot("lab");
  m.series = series;
  const std::string text = exposition(m);
  EXPECT_NE(text.find("# TYPE echovane_client_hop_ttl gauge\n"
                      "echovane_client_hop_ttl{tag=\"lab\",addr=\"198.18.0.1\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE echovane_client_hop_rtt_seconds gauge\n"
                      "echovane_client_hop_rtt_seconds{tag=\"lab\",addr=\"198.18.0.1\"} 2.5e-06\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("note"), std::string::npos) << text;
  EXPECT_EQ(text.find("flow_rtt"), std::string::npos) << text;
  // Samples of one name stand together under one TYPE line, as the format demands, although a
  // series holds several names. Both flows' "sent" are therefore expected on adjacent lines, not
  // flow by flow.
  for (const char* line : {"# TYPE echovane_client_flow_sent_total counter\n",
                           "echovane_client_flow_sent_total{tag=\"lab\",session=\"1\",port=\"9000\"} 10\n"
                           "echovane_client_flow_sent_total{tag=\"lab\",session=\"2\",port=\"9001\"} 20\n",
                           "echovane_client_flow_lost_total{tag=\"lab\",session=\"2\",port=\"9001\"} 1\n",
                           "# TYPE echovane_client_flow_degraded gauge\n"
                           "echovane_client_flow_degraded{tag=\"lab\",session=\"1\",port=\"9000\"} 0\n"
                           "echovane_client_flow_degraded{tag=\"lab\",session=\"2\",port=\"9001\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The run's total is the only sample of its name, so a sum over the name is the run's.
  EXPECT_NE(text.find("# TYPE echovane_client_sent_total counter\n"
                      "echovane_client_sent_total{tag=\"lab\"} 1000\n# HELP"),
            std::string::npos)
      << text;

  Snapshot server;
  server.mode = Mode::Server;
  server.series = {{"port", {{"port", "9002"}}, {{"packets_received", 4}}, {}},
                   {"port", {{"port", "9003"}}, {{"packets_received", 6}}, {}}};
  EXPECT_NE(exposition(server).find("# TYPE echovane_server_port_packets_received_total counter\n"
                                    "echovane_server_port_packets_received_total{port=\"9002\"} 4\n"
                                    "echovane_server_port_packets_received_total{port=\"9003\"} 6\n"),
            std::string::npos)
      << exposition(server);
}

// The significant digits of a number's text: "0.000967652" and "9.67652e-04" give "967652".
std::string significant_digits(std::string_view text) {
  // Leading and trailing zeros go, and so does the exponent, so 1000 and 0.001 both give "1": the
  // order of magnitude must be checked elsewhere, as the caller does with std::stod. A text of
  // zeros gives an empty string.
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto lead = digits.find_first_not_of('0');
  digits.erase(0, lead == std::string::npos ? digits.size() : lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(MetricsSink, RunHistogramBoundsAreEveryFourthEdgeFromAMicrosecondToTenSeconds) {
  using ringbuffer::hist_bucket;
  using ringbuffer::hist_upper_ns;
  // Sixteen samples placed around the bounds: 1 + 2 + 3 + 4 + 5 + 1. Edge 352 is the second bound
  // (348 + 4), so its three samples count there, and the four that lie 1 ns above it first count
  // at edge 356.
  ringbuffer::Histogram rtt;
  rtt.add(0);                          // the zero count is below every bound
  rtt.add(500, 2);                     // below the first bound
  rtt.add(hist_upper_ns(352), 3);      // on a bound: counted there
  rtt.add(hist_upper_ns(352) + 1, 4);  // just above it: counted from the next bound on
  rtt.add(1000000, 5);                 // 1 ms
  rtt.add(100000000000);               // 100 s: above the last bound
  const RttHistogram h = prometheus_histogram(rtt);
  // Edges 348, 352 and so on up to 348 + 4 * 204 = 1164. The checks after the count fix both ends:
  // the first bound is the last such edge at or below 1 µs, the final bound the first at or above
  // 10 s.
  ASSERT_EQ(h.buckets.size(), 205u);
  EXPECT_EQ(h.count, 16u);
  EXPECT_LE(h.buckets.front().upper_bound_seconds, 1e-6);
  EXPECT_GT(h.buckets[1].upper_bound_seconds, 1e-6);
  EXPECT_GE(h.buckets.back().upper_bound_seconds, 10.0);
  EXPECT_LT(h.buckets[h.buckets.size() - 2].upper_bound_seconds, 10.0);

  Snapshot s = client_snapshot(std::nullopt);
  s.rtt_histogram = h;
  const std::string text = exposition(s);
  std::vector<std::string> printed;  // each line's "le", in order
  const std::string bucket_line = "echovane_client_rtt_seconds_bucket{le=\"";
  for (std::size_t at = text.find(bucket_line); at != std::string::npos; at = text.find(bucket_line, at)) {
    at += bucket_line.size();
    printed.push_back(text.substr(at, text.find('"', at) - at));
  }
  ASSERT_EQ(printed.size(), h.buckets.size() + 1) << text;
  EXPECT_EQ(printed.back(), "+Inf");
  for (std::size_t k = 0; k < h.buckets.size(); ++k) {
    SCOPED_TRACE(k);
    const double le = h.buckets[k].upper_bound_seconds;
    // Rounded, since the product of a double and 10^9 may land just beside the whole nanosecond.
    const auto le_ns = static_cast<std::uint64_t>(std::llround(le * 1e9));
    EXPECT_EQ(hist_bucket(le_ns), 348 + 4 * k);
    EXPECT_EQ(hist_upper_ns(hist_bucket(le_ns)), le_ns) << "not a bucket edge";
    EXPECT_EQ(h.buckets[k].cumulative_count, rtt.count_at_most(le_ns));
    if (k > 0) {
      // One edge is about 2 % above the one before, so four steps are 1.02^4, about 1.0824. The
      // tolerance leaves room for edges being whole nanoseconds.
      EXPECT_NEAR(le / h.buckets[k - 1].upper_bound_seconds, std::pow(1.02, 4), 2e-3);
    }
    // Printed as the decimal of its nanoseconds, which reads back as the same double.
    EXPECT_EQ(significant_digits(printed[k]), significant_digits(std::to_string(le_ns))) << printed[k];
    // Compared without tolerance: the printed text must read back as the very same double. This
    // also settles the magnitude that the digits above leave open.
    EXPECT_EQ(std::stod(printed[k]), le) << printed[k];
  }
  EXPECT_NEAR(h.sum_seconds, 100.005, 100.005 * 0.01);
}

// A TCP socket whose receives give up after `seconds`, so that a test never hangs on one.
int bounded_socket(int family, int seconds = 10) {
  // The caller closes the descriptor. A receive that runs out of time returns -1 with EAGAIN,
  // which a caller can tell from the 0 of a closed connection.
  const int fd = ::socket(family, SOCK_STREAM, 0);
  const timeval bound{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

int connect_loopback(std::uint16_t port, int seconds = 10) {
  const int fd = bounded_socket(AF_INET, seconds);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT, not ASSERT: a fatal assertion returns without a value and cannot be used in a function
  // that returns one. The descriptor goes to the caller even after a failed connect.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A minimal HTTP/1.1 exchange on loopback: the whole answer, read until the server closes.
std::string http(std::uint16_t port, const std::string& request, int family = AF_INET) {
  const int fd = bounded_socket(family);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  std::string answer;
  // MSG_NOSIGNAL matters when the server closes early, as it may with an oversized head: the send
  // then fails instead of raising SIGPIPE. A failed connect or short send gives an empty answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  // An answer without the empty line gives the same result as an empty body, so a test that
  // expects no body must look at the status line as well.
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::unique_ptr<Endpoint> start_loopback(const char* text = "127.0.0.1:0") {
  // The text must be a valid address, as the parse is dereferenced unchecked. Port 0 lets the
  // kernel choose, and port() tells which. A failed start is recorded with its reason and gives
  // null, which callers must test.
  auto started = Endpoint::start(*parse_listen_address(text));
  if (!started) ADD_FAILURE() << started.error();
  return started ? std::move(started).value() : nullptr;
}

// A GET of /metrics whose head, its final empty line included, is `size` bytes.
std::string padded_head(std::size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // `size` must be at least 34, the 30 bytes of `start` and the 4 of `end`; below that the
  // subtraction wraps round to a huge length.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(MetricsEndpoint, ServesTheLastPublishedSnapshot) {
  auto endpoint = start_loopback();
  ASSERT_TRUE(endpoint);
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string before = http(endpoint->port(), get);
  EXPECT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n")) << before;
  EXPECT_EQ(body_of(before), "");

  const Snapshot s = client_snapshot("lab");
  endpoint->publish(s);
  const std::string after = http(endpoint->port(), get);
  EXPECT_NE(after.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find(fmt::format("\r\nContent-Length: {}\r\n", exposition(s).size())), std::string::npos) << after;
  EXPECT_EQ(body_of(after), exposition(s));

  struct Case {
    std::string request;
    std::string status_line;
  };
  // The last request has no empty line, so the refusal must come from the size alone, while the
  // head is still open. A query after the path is ignored, and an unknown path and an unsupported
  // method get different codes.
  const Case cases[] = {
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Lines that end in a bare LF, as many clients send them.
      {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\n\n", "HTTP/1.1 404 Not Found\r\n"},
      // A head of exactly the largest size, and one byte more.
      {padded_head(Endpoint::kMaxHeadBytes), "HTTP/1.1 200 OK\r\n"},
      {padded_head(Endpoint::kMaxHeadBytes + 1), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /metrics HTTP/1.1\r\n" + std::string(9000, 'x'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string answer = http(endpoint->port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    if (c.request.starts_with("HEAD")) {
      EXPECT_EQ(body_of(answer), "");
    } else if (c.status_line.starts_with("HTTP/1.1 200")) {
      EXPECT_EQ(body_of(answer), exposition(s));
    }
  }
}

// Whether the peer has closed `fd` (a receive gives end of file) within `ms` milliseconds.
bool closed_within(int fd, int ms) {
  // poll() also reports a closed peer as readable, so the receive decides: 0 is end of file. A
  // reset counts as closed too, since a server that closes with bytes unread, such as half a
  // request, sends one. A waiting byte is consumed and means still open.
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&p, 1, ms) != 1) return false;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(MetricsEndpoint, AtTheCapANewConnectionClosesTheOldestIdleOne) {
  auto endpoint = start_loopback();
  ASSERT_TRUE(endpoint);
  const Snapshot s = client_snapshot("lab");
  endpoint->publish(s);
  const auto start = std::chrono::steady_clock::now();
  // Connected and silent, as a hung scraper or a client holding descriptors; the endpoint
  // accepts them in this order.
  std::vector<int> idle;
  for (std::size_t i = 0; i < Endpoint::kMaxConnections; ++i) idle.push_back(connect_loopback(endpoint->port()));
  ASSERT_GT(::send(idle[1], "GET /met", 8, MSG_NOSIGNAL), 0);  // half a request is idle too

  EXPECT_EQ(body_of(http(endpoint->port(), "GET /metrics HTTP/1.1\r\n\r\n")), exposition(s));
  EXPECT_TRUE(closed_within(idle[0], 1000)) << "the oldest connection is still open";
  // Past the idle time-out idle[1] may be closed for its own silence, so the check is made only
  // while that cannot have happened yet. A wait of 0 ms looks at the present state.
  if (std::chrono::steady_clock::now() - start < Endpoint::kIdleTimeout) {
    EXPECT_FALSE(closed_within(idle[1], 0)) << "more than the oldest was closed";
  }
  for (const int fd : idle) ::close(fd);
}

TEST(MetricsEndpoint, AClientThatSendsNoRequestIsClosedAfterTheIdleTimeout) {
  auto endpoint = start_loopback();
  ASSERT_TRUE(endpoint);
  // Taken before the connect, so the measured span includes the server's whole wait and cannot
  // come out shorter than the time-out.
  const auto start = std::chrono::steady_clock::now();
  // Receives give up after 8 s: a closing later than that is no idle time-out of about 2 s.
  const int silent = connect_loopback(endpoint->port(), 8);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "not closed within 8 s";
  EXPECT_GE(std::chrono::steady_clock::now() - start, Endpoint::kIdleTimeout);
  ::close(silent);
}

TEST(MetricsEndpoint, AScrapeSeesOneWholeSnapshot) {
  auto endpoint = start_loopback();
  ASSERT_TRUE(endpoint);
  Snapshot a = client_snapshot("a");
  Snapshot b = client_snapshot(std::nullopt);
  b.counters[0].total = 2000;
  const std::string text_a = exposition(a);
  const std::string text_b = exposition(b);
  // Published before the thread starts, so no scrape can meet the empty body of a fresh endpoint.
  endpoint->publish(a);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (unsigned i = 0; !stop.load(); ++i) endpoint->publish(i % 2 ? a : b);
  });
  for (int i = 0; i < 200; ++i) {
    const std::string body = body_of(http(endpoint->port(), "GET /metrics HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(body == text_a || body == text_b) << body;
  }
  stop = true;
  publisher.join();
}

TEST(MetricsEndpoint, AStalledScraperHoldsUpNothing) {
  auto endpoint = start_loopback();
  ASSERT_TRUE(endpoint);
  // Connected, half a request, then silence: answered by nobody until its time-out.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(endpoint->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_GT(::send(stalled, "GET /met", 8, MSG_NOSIGNAL), 0);
  const Snapshot s = client_snapshot("lab");
  endpoint->publish(s);
  EXPECT_EQ(body_of(http(endpoint->port(), "GET /metrics HTTP/1.1\r\n\r\n")), exposition(s));
  ::close(stalled);
}

TEST(MetricsEndpoint, APortInUseIsAnErrorAndIPv6IsServed) {
  auto first = start_loopback();
  ASSERT_TRUE(first);
  // Takes the port the first endpoint got from the kernel, so the clash is certain and no port
  // number is fixed in the test.
  ListenAddress taken{"127.0.0.1", false, first->port()};
  const auto second = Endpoint::start(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6";
  ::close(probe);
  auto v6 = Endpoint::start(*parse_listen_address("[::1]:0"));
  // On Linux 99 is EADDRNOTAVAIL: the kernel knows IPv6 but no interface has ::1. That skips the
  // rest of the test; another error is a failure.
  if (!v6 && v6.error().find("os error 99") != std::string::npos) GTEST_SKIP() << "no ::1 here";
  ASSERT_TRUE(v6) << v6.error();
  (*v6)->publish(client_snapshot("v6"));
  EXPECT_EQ(body_of(http((*v6)->port(), "GET /metrics HTTP/1.1\r\n\r\n", AF_INET6)), exposition(client_snapshot("v6")));
}

}  // namespace
}  // namespace echovane::metrics
