// The server's records and lines as its report writes them, and its interval arithmetic.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <regex>
#include <vector>

#include "report_rig.h"
#include "server/report.h"

namespace echovane::server {
namespace {

using namespace std::chrono;

// 2026-12-19T04:00:00.123456789 UTC.
WallTime fixed_time() {
  // The days, hours and nanoseconds add up to a count in nanoseconds. Nine different fraction
  // digits make lost or rounded precision visible in the JSON timestamp.
  return WallTime{sys_days{year{2026} / 12 / 19}.time_since_epoch() + hours{4} + nanoseconds{123456789}};
}

// The body of a text line: what follows the local-time prefix and its blank.
std::string body_after(const std::string& line, const std::regex& prefix) {
  // The prefix is in local time, so its digits depend on the zone of the machine. Only its shape
  // is checked, and the rest of the line is returned for an exact comparison.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
  return m.suffix();
}

// Copies field by field into the live counters. A counter added to CounterValues must be added
// here too, or it would stay 0 in the records built from it and the tests would not notice its
// value.
void store(ServerSessionCounters& c, const CounterValues& v) {
  c.packets_received = v.packets_received;
  c.packets_sent = v.packets_sent;
  c.invalid_key = v.invalid_key;
  c.decode_error = v.decode_error;
  c.recv_error = v.recv_error;
  c.send_error = v.send_error;
  c.not_allowed = v.not_allowed;
  c.rate_limited = v.rate_limited;
  c.reply_ignored = v.reply_ignored;
}

// The records of one session whose counters went from 0 to `v`, at fixed_time().
testing::Rendered records(report::Event event, const std::optional<std::string>& tag, const CounterValues& v,
                          std::uint64_t uptime = 1500, ExtraRows extra = {}) {
  // The report is built while the counters are still 0 and they are filled afterwards. The order
  // matters: values present at construction belong to the baseline and would be missing from the
  // first interval.
  auto c = std::make_shared<ServerSessionCounters>();
  ServerReport r({c}, tag, extra);
  store(*c, v);
  report::Snapshot s;
  s.event = event;
  s.wall = fixed_time();
  s.uptime_ms = uptime;
  // Stat goes through take_interval and Final through take_final, as the two kinds of record need
  // different figures: growth since the last snapshot for the interval line, totals for the final
  // one.
  if (event == report::Event::Stat) {
    r.take_interval(s);
  } else {
    r.take_final(s);
  }
  // One snapshot yields both the JSON text and the text line, so a test picks either from the same
  // result.
  return testing::rendered(r.write(s)).at(0);
}

// Interval lines begin with the time of day alone and final lines with the date as well. Both
// patterns are anchored and include the blank, so a line with the wrong kind of prefix does not
// match.
const std::regex kTimeOfDay("^\\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
const std::regex kDateTime("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");

TEST(ServerSnapshotJson, ExactRecords) {
  // Six different values, so two swapped columns cannot cancel out. The JSON keys come in
  // alphabetical order, unlike the pieces of the text lines.
  const CounterValues totals{10, 7, 1, 2, 3, 4};
  struct Case {
    const char* name;
    report::Event event;
    std::optional<std::string> tag;
    // The expected records are raw string literals: a backslash followed by n or u0001 in them is
    // the escape sequence as the writer must print it, while the tag handed in holds the real
    // control characters.
    std::string expected;
  } cases[] = {
      {"stat without tag", report::Event::Stat, std::nullopt,
       R"({"decode_error":2,"event":"stat","invalid_key":1,"packets_received":10,"packets_sent":7,)"
       R"("recv_error":3,"send_error":4,"timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})"},
      {"final with tag", report::Event::Final, "lab",
       R"({"decode_error":2,"event":"final","invalid_key":1,"packets_received":10,"packets_sent":7,)"
       R"("recv_error":3,"send_error":4,"tag":"lab","timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})"},
      {"tag needing escapes", report::Event::Stat, std::string("a\"b\\c\n\x01"),
       R"({"decode_error":2,"event":"stat","invalid_key":1,"packets_received":10,"packets_sent":7,)"
       R"("recv_error":3,"send_error":4,"tag":"a\"b\\c\n\u0001","timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(c.event, c.tag, totals).json.at(0), c.expected);
  }
}

TEST(ServerSnapshotJson, LargestCountersAndInvalidUtf8TagStayValidJson) {
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so writing a counter
  // through either of them would change the digits.
  const std::uint64_t max = UINT64_MAX;
  const std::string text = records(report::Event::Stat, std::string("x\xff\xc3(y\xe2\x82\xac"),
                                   CounterValues{max, max, max, max, max, max}, max)
                               .json.at(0);
  rapidjson::Document doc;
  // RapidJSON does not check the encoding of strings by default. With this flag a malformed byte
  // copied from the tag into the output becomes a parse error.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  ASSERT_FALSE(doc.HasParseError()) << text;
  EXPECT_EQ(doc["packets_received"].GetUint64(), max);
  EXPECT_EQ(doc["uptime_ms"].GetUint64(), max);
  // Each ill-formed piece becomes U+FFFD; the well-formed euro sign is kept.
  EXPECT_STREQ(doc["tag"].GetString(), "x\xEF\xBF\xBD\xEF\xBF\xBD(y\xE2\x82\xAC");
}

TEST(ServerIntervalLine, OptionalPiecesOnlyWhenNotZero) {
  // The values of inc stand in the order packets_received, packets_sent, invalid_key,
  // decode_error, recv_error, send_error. The two packet counts are written even at 0, the other
  // four only when they grew, so {10, 0, 0, 10, 0, 0} gives both packet counts and
  // decode_error=10.
  struct Case {
    std::optional<std::string> tag;
    CounterValues inc;
    std::string body;
  } cases[] = {
      {std::nullopt, {}, "packets_received=0 packets_sent=0\n"},
      {"lab", {}, "[lab] packets_received=0 packets_sent=0\n"},
      {std::nullopt, {10, 0, 0, 10, 0, 0}, "packets_received=10 packets_sent=0 decode_error=10\n"},
      {"x",
       {9, 4, 1, 2, 3, 2},
       "[x] packets_received=9 packets_sent=4 invalid_key=1 decode_error=2 recv_error=3 send_error=2\n"},
      {std::nullopt, {1, 0, 0, 0, 0, 1}, "packets_received=1 packets_sent=0 send_error=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Since records() starts from counters at 0, the growth in the interval equals inc itself.
    EXPECT_EQ(body_after(records(report::Event::Stat, c.tag, c.inc).text.at(0), kTimeOfDay), c.body);
  }
}

TEST(ServerFinalLine, AllSixTotalsWithOrWithoutTag) {
  // Three of the totals are 0 and must still be printed, in contrast to the interval line. The tag
  // also sits elsewhere: "final [lab]:" here, but "[lab] " at the front of an interval line.
  const CounterValues totals{5, 4, 1, 0, 0, 0};
  EXPECT_EQ(body_after(records(report::Event::Final, std::nullopt, totals).text.at(0), kDateTime),
            "final: packets_received=5 packets_sent=4 invalid_key=1 decode_error=0 recv_error=0 send_error=0\n");
  EXPECT_EQ(body_after(records(report::Event::Final, "lab", totals).text.at(0), kDateTime),
            "final [lab]: packets_received=5 packets_sent=4 invalid_key=1 decode_error=0 recv_error=0 send_error=0\n");
}

// The limits' counters: JSON keys only with their option, interval pieces after send_error
// only when not 0, final pieces always when the option is given; nothing else moves.
TEST(ServerLimitRows, ShownOnlyWithTheirOptions) {
  // The last two values are not_allowed = 4 and rate_limited = 5. reply_ignored is not given and
  // stays 0, so its row does not appear in these expectations.
  const CounterValues v{20, 5, 1, 2, 0, 3, 4, 5};
  const auto json = [&](ExtraRows extra) {
    return records(report::Event::Stat, std::nullopt, v, 1500, extra).json.at(0);
  };
  const std::string base = R"({"decode_error":2,"event":"stat","invalid_key":1,)";
  // Neither option is given, so the counts 4 and 5 are left out although they are not 0: the
  // option decides, not the value.
  EXPECT_EQ(json({}), base + R"("packets_received":20,"packets_sent":5,"recv_error":0,"send_error":3,)"
                             R"("timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})");
  // The first flag of ExtraRows adds not_allowed, which takes its alphabetical place between
  // invalid_key and packets_received.
  EXPECT_EQ(json({true, false}),
            base + R"("not_allowed":4,"packets_received":20,"packets_sent":5,"recv_error":0,)"
                   R"("send_error":3,"timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})");
  // The second flag adds rate_limited, between packets_sent and recv_error; the keys around it
  // keep their order.
  EXPECT_EQ(json({false, true}),
            base + R"("packets_received":20,"packets_sent":5,"rate_limited":5,"recv_error":0,)"
                   R"("send_error":3,"timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})");

