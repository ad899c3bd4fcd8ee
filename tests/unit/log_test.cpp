/*
 * Checks the log from its filter text to the bytes on standard error. The first tests resolve a
 * filter value to one threshold per target; the next hand a fixed timestamp to the line formatter
 * and compare text and JSON lines. Emitting goes through the installed filter and format, which
 * the whole process shares, so tests that install in this process put a default filter back. The
 * limiter tests pass in their own times and need no waiting.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/output.h"
#include "log/line.h"
#include "log/repeat.h"
#include "stderr_capture.h"

namespace echovane::log {
namespace {

using detail::filter_from_value;
using detail::format_line;

constexpr Level O = Level::Off, E = Level::Error, W = Level::Warn, I = Level::Info, D = Level::Debug, T = Level::Trace;

// Thresholds in Target order: echovane, client, server, ringbuffer, socket, post_actor.
using Table = std::array<Level, static_cast<std::size_t>(Target::Count)>;

constexpr Table kInfo{I, I, I, I, I, I};

struct FilterCase {
  const char* value;  // nullptr: variable unset
  Table expected;
};

// Two rows traced, counting from 0: in "echovane::s=trace,error" the prefix matches server and
// socket, so positions 2 and 4 are trace and the rest fall to the bare "error". In
// "echovane::=debug,warn" the target "echovane" lacks the two colons, so it alone takes "warn".
// Order in the list matters between equally specific directives, not otherwise.
TEST(LogFilter, ValueResolvesToThresholdPerTarget) {
  const FilterCase cases[] = {
      {nullptr, kInfo},
      {"", kInfo},
      {",,", kInfo},
      {"info", kInfo},
      {"warn", {W, W, W, W, W, W}},
      {"off", {O, O, O, O, O, O}},
      {"trace", {T, T, T, T, T, T}},
      {"DEBUG", {D, D, D, D, D, D}},
      {"echovane::client=debug,info", {I, D, I, I, I, I}},
      {"info,echovane::client=debug", {I, D, I, I, I, I}},
      // No bare level: targets that no directive names are dropped.
      {"echovane::client=debug", {O, D, O, O, O, O}},
      // "echovane" is a prefix of every target; the longer prefix wins where it matches.
      {"echovane=debug", {D, D, D, D, D, D}},
      {"echovane=error,echovane::server=trace", {E, E, T, E, E, E}},
      {"echovane::=debug,warn", {W, D, D, D, D, D}},
      // Prefixes are on the text, not on "::" segments.
      {"echovane::s=trace,error", {E, E, T, E, T, E}},
      {"echovane::client=trace,echovane=warn,off", {W, T, W, W, W, W}},
      // The later of two equally specific directives wins.
      {"warn,debug", {D, D, D, D, D, D}},
      {"echovane::socket=debug,echovane::socket=error,info", {I, I, I, I, E, I}},
      {" info , echovane::post_actor = trace ", {I, I, I, I, I, T}},
      {"echovane::ringbuffer=off,,info,", {I, I, I, O, I, I}},
      {"other::module=trace,warn", {W, W, W, W, W, W}},
      // Any malformed piece discards the whole value.
      {"echovane::client=debug,bogus", kInfo},
      {"echovane::client=debug,echovane::server=loud", kInfo},
      {"=debug", kInfo},
      {"echovane::client=", kInfo},
      {"a=b=debug", kInfo},
      {"echovane::client[span]=debug", kInfo},
      {"echo vane=debug", kInfo},
      {"3", kInfo},
      {"\xff\xfe", kInfo},
      {"echovane::client=debug,\xc3", kInfo},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.value ? std::string("ECHOVANE_LOG=") + c.value : "unset");
    EXPECT_EQ(filter_from_value(c.value).threshold, c.expected);
  }
}

TEST(LogFilter, ParseFilterReportsMalformedValues) {
  Filter f;
  EXPECT_TRUE(parse_filter("echovane::client=debug,info", f));
  // The inner parentheses are needed: the preprocessor would otherwise take the commas between the
  // braces as separators of macro arguments.
  EXPECT_EQ(f.threshold, (Table{I, D, I, I, I, I}));
  // Without directives nothing matches, so nothing is shown; only the environment reading
  // turns that into "info".
  EXPECT_TRUE(parse_filter("", f));
  EXPECT_EQ(f.threshold, (Table{O, O, O, O, O, O}));
  // A piece without "=" is read as a level, so "verbose" and "nonsense" are refused as unknown
  // levels. The empty piece in the last value is allowed; the word after it spoils the value.
  for (const char* bad : {"verbose", "info,x=", "=", "echovane::client=debug,,nonsense"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_filter(bad, f));
  }
}

// The variable changes between two readings in one process, so a value cached at the first call
// would fail the second check. The test leaves it unset, whatever it held before.
TEST(LogFilter, EnvironmentIsReadAtCall) {
  ASSERT_EQ(setenv("ECHOVANE_LOG", "echovane::server=trace,error", 1), 0);
  EXPECT_EQ(filter_from_environment().threshold, (Table{E, E, T, E, E, E}));
  ASSERT_EQ(unsetenv("ECHOVANE_LOG"), 0);
  EXPECT_EQ(filter_from_environment().threshold, kInfo);
}

constexpr std::string_view kTs = "2026-12-19T04:36:48.123456Z";

// Levels are right-aligned to five characters: WARN and INFO get one space in front, so with the
// separator two spaces follow the timestamp and the targets line up.
TEST(LogTextLine, PlainLayoutPadsLevelAndKeepsFieldOrder) {
  struct Case {
    Level level;
    Target target;
    std::string_view expected;
  };
  const Case cases[] = {
      {Level::Error, Target::Client, "2026-12-19T04:36:48.123456Z ERROR echovane::client: m\n"},
      {Level::Warn, Target::Socket, "2026-12-19T04:36:48.123456Z  WARN echovane::socket: m\n"},
      {Level::Info, Target::Echovane, "2026-12-19T04:36:48.123456Z  INFO echovane: m\n"},
      {Level::Debug, Target::Ringbuffer, "2026-12-19T04:36:48.123456Z DEBUG echovane::ringbuffer: m\n"},
      {Level::Trace, Target::PostActor, "2026-12-19T04:36:48.123456Z TRACE echovane::post_actor: m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.level));
    EXPECT_EQ(format_line(OutputFormat::Pretty, false, kTs, c.level, c.target, "m", {}), c.expected);
  }

  EXPECT_EQ(format_line(OutputFormat::Pretty, false, kTs, Level::Warn, Target::Socket, "recv buffer size capped by OS",
                        {{"addr", "127.0.0.1:5000"},
                         {"requested_recv_buffer", std::uint64_t{1000000}},
                         {"actual_recv_buffer", std::uint64_t{425984}}}),
            "2026-12-19T04:36:48.123456Z  WARN echovane::socket: recv buffer size capped by OS "
            "addr=127.0.0.1:5000 requested_recv_buffer=1000000 actual_recv_buffer=425984\n");
}

TEST(LogTextLine, ValuesAreQuotedOnlyWhenNeededAndControlsEscaped) {
  // The message is not quoted, but its newline and escape byte come out as visible text. Values
  // get quotes when they are empty or hold a space or a quote; inside, quote and backslash each
  // get a backslash. The largest 64-bit value would lose digits in a double and turn negative in a
  // signed type.
  const std::string line =
      format_line(OutputFormat::Pretty, false, kTs, Level::Error, Target::Server, "bad\nline\x1b[31m",
                  {{"error", "Connection refused (os error 111)"},
                   {"empty", ""},
                   {"quote", "a\"b\\c"},
                   {"neg", -5},
                   {"ratio", 0.25},
                   {"flag", true},
                   {"max", std::numeric_limits<std::uint64_t>::max()}});
  EXPECT_EQ(line,
            "2026-12-19T04:36:48.123456Z ERROR echovane::server: bad\\nline\\x1b[31m "
            "error=\"Connection refused (os error 111)\" empty=\"\" quote=\"a\\\"b\\\\c\" neg=-5 "
            "ratio=0.25 flag=true max=18446744073709551615\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Codes wrap the parts, not the spaces between them: dim (2) for the timestamp and for the target
// with its colon, green (32) for the level with its padding, italic (3) for a field's name. The
// message and "=1" stay plain.
TEST(LogTextLine, ColourSetsOffTimestampLevelTargetAndFieldNames) {
  EXPECT_EQ(format_line(OutputFormat::Pretty, true, kTs, Level::Info, Target::Echovane, "dispatch mode: x86_64/avx2",
                        {{"n", 1}}),
            "\x1b[2m2026-12-19T04:36:48.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mecho"
            "vane:\x1b[0m dispatch mode: x86_64/avx2 \x1b[3mn\x1b[0m=1\n");
  // Each level has its own colour.
  std::vector<std::string> seen;
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::string line = format_line(OutputFormat::Pretty, true, kTs, l, Target::Client, "m", {});
    // The first reset closes the timestamp. It and the space after it are 5 bytes, so `start` is
    // where the level's own colour code begins.
    const auto start = line.find("\x1b[0m ") + 5;
    seen.push_back(line.substr(start, line.find('m', start) - start + 1));
  }
  // std::unique finds only adjacent duplicates, so the codes are sorted first; getting the end
  // back means that no two levels share one.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(LogJsonLine, DispatchEventHasExactKeyOrder) {
  EXPECT_EQ(
      format_line(OutputFormat::Json, true, kTs, Level::Info, Target::Echovane, "dispatch mode: x86_64/scalar", {}),
      "{\"timestamp\":\"2026-12-19T04:36:48.123456Z\",\"level\":\"INFO\",\"fields\":"
      "{\"message\":\"dispatch mode: x86_64/scalar\"},\"target\":\"echovane\"}\n");
}

// The unsigned maximum must appear digit for digit, which a detour through double would not keep.
// JSON has no literal for NaN or infinity, so both become null.
TEST(LogJsonLine, FieldsAreTypedInDeclaredOrder) {
  EXPECT_EQ(format_line(OutputFormat::Json, false, kTs, Level::Warn, Target::Socket, "capped",
                        {{"addr", "[::1]:5000"},
                         {"requested", std::numeric_limits<std::uint64_t>::max()},
                         {"delta", std::int64_t{-7}},
                         {"ok", false},
                         {"ratio", 0.5},
                         {"nan", std::nan("")},
                         {"inf", -std::numeric_limits<double>::infinity()},
                         {"a", "z"}}),
            "{\"timestamp\":\"2026-12-19T04:36:48.123456Z\",\"level\":\"WARN\",\"fields\":"
            "{\"message\":\"capped\",\"addr\":\"[::1]:5000\",\"requested\":18446744073709551615,"
            "\"delta\":-7,\"ok\":false,\"ratio\":0.5,\"nan\":null,\"inf\":null,\"a\":\"z\"},"
            "\"target\":\"echovane::socket\"}\n");
}

TEST(LogFields, AnAbsentOptionalIsADashInTextAndNullInJson) {
  const std::optional<std::string> none;
  const std::optional<std::string> lab = "lab";
  EXPECT_EQ(format_line(OutputFormat::Pretty, false, kTs, Level::Info, Target::Client, "m",
                        {{"a", 1}, {"tag", none}, {"b", 2}}),
            "2026-12-19T04:36:48.123456Z  INFO echovane::client: m a=1 tag=- b=2\n");
  EXPECT_EQ(format_line(OutputFormat::Pretty, false, kTs, Level::Info, Target::Client, "m", {{"a", 1}, {"tag", lab}}),
            "2026-12-19T04:36:48.123456Z  INFO echovane::client: m a=1 tag=lab\n");
  EXPECT_EQ(format_line(OutputFormat::Json, false, kTs, Level::Info, Target::Client, "m", {{"tag", none}, {"b", 2}}),
            "{\"timestamp\":\"2026-12-19T04:36:48.123456Z\",\"level\":\"INFO\",\"fields\":"
            "{\"message\":\"m\",\"tag\":null,\"b\":2},\"target\":\"echovane::client\"}\n");
}

TEST(LogJsonLine, TextIsEscapedAndAlwaysValidJson) {
  // The zero byte is added as a std::string of length 1, because a literal would end at it. The
  // last two bytes are not valid UTF-8: 0xC3 opens a two-byte sequence that does not come.
  const std::string nasty = std::string("q\"b\\s/\n\t\x01\x1b") + std::string(1, '\0') + "é\xff\xc3";
  const std::string line =
      format_line(OutputFormat::Json, true, kTs, Level::Error, Target::Client, nasty, {{"v", nasty}});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << "JSON lines carry no raw escapes";
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_THAT(line, ::testing::HasSubstr(R"("message":"q\"b\\s/\n\t\u0001\u001B\u0000é��")"));

  rapidjson::Document doc;
  // The final newline is left out of the parse. Without the validation flag the parser would let
  // ill-formed UTF-8 inside strings through.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.data(), line.size() - 1);
  ASSERT_FALSE(doc.HasParseError()) << line;
  const auto& fields = doc["fields"];
  const std::string expected = std::string("q\"b\\s/\n\t\x01\x1b") + std::string(1, '\0') + "é\xEF\xBF\xBD\xEF\xBF\xBD";
  // Built from pointer and length, since the text holds a zero byte at which a C string would
  // stop.
  EXPECT_EQ(std::string(fields["message"].GetString(), fields["message"].GetStringLength()), expected);
  EXPECT_EQ(std::string(fields["v"].GetString(), fields["v"].GetStringLength()), expected);
  std::vector<std::string> keys;
  for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
}

TEST(LogTimestamp, NowHasSixDigitsAndZ) {
  EXPECT_THAT(
      detail::timestamp_now(),
      ::testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z)"));
}

TEST(LogEmit, InstalledFilterAndFormatDecideWhatIsWritten) {
  Filter f;
  ASSERT_TRUE(parse_filter("echovane::client=debug,warn", f));
  install(f, OutputFormat::Pretty, false);
  EXPECT_TRUE(enabled(Level::Debug, Target::Client));
  EXPECT_FALSE(enabled(Level::Trace, Target::Client));
  EXPECT_FALSE(enabled(Level::Info, Target::Server));
  EXPECT_TRUE(enabled(Level::Warn, Target::Server));

  testing::StderrCapture cap;
  ASSERT_TRUE(cap.ok());
  // The server's threshold is warn, so this line must not appear. The pattern below has to match
  // the whole capture, so an extra line would fail it.
  emit(Level::Info, Target::Server, "hidden {}", 1);
  emit_fields(Level::Debug, Target::Client, {{"seq", std::uint64_t{42}}, {"from", "127.0.0.1:9"}},
              "invalid payload from {}", "peer");
  const std::string out = cap.take();
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       R"([0-9T:.-]+Z DEBUG echovane::client: invalid payload from peer seq=42 from=127\.0\.0\.1:9
)"));

  install(f, OutputFormat::Json, true);
  emit(Level::Error, Target::Socket, "x");
  EXPECT_THAT(
      cap.take(),
      ::testing::MatchesRegex(
          R"(\{"timestamp":"[0-9T:.-]+Z","level":"ERROR","fields":\{"message":"x"\},"target":"echovane::socket"\}
)"));
  install(Filter{}, OutputFormat::Pretty, false);
}

// Standard error swapped for a pipe whose reader takes 4 KiB at a time with a pause after
// each read, as a slow consumer of the program's standard error does. Writes above PIPE_BUF
// then go in piece by piece, and with a non-blocking pipe as short writes and EAGAIN.
class SlowStderrPipe {
 public:
  // If the pipe cannot be made, saved_ stays -1, no thread starts and ok() is false. Otherwise
  // descriptor 2 becomes the writing end and fds[1] is closed, as the reader would see no end of
  // file while a second copy stayed open.
  explicit SlowStderrPipe(bool non_blocking) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    // The flag belongs to the writing end, so the reader's read() still blocks and needs no retry.
    if (non_blocking) ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      // Reading ends at end of file, when finish() takes descriptor 2 away from the pipe. With 1
      // ms after each 4 KiB, a line of 1 MiB needs at least 256 ms to drain.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  }
  SlowStderrPipe(const SlowStderrPipe&) = delete;
  SlowStderrPipe& operator=(const SlowStderrPipe&) = delete;
  // Covers a test that returns early at a failed assertion: standard error comes back and the
  // thread is joined, as destroying a joinable std::thread would end the program.
  ~SlowStderrPipe() { (void)finish(); }

  bool ok() const { return saved_ >= 0; }

  // Puts standard error back, which closes the pipe's last writing end, and gives everything
  // the reader got.
  std::string finish() {
    // The order matters: the dup2 closes the pipe's writing end, which gives the reader its end of
    // file; joining first would wait for ever. The join comes before text_ is read, as the thread
    // fills it without a lock.
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// A publisher message of 1 MiB and the log lines of another thread, as at shutdown while the
// collector's refusal is printed: every line must arrive whole, on either kind of pipe.
TEST(LogEmit, LongLineAndLogLinesStayWholeOnASlowPipe) {
  std::string long_line;
  for (std::size_t i = 0; long_line.size() < (1u << 20); ++i) long_line += std::to_string(i % 10);
  constexpr std::string_view kShort = " INFO echovane::server: Shutdown signal received, stopping server";
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking pipe" : "blocking pipe");
    install(filter_from_value("info"), OutputFormat::Pretty, false);
    SlowStderrPipe pipe(non_blocking);
    ASSERT_TRUE(pipe.ok());
    std::atomic<bool> done{false};
    std::atomic<int> emitted{0};
    // `emitted` rises after emit() returns, so once the thread is joined it is the number of lines
    // that must have arrived.
    std::thread logger([&] {
      while (!done.load()) {
        emit(Level::Info, Target::Server, "Shutdown signal received, stopping server");
        ++emitted;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The long line starts while the other thread is writing.
    while (emitted.load() == 0) std::this_thread::yield();
    write_stderr(long_line + "\n");
    done = true;
    // The logger is joined before the pipe is taken down, or its last lines could go to the real
    // standard error and the counts would differ.
    logger.join();
    const std::string out = pipe.finish();
    install(Filter{}, OutputFormat::Pretty, false);

    int long_lines = 0;
    int short_lines = 0;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "output ends inside a line";
      const std::string_view line(out.data() + start, end - start);
      if (line == long_line) {
        ++long_lines;
      } else {
        ASSERT_TRUE(line.size() < 200 && line.starts_with("20") && line.ends_with(kShort))
            << "a line was cut: " << line.substr(0, 120) << " ... (" << line.size() << " bytes)";
        ++short_lines;
      }
      start = end + 1;
    }
    EXPECT_EQ(long_lines, 1);
    // No log line may be lost either, even where the non-blocking pipe was full.
    EXPECT_EQ(short_lines, emitted.load());
  }
}

constexpr std::uint64_t kMs = 1'000'000;

// One limiter through a sequence of occurrences: which are written, with what count, and whether
// that count is recent. A message is its kind and its error (category and value).
TEST(RepeatLimiter, WritesTheFirstThenOneLineASecondWithTheCountHeldBack) {
  enum : unsigned { Send, Recv };
  const std::error_code eperm(EPERM, std::system_category());
  const std::error_code eacces(EACCES, std::system_category());
  const std::error_code eperm_generic(EPERM, std::generic_category());
  struct Step {
    std::uint64_t at_ms;
    unsigned kind;
    std::error_code ec;
    bool write;
    std::uint64_t held;
    bool recent;
  };
  // Followed for Send with eperm: written at 0, held at 500 and 999, so the line at 1000 carries
  // 2; a new second runs from there, and 1500 and 1999 give the next 2. The one held at 3200 comes
  // out at 9000, long after the second that began at 3100, so it is not recent.
  const Step steps[] = {
      {0, Send, eperm, true, 0, true},
      {500, Send, eperm, false, 0, true},
      {999, Send, eperm, false, 0, true},
      {500, Recv, eperm, true, 0, true},          // another kind: a message of its own
      {600, Send, eacces, true, 0, true},         // another error
      {700, Send, eperm_generic, true, 0, true},  // the same value in another category
      {1000, Send, eperm, true, 2, true},         // the quiet second is over, at its last nanosecond
      {1500, Send, eperm, false, 0, true},
      {1999, Send, eperm, false, 0, true},
      {2000, Send, eperm, true, 2, true},
      {3100, Send, eperm, true, 0, true},  // nothing held: a plain line again
      {3200, Send, eperm, false, 0, true},
      {9000, Send, eperm, true, 1, false},  // back after a pause: its count is old
      {9000, Recv, eperm, true, 0, true},   // quiet since 1500 ms
      {9001, Recv, eperm, false, 0, true},
  };
  RepeatLimiter limiter;
  for (const Step& st : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << st.at_ms << " ms kind " << st.kind << " " << st.ec.message());
    const auto v = limiter.occurred(st.kind, st.ec, st.at_ms * kMs);
    EXPECT_EQ(v.write, st.write);
    EXPECT_EQ(v.held, st.held);
    if (v.held != 0) {
      EXPECT_EQ(v.recent, st.recent);
    }
  }
}

// A dead path at 1000 failures a second for three seconds: four lines, and the lines with the
// counts they carry account for every failure.
TEST(RepeatLimiter, ThousandASecondForThreeSecondsIsFourLinesAndEveryFailureCounted) {
  const std::error_code ec(EPERM, std::system_category());
  RepeatLimiter limiter;
  std::uint64_t lines = 0, told = 0;
  // Both ends are included, so 3001 failures occur. Lines come at 0, 1000, 2000 and 3000 ms; the
  // last three carry 999 each, and 4 + 2997 = 3001.
  for (std::uint64_t ms = 0; ms <= 3000; ++ms) {
    const auto v = limiter.occurred(0, ec, ms * kMs);
    if (v.write) {
      ++lines;
      told += v.held;
      EXPECT_TRUE(v.held == 0 || v.recent);
    }
  }
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(lines + told, 3001u);
}

// More messages at once than there are slots: a new one takes the place of the one written longest
// ago, which then starts again with a line of its own; the others stay quiet.
TEST(RepeatLimiter, ANewMessageBeyondTheSlotsReplacesTheOneWrittenLongestAgo) {
  RepeatLimiter limiter;
  const auto err = [](int v) { return std::error_code(v, std::system_category()); };
  // Fills the slots at 1, 2, 3 ms and so on, so error 1 is the one written longest ago. The later
  // times go on from 20 ms, which keeps the clock from running backwards as long as kSlots is at
  // most 20.
  for (int v = 1; v <= static_cast<int>(RepeatLimiter::kSlots); ++v) {
    EXPECT_TRUE(limiter.occurred(0, err(v), static_cast<std::uint64_t>(v) * kMs).write) << v;
  }
  EXPECT_TRUE(limiter.occurred(0, err(100), 20 * kMs).write);
  EXPECT_FALSE(limiter.occurred(0, err(2), 21 * kMs).write);
  EXPECT_FALSE(limiter.occurred(0, err(100), 22 * kMs).write);
  // Checked last, because writing error 1 again takes a slot from another message in turn.
  EXPECT_TRUE(limiter.occurred(0, err(1), 23 * kMs).write) << "the oldest message was not the one replaced";
}

TEST(RepeatLimiter, TextCarriesTheCountHeldBack) {
  // The verdict's members are write, held and recent. A held count of 0 leaves the text as it was;
  // otherwise `recent` picks which second the count is said to belong to.
  const struct {
    RepeatLimiter::Verdict v;
    const char* text;
  } cases[] = {
      {{true, 0, true}, "Session 7 send error: Broken pipe (os error 32)"},
      {{true, 999, true}, "Session 7 send error: Broken pipe (os error 32); 999 more like it in the last second"},
      {{true, 3, false},
       "Session 7 send error: Broken pipe (os error 32); 3 more like it in the second after the last such line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repeat_text("Session 7 send error: Broken pipe (os error 32)", c.v), c.text);
  }
}

TEST(LogEmitDeathTest, ClosedStderrDoesNotKillTheProcess) {
  // The child starts the test program afresh instead of going on from a fork of a process that may
  // have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard error becomes a pipe with no reading end, where a write raises SIGPIPE, which kills
  // by default, or fails with EPIPE. Exit code 0 means that all three emits returned; 3 means that
  // the pipe could not be made.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        install(filter_from_value("info"), OutputFormat::Pretty, false);
        for (int i = 0; i < 3; ++i) emit(Level::Error, Target::Echovane, "nobody reads this {}", i);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace echovane::log