  // Each row gives the interval line and the final line for the same counts. With {2, 2} and both
  // options, the interval line shows neither limit while the final line prints both as 0.
  struct Case {
    ExtraRows extra;
    CounterValues inc;
    std::string interval;
    std::string final_line;
  } cases[] = {
      {{true, true},
       v,
       "packets_received=20 packets_sent=5 invalid_key=1 decode_error=2 send_error=3 not_allowed=4 rate_limited=5\n",
       "final: packets_received=20 packets_sent=5 invalid_key=1 decode_error=2 recv_error=0 send_error=3 not_allowed=4 "
       "rate_limited=5\n"},
      {{true, true},
       {2, 2, 0, 0, 0, 0, 0, 0},
       "packets_received=2 packets_sent=2\n",
       "final: packets_received=2 packets_sent=2 invalid_key=0 decode_error=0 recv_error=0 send_error=0 not_allowed=0 "
       "rate_limited=0\n"},
      {{false, true},
       {3, 1, 0, 0, 0, 0, 0, 2},
       "packets_received=3 packets_sent=1 rate_limited=2\n",
       "final: packets_received=3 packets_sent=1 invalid_key=0 decode_error=0 recv_error=0 send_error=0 "
       "rate_limited=2\n"},
      {{true, false},
       {3, 0, 0, 0, 0, 0, 3, 0},
       "packets_received=3 packets_sent=0 not_allowed=3\n",
       "final: packets_received=3 packets_sent=0 invalid_key=0 decode_error=0 recv_error=0 send_error=0 "
       "not_allowed=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // Each call of records() builds a report of its own with a baseline of 0, so the same counts
    // serve as the growth here and as the totals in the final line below.
    EXPECT_EQ(body_after(records(report::Event::Stat, std::nullopt, c.inc, 1500, c.extra).text.at(0), kTimeOfDay),
              c.interval);
    EXPECT_EQ(body_after(records(report::Event::Final, std::nullopt, c.inc, 1500, c.extra).text.at(0), kDateTime),
              c.final_line);
  }
}

// reply_ignored is written once the run has ignored a reply, after invalid_key in lines, and
// from then on in every record and final line; interval lines show it when it grew.
TEST(ServerReplyIgnoredRow, WrittenOnceItsTotalIsNotZero) {
  // Unlike the tests that use records(), this one keeps a single report over several snapshots,
  // because the row's appearance depends on what the run has counted so far.
  auto c = std::make_shared<ServerSessionCounters>();
  ServerReport r({c}, std::nullopt, ExtraRows{true, false});
  // Leaves the snapshot's event at its default, which the expected "event":"stat" relies on. Each
  // call moves the baseline, so the order of the calls decides what the interval lines show.
  const auto tick = [&] {
    report::Snapshot s;
    s.wall = fixed_time();
    s.uptime_ms = 1500;
    r.take_interval(s);
    return testing::rendered(r.write(s)).at(0);
  };
  const auto final_line = [&] {
    report::Snapshot s;
    s.event = report::Event::Final;
    s.wall = fixed_time();
    r.take_final(s);
    return body_after(testing::rendered(r.write(s)).at(0).text.at(0), kDateTime);
  };
  const std::string stamp = R"("timestamp":"2026-12-19T04:00:00.123456789+00:00","uptime_ms":1500})";

  // At this point no reply has been ignored, so the key is absent from the record and the piece
  // from the final line; not_allowed shows as 0 because its option is given.
  c->packets_received = 1;
  c->packets_sent = 1;
  const auto before = tick();
  EXPECT_EQ(before.json.at(0),
            R"({"decode_error":0,"event":"stat","invalid_key":0,"not_allowed":0,"packets_received":1,)"
            R"("packets_sent":1,"recv_error":0,"send_error":0,)" +
                stamp);
  EXPECT_EQ(final_line(),
            "final: packets_received=1 packets_sent=1 invalid_key=0 decode_error=0 recv_error=0 "
            "send_error=0 not_allowed=0\n");

  // These are running totals, not increments: the next interval line shows 5 - 1 = 4 received and
  // 1 - 1 = 0 sent, while the JSON record shows 5 and 1.
  c->packets_received = 5;
  c->invalid_key = 1;
  c->decode_error = 1;
  c->reply_ignored = 2;
  const auto grew = tick();
  EXPECT_EQ(grew.json.at(0), R"({"decode_error":1,"event":"stat","invalid_key":1,"not_allowed":0,"packets_received":5,)"
                             R"("packets_sent":1,"recv_error":0,"reply_ignored":2,"send_error":0,)" +
                                 stamp);
  EXPECT_EQ(body_after(grew.text.at(0), kTimeOfDay),
            "packets_received=4 packets_sent=0 invalid_key=1 reply_ignored=2 decode_error=1\n");

  // Nothing has changed since the last tick, so the interval line falls back to the two packet
  // counts. The JSON record carries totals and keeps the key with its value 2.
  const auto after = tick();
  EXPECT_NE(after.json.at(0).find(R"("reply_ignored":2,)"), std::string::npos) << after.json.at(0);
  EXPECT_EQ(body_after(after.text.at(0), kTimeOfDay), "packets_received=0 packets_sent=0\n");
  EXPECT_EQ(final_line(),
            "final: packets_received=5 packets_sent=1 invalid_key=1 reply_ignored=2 decode_error=1 "
            "recv_error=0 send_error=0 not_allowed=0\n");
}

TEST(ServerIncrease, FlooredAtZeroPerCounter) {
  const CounterValues before{10, 10, 10, 10, 10, 10};
  const CounterValues now{15, 9, 10, 11, 0, UINT64_MAX};
  // The counts are unsigned, so 9 - 10 would wrap to the largest value instead of going below
  // zero; such a counter yields 0. The same holds for 0 after 10, while 15 after 10 gives 5 and
  // the other counters are not affected.
  EXPECT_EQ(increase(now, before), (CounterValues{5, 0, 0, 1, 0, UINT64_MAX - 10}));
}

TEST(ServerReport, SumsIncreasesAndTotalsAndMovesTheBaseline) {
  auto a = std::make_shared<ServerSessionCounters>();
  auto b = std::make_shared<ServerSessionCounters>();
  a->packets_received = 3;  // present before the report starts: not in the first interval
  // Takes the baseline from both sessions: 3 received in a, 0 in b. No extra rows are asked for,
  // so the limits have no column in the vectors below, whereas reply_ignored has one even at 0.
  ServerReport r({a, b}, std::nullopt);
  a->packets_received = 5;
  a->packets_sent = 2;
  b->packets_received = 4;
  b->invalid_key = 4;
  report::Snapshot s;
  r.take_interval(s);
  // In the table's order: packets_received, packets_sent, invalid_key, decode_error, recv_error, send_error,
  // reply_ignored.
  EXPECT_EQ(s.interval, (std::vector<std::uint64_t>{6, 2, 4, 0, 0, 0, 0}));
  // The totals include what was there before the report began: 5 + 4 = 9 received. The interval
  // counts only the growth, (5 - 3) + (4 - 0) = 6.
  EXPECT_EQ(s.totals, (std::vector<std::uint64_t>{9, 2, 4, 0, 0, 0, 0}));

  b->decode_error = 1;
  report::Snapshot next;
  r.take_interval(next);
  // Only the one new decode error appears, which shows that the first take_interval moved the
  // baseline; otherwise the earlier 6, 2 and 4 would be counted again.
  EXPECT_EQ(next.interval, (std::vector<std::uint64_t>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(next.totals, (std::vector<std::uint64_t>{9, 2, 4, 1, 0, 0, 0}));
  report::Snapshot final_snapshot;
  r.take_final(final_snapshot);
  // The counters did not change after the last interval, so the final totals must match it.
  EXPECT_EQ(final_snapshot.totals, next.totals);
}

TEST(ServerSessionCounters, GroupsOnSeparateCacheLines) {
  auto c = std::make_shared<ServerSessionCounters>();
  const auto addr = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  // Dividing an address by 64 gives the number of its cache line, which describes the groups
  // correctly only if the object itself begins on a 64-byte boundary, also when make_shared
  // allocates it.
  EXPECT_EQ(addr(c.get()) % 64, 0u);
  EXPECT_EQ(addr(&c->packets_received) / 64, addr(&c->packets_sent) / 64);
  // Keeps the packet counts and the error counts on different lines, so that a write to one group
  // does not take the other group's line away from another core.
  EXPECT_NE(addr(&c->packets_sent) / 64, addr(&c->invalid_key) / 64);
  EXPECT_EQ(addr(&c->invalid_key) / 64, addr(&c->send_error) / 64);
}

}  // namespace
}  // namespace echovane::server
