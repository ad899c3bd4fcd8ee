/*
 * Pins down how command-line text becomes a checked set of options, from single values up to whole
 * command lines. The number, span and rate parsers are tested first, then parse_command_line
 * through the parse helper, which captures both output streams. After that come the rules that run
 * on a filled Cli: early_checks, which may also rewrite the target and base port, and late_checks,
 * which judges ranges, capacity and the tag. Most tests are tables whose rows differ in one
 * respect, and many rows break two rules at once to fix which one is reported. The expected
 * messages are compared in full in many places, so a change of wording or of check order shows up
 * here.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "post_actor/config.h"

namespace echovane::cli {
namespace {

// Result of one parser run together with the text it wrote to each stream. When outcome.cli is
// empty the run ends at once, and outcome.exit.status tells a plain end (0, as for help) from a
// usage error (2).
struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

using Args = std::vector<const char*>;

// Runs the parser as a program start would: the program name goes in front, so a test lists the
// arguments alone. The vector holds bare pointers and copies no text, so the strings behind them
// must outlive the call; the tests pass literals or pointers into their own tables.
Parsed parse(const Args& args) {
  std::vector<const char*> argv{"echovane"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  // The parser writes to the streams while it runs, so the two texts start empty here and are
  // taken from the streams once it has returned.
  Parsed p{parse_command_line(argv, out, err), {}, {}};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// A number may have one leading plus sign and no leading zero, except for a zero on its own. The
// two rows around 18446744073709551615 sit on either side of the 64-bit limit, so an overflow has
// to give no value instead of a wrapped one.
TEST(ParseDecimal, AcceptsOnlyPlainDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"+0", 0},
      {"010", std::nullopt},  // neither octal 8 nor a silent 10
      {"00", std::nullopt},
      {"+010", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the optionals checks presence and value in one step: "0" must give a present zero,
    // which is not equal to an absent value.
    EXPECT_EQ(parse_decimal_u64(c.text), c.expected);
  }
}

// Nanoseconds in a second. The constant has 64 bits, enough for products such as 3600 * kSecond;
// rows that multiply it by the 64-bit maximum widen that factor to Uint128 first, or the product
// would wrap before it was stored.
constexpr std::uint64_t kSecond = 1'000'000'000;

// The forms a span is written in, read exactly: no decimal goes through a double ("0.1s" is
// 100'000'000 ns, not 100'000'000.000000001), and the plain integer forms keep the strict
// rules they always had.
TEST(ParseTimeSpan, FormsUnitsAndBounds) {
  // The largest whole number of seconds a span may hold. In nanoseconds it is about 1.8e28, which
  // is why the expected values are 128 bits wide.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<Uint128> ns;                        // as a standard span
    std::optional<Uint128> ns_micros = std::nullopt;  // with us allowed, when it differs
  };
  // The upper bound is exact to the nanosecond: 18446744073709551615 seconds pass, and the same
  // with .000000001 added does not. Digits finer than a nanosecond are refused, not rounded, so
  // "0.0000000001" and "0.0001us" (a tenth of a nanosecond) give nothing. A number without a unit
  // is in seconds, and units are lower case with no space before them.
  const Case cases[] = {
      {"1", kSecond},
      {"+7", 7 * kSecond},
      {"0", 0},
      {"18446744073709551615", Uint128{kMax} * kSecond},
      {"18446744073709551616", std::nullopt},
      {"0.5", kSecond / 2},
      {"0.1s", 100'000'000},
      {"1.5s", 1'500'000'000},
      {"2.50s", 2'500'000'000},
      {"250ms", 250'000'000},
      {"0.5ms", 500'000},
      {"2m", 120 * kSecond},
      {"+1.5m", 90 * kSecond},
      {"1h", 3600 * kSecond},
      {"0.25h", 900 * kSecond},
      {"0.000000001", 1},
      {"500us", std::nullopt, 500'000},
      {"1.5us", std::nullopt, 1'500},
      {"18446744073709551615s", Uint128{kMax} * kSecond},
      {"18446744073709551615.000000001", std::nullopt},  // one nanosecond over
      {"0.0000000001", std::nullopt},                    // finer than a nanosecond
      {"0.0001us", std::nullopt},
      {"-1", std::nullopt},
      {"-0.5s", std::nullopt},
      {"010", std::nullopt},
      {"00.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {".5", std::nullopt},
      {"1.", std::nullopt},
      {"1.5.2", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 s", std::nullopt},
      {"1S", std::nullopt},
      {"1sec", std::nullopt},
      {"1ns", std::nullopt},
      {"1ms ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both unit sets read the same text, so a row also shows that allowing microseconds changes
    // nothing for the other forms.
    const auto standard = parse_time_span(c.text, SpanUnits::Standard);
    const auto micros = parse_time_span(c.text, SpanUnits::WithMicros);
    // Presence is compared on its own first. The values are read afterwards only if both sides
    // have one, so a row that wrongly parses or wrongly fails is reported without dereferencing an
    // empty optional.
    EXPECT_EQ(standard.has_value(), c.ns.has_value());
    if (standard && c.ns) {
      EXPECT_TRUE(standard->ns == *c.ns) << decimal_text(standard->ns);
    }
    // Without a value of its own the microsecond reading must match the standard one. "1.5s"
    // expects 1'500'000'000 both ways, "500us" expects nothing and then 500'000, and "1ns" expects
    // a refusal from both.
    const auto want_micros = c.ns_micros ? c.ns_micros : c.ns;
    EXPECT_EQ(micros.has_value(), want_micros.has_value());
    if (micros && want_micros) {
      EXPECT_TRUE(micros->ns == *want_micros) << decimal_text(micros->ns);
    }
  }
}

// Rates are held as whole thousandths, so "2.50" is 2'500 and "0.015" is 15. A fourth decimal is
// refused when it carries value, as in "0.0001", but a trailing zero there is harmless: "0.1230"
// is 123.
TEST(ParseRate, DecimalsInThousandths) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<Uint128> milli;
  };
  // The largest rate, 18446744073709551615 per second, is a thousand times that in thousandths and
  // no longer fits in 64 bits, hence the widening before the multiplication.
  const Case cases[] = {
      {"32", 32'000},
      {"+1", 1'000},
      {"0", 0},
      {"0.5", 500},
      {"0.01", 10},
      {"0.015", 15},
      {"2.50", 2'500},
      {"0.1230", 123},
      {"18446744073709551615", Uint128{kMax} * 1000},
      {"18446744073709551616", std::nullopt},
      {"0.0001", std::nullopt},  // finer than a thousandth
      {"-1", std::nullopt},
      {"010", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {".5", std::nullopt},
      {"1s", std::nullopt},
      {"1/s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rate = parse_rate(c.text);
    EXPECT_EQ(rate.has_value(), c.milli.has_value());
    if (rate && c.milli) {
      EXPECT_TRUE(rate->milli == *c.milli) << decimal_text(rate->milli);
    }
  }
}

// What the messages and log lines show: whole values exactly as the integer forms printed
// them, fractions without trailing zeros, each a form the parser takes back.
TEST(TimeValueText, WholeValuesPrintAsBefore) {
  // The 64-bit maximum is used for both a span and a rate because their inner values pass 64 bits
  // there; the text must still be the plain integer the value was made from.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(seconds_text(TimeSpan::from_seconds(kMax)), "18446744073709551615");
  EXPECT_EQ(seconds_text(TimeSpan::from_seconds(3)), "3");
  EXPECT_EQ(seconds_text(TimeSpan{1'250'000'000}), "1.25");
  EXPECT_EQ(seconds_text(TimeSpan{1}), "0.000000001");
  // The unit follows the size of the value: 5'000'000 ns is 5ms, while 999'500 ns is just short of
  // a millisecond and is shown as 999.5us. Unlike span_text, seconds_text stays in seconds however
  // small the value is, down to 0.000000001.
  EXPECT_EQ(span_text(TimeSpan{5'000'000}), "5ms");
  EXPECT_EQ(span_text(TimeSpan{999'500}), "999.5us");
  EXPECT_EQ(span_text(TimeSpan{1'500'000'000}), "1.5s");
  // Rate{15} is built from thousandths and Rate::per_second from whole units; mixing the two up in
  // a test gives a value wrong by a factor of 1000.
  EXPECT_EQ(rate_text(Rate{15}), "0.015");
  EXPECT_EQ(rate_text(Rate::per_second(kMax)), "18446744073709551615");
  EXPECT_EQ(rate_text(Rate{2'500}), "2.5");
}

// ⌈timeout × rate⌉ in integers: a double would make 0.3 s × 10 slightly more than 3 and round
// it up to 4.
TEST(WindowSlots, CeilingOfTheExactProduct) {
  struct Case {
    TimeSpan timeout;
    Rate rate;
    Uint128 slots;
  };
  // A fraction of a slot counts as a whole one: 5'592'405'334 thousandths times 3 s is
  // 16777216.002, so 16'777'217 slots. An exact product must not be raised, as 0.01 per second
  // over 100 s stays 1. In the last row nanoseconds times thousandths would be about 1.8e40, more
  // than 128 bits hold, although the slot count itself fits.
  const Case cases[] = {
      {TimeSpan::from_seconds(1), Rate::per_second(32), 32},
      {TimeSpan::from_millis(250), Rate::per_second(1000), 250},
      {TimeSpan{300'000'000}, Rate::per_second(10), 3},
      {TimeSpan::from_seconds(3), Rate{100}, 1},                     // 0.3 slots
      {TimeSpan::from_millis(1), Rate{500}, 1},                      // 0.0005 slots
      {TimeSpan::from_seconds(100), Rate{10}, 1},                    // exactly one
      {TimeSpan::from_seconds(3), Rate{5'592'405'334}, 16'777'217},  // 16777216.002
      {TimeSpan::from_seconds(std::numeric_limits<std::uint64_t>::max()), Rate::per_second(1'000'000'000),
       Uint128{std::numeric_limits<std::uint64_t>::max()} * 1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(seconds_text(c.timeout) + " x " + rate_text(c.rate));
    // The decimal texts are compared instead of the numbers, so a failure prints both slot counts
    // in readable form.
    EXPECT_EQ(decimal_text(window_slots(c.timeout, c.rate)), decimal_text(c.slots));
  }
}

// Each time option takes every form of a span, the timeout also microseconds; a refused form is
// a usage error whatever the option.
TEST(ParseCommandLine, EveryTimeOptionTakesEveryForm) {
  // One time option and how to read it back from a parsed Cli. The getter is a plain function
  // pointer, so the lambdas in the table must not capture anything. It returns an optional because
  // --duration and --probe-timeout may be unset; the options with defaults are wrapped to fit the
  // same signature.
  struct Option {
    const char* flag;
    std::optional<TimeSpan> (*get)(const Cli&);
    bool micros;
  };
  const Option options[] = {
      {"--interval", [](const Cli& c) { return std::optional<TimeSpan>(c.interval); }, false},
      {"--timeout", [](const Cli& c) { return std::optional<TimeSpan>(c.client_options.timeout); }, true},
      {"--duration", [](const Cli& c) { return c.duration; }, false},
      {"--probe-timeout", [](const Cli& c) { return c.client_options.probe_timeout; }, false},
      {"--trace-interval", [](const Cli& c) { return std::optional<TimeSpan>(c.client_options.trace_interval); },
       false},
  };
  // The expected values are in nanoseconds, so a bare "2" stands for 2'000'000'000.
  const std::pair<const char*, Uint128> accepted[] = {
      {"2", 2 * kSecond},      {"0.5", kSecond / 2},  {"250ms", 250'000'000},
      {"1.5s", 1'500'000'000}, {"2m", 120 * kSecond}, {"1h", 3600 * kSecond},
  };
  const char* refused[] = {"-1", "-0.5s", "1.5x", "0x10", "010", "1e3", "18446744073709551616"};
  for (const Option& o : options) {
    for (const auto& [text, ns] : accepted) {
      SCOPED_TRACE(std::string(o.flag) + " " + text);
      const auto p = parse({o.flag, text});
      // The option alone is enough for the parser to succeed; a missing key or target is found
      // later by early_checks. The assertion stops the test here, because the next line reads
      // through the optional.
      ASSERT_TRUE(p.outcome.cli) << p.err;
      const auto got = o.get(*p.outcome.cli);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->ns == ns) << decimal_text(got->ns);
    }
    for (const char* text : refused) {
      SCOPED_TRACE(std::string(o.flag) + " " + text);
      const auto p = parse({o.flag, text});
      EXPECT_EQ(p.outcome.exit.status, 2);
      // rfind with position 0 looks for a match at the very start, so this is a prefix test. The
      // rest of the message names bounds and units that differ between options;
      // UsageErrorMessagesNameTheFault compares it for several of them.
      EXPECT_EQ(p.err.rfind(std::string(o.flag) + ": '" + text + "' is not a time", 0), 0u) << p.err;
    }
    SCOPED_TRACE(std::string(o.flag) + " 500us");
    const auto p = parse({o.flag, "500us"});
    // Acceptance by the parser is not acceptance by the run: --timeout takes 500us here, yet
    // late_checks refuses timeouts under 1ms.
    EXPECT_EQ(p.outcome.cli.has_value(), o.micros) << p.err;
  }
  // The rate is no time span but takes decimals too: 0.5 per second is held as 500 thousandths.
  const auto r = parse({"-r", "0.5"});
  ASSERT_TRUE(r.outcome.cli) << r.err;
  EXPECT_EQ(r.outcome.cli->client_options.rate, Rate{500});
}

// A bare command line gets the usage line for its refusal; the parser hands it over.
TEST(ParseCommandLine, KeepsTheUsageLine) {
  const auto p = parse({});
  EXPECT_EQ(p.outcome.usage, "Usage: echovane [OPTIONS] [TARGET...]\n");
}

// An empty command line is valid for the parser, though it has neither key nor target. Those
// omissions are reported by early_checks, so they must show here as unset fields and not as parse
// errors.
TEST(ParseCommandLine, DefaultsWithoutArguments) {
  const auto p = parse({});
  ASSERT_TRUE(p.outcome.cli) << p.err;
  const Cli& c = *p.outcome.cli;
  EXPECT_FALSE(c.server);
  EXPECT_EQ(c.output, OutputFormat::Pretty);
  EXPECT_EQ(c.client_options.timeout, TimeSpan::from_seconds(1));
  // Unset has to stay distinct from zero, since 0 is an accepted key.
  EXPECT_FALSE(c.key);
  EXPECT_EQ(c.base_port, 9000);
  EXPECT_EQ(c.num_sessions, 32);
  EXPECT_EQ(c.interval, TimeSpan::from_seconds(1));
  EXPECT_FALSE(c.tag);
  EXPECT_EQ(c.client_options.rate, Rate::per_second(32));
  EXPECT_FALSE(c.client_options.no_probe);
  EXPECT_FALSE(c.client_options.percentiles);
  EXPECT_FALSE(c.client_options.histogram);
  EXPECT_FALSE(c.client_options.per_flow);
  EXPECT_FALSE(c.client_options.trace_paths);
  EXPECT_EQ(c.client_options.max_hops, 30);
  EXPECT_EQ(c.client_options.trace_rate, Rate::per_second(10));
  EXPECT_EQ(c.client_options.trace_interval, TimeSpan::from_seconds(300));
  EXPECT_FALSE(c.server_options.per_port);
  // Unset is also distinct from empty text here: --config without a value gives "", which makes
  // early_checks print the example configuration.
  EXPECT_FALSE(c.config);
  EXPECT_FALSE(c.recv_buffer);
  EXPECT_FALSE(c.send_buffer);
  EXPECT_FALSE(c.metrics);
  EXPECT_FALSE(c.target);
}

// Two command lines set the shared fields to the same values, once by short and once by long
// names, and one loop then checks both. The options given by long name alone are checked after the
// loop.
TEST(ParseCommandLine, ShortAndLongFormsFillEveryField) {
  // The values also touch edges of the number rules: "+3" carries a sign, the key is 0 and the
  // port is the largest one.
  const auto shorts = parse({"-s", "-o", "json", "-T", "+3", "-k", "0", "-p", "65535", "-n", "7", "-i", "5", "-t",
                             "lab", "-r", "100", "host"});
  ASSERT_TRUE(shorts.outcome.cli) << shorts.err;
  // Values come both attached with an equals sign and as the next argument, so both ways of
  // writing a long option are covered.
  const auto longs = parse({"--server",
                            "--output=json",
                            "--timeout",
                            "3",
                            "--key=0",
                            "--base-port",
                            "65535",
                            "--num-sessions",
                            "7",
                            "--interval",
                            "5",
                            "--tag",
                            "lab",
                            "--rate",
                            "100",
                            "--no-probe",
                            "--percentiles",
                            "--histogram",
                            "--per-flow",
                            "--per-port",
                            "--config",
                            "c.json",
                            "--recv-buffer",
                            "4096",
                            "--send-buffer",
                            "18446744073709551615",
                            "--metrics",
                            "[::1]:9464",
                            "host"});
  ASSERT_TRUE(longs.outcome.cli) << longs.err;
  // The pointers refer to the Cli objects inside the two locals, which live until the end of the
  // test.
  for (const Cli* c : {&*shorts.outcome.cli, &*longs.outcome.cli}) {
    EXPECT_TRUE(c->server);
    EXPECT_EQ(c->output, OutputFormat::Json);
    EXPECT_EQ(c->client_options.timeout, TimeSpan::from_seconds(3));
    EXPECT_EQ(c->key, 0u);  // zero is a key like any other
    EXPECT_EQ(c->base_port, 65535);
    EXPECT_EQ(c->num_sessions, 7);
    EXPECT_EQ(c->interval, TimeSpan::from_seconds(5));
    EXPECT_EQ(c->tag, "lab");
    EXPECT_EQ(c->client_options.rate, Rate::per_second(100));
    EXPECT_EQ(c->target, "host");
  }
  const Cli& l = *longs.outcome.cli;
  EXPECT_TRUE(l.client_options.no_probe);
  EXPECT_TRUE(l.client_options.percentiles);
  EXPECT_TRUE(l.client_options.histogram);
  EXPECT_TRUE(l.client_options.per_flow);
  EXPECT_TRUE(l.server_options.per_port);
  EXPECT_EQ(l.config, "c.json");
  EXPECT_EQ(l.recv_buffer, 4096u);
  // The largest 64-bit number must arrive unchanged, with no narrowing on its way into the field.
  EXPECT_EQ(l.send_buffer, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(l.metrics);
  // The endpoint is checked through its text form, so the brackets around the IPv6 address must be
  // there again when it is printed.
  EXPECT_EQ(metrics::to_string(*l.metrics), "[::1]:9464");
}

// In the last form the next argument is an option, so --config must not take "-k" as its value. In
// all four forms the field is set but empty, which differs from leaving the option out.
TEST(ParseCommandLine, ConfigWithoutValueIsEmptyText) {
  const std::vector<Args> forms = {{"--config"}, {"--config", ""}, {"--config="}, {"--config", "-k", "1"}};
  for (const auto& args : forms) {
    const auto p = parse(args);
    ASSERT_TRUE(p.outcome.cli) << p.err;
    EXPECT_EQ(p.outcome.cli->config, "");
  }
}

// Covers one kind of refusal per group: numbers out of range or not decimal, a value missing from
// an option that needs one, unknown options, and flags given a value. Output names are
// case-sensitive, so "JSON" fails. --metrics wants a literal address with a port, and an IPv6
// address there needs brackets, as "::1:9464" shows.
TEST(ParseCommandLine, UsageErrorsExitWithTwo) {
  const std::vector<Args> cases = {
      {"-p", "70000"},
      {"-p", "65536"},
      {"-n", "65536"},
      {"-k", "-1"},
      {"-k", "0x10"},
      {"-k", "18446744073709551616"},
      {"-T", "1.5x"},
      {"-r", ""},
      {"-i", "one"},
      {"--recv-buffer", "-5"},
      {"-o", "JSON"},
      {"-o", "text"},
      {"-k"},
      {"--bogus"},
      {"-x"},
      {"--server=yes"},
      {"--no-probe=0"},
      {"--metrics", "localhost:9464"},
      {"--metrics", "127.0.0.1:x"},
      {"--metrics", "127.0.0.1:65536"},
      {"--metrics", "::1:9464"},
      {"--metrics"},
      {"--per-flow=1"},
  };
  for (const auto& args : cases) {
    // The arguments are joined to one line so that a failing row can be recognised in the test
    // output.
    std::string joined;
    for (const char* a : args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const auto p = parse(args);
    // A refusal leaves no half-filled Cli behind, and its text goes to the error stream while
    // standard output stays empty for whatever reads it.
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit.status, 2);
    EXPECT_FALSE(p.err.empty());
    EXPECT_TRUE(p.out.empty());
  }
}

// The message names what is wrong: an unknown option alone, whatever it pushed out of place,
// and for a number the range a run accepts (a zero the parser takes is refused by a later
// check, so the range starts at 1 for those options).
TEST(ParseCommandLine, UsageErrorMessagesNameTheFault) {
  // This tail follows each message in the table, and the comparison below covers the whole error
  // text, so an extra line from the parser would fail the row as well.
  const std::string help = "\nRun with --help for more information.\n";
  const std::string u64_max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    Args args;
    std::string message;
  };
  // An unknown option written with an equals sign is reported as typed, value included. The bounds
  // in the text belong to the option: --interval names 10ms, --timeout 1ms, and --timeout alone
  // among the times here lists us. For --max-hops the parser itself refuses 0, and 255 is the last
  // value in its range.
  const Case cases[] = {
      {{"-Q", "46", "127.0.0.2"}, "The following argument was not expected: -Q"},
      {{"127.0.0.2", "-Q", "46"}, "The following argument was not expected: -Q"},
      {{"-k", "1", "-Q", "46", "--tos=3", "127.0.0.2"}, "The following arguments were not expected: -Q --tos=3"},
      // a server binds one address: the others are reported as the parser reports extras, last first
      {{"-s", "-k", "1", "a", "b"}, "The following argument was not expected: b"},
      {{"-s", "-k", "1", "a", "b", "c"}, "The following arguments were not expected: c b"},
      {{"-n", "x"}, "--num-sessions: 'x' is not a decimal integer in 1..=65535"},
      {{"-p", "70000"}, "--base-port: '70000' is not a decimal integer in 1..=65535"},
      {{"-i", "-1"},
       "--interval: '-1' is not a time of at least 10ms: give seconds (2, 0.5) or a number with a unit ms, s, "
       "m or h (250ms, 1.5s, 2m, 1h)"},
      {{"--duration", "010"},
       "--duration: '010' is not a time greater than zero: give seconds (2, 0.5) or a number with a unit ms, "
       "s, m or h (250ms, 1.5s, 2m, 1h)"},
      {{"-T", "-1ms"},
       "--timeout: '-1ms' is not a time of at least 1ms: give seconds (2, 0.5) or a number with a unit us, "
       "ms, s, m or h (500us, 250ms, 1.5s, 2m, 1h)"},
      {{"--probe-timeout", "500us"},
       "--probe-timeout: '500us' is not a time greater than zero: give seconds (2, 0.5) or a number with a "
       "unit ms, s, m or h (250ms, 1.5s, 2m, 1h)"},
      {{"-r", "1e3"},
       "--rate: '1e3' is not a rate from 0.01 to 1000000000: give Tracers per second, with at most three "
       "decimals (32, 0.5, 2.25)"},
      {{"--max-rate-per-source", "x"}, "--max-rate-per-source: 'x' is not a decimal integer in 1..=1000000000"},
      {{"--max-hops", "0"}, "--max-hops: '0' is not a decimal integer in 1..=255"},
      {{"--max-hops", "256"}, "--max-hops: '256' is not a decimal integer in 1..=255"},
      {{"--trace-rate", "-1"},
       "--trace-rate: '-1' is not a rate from 0.01 to 1000000000: give hop probes per second (10, 0.5)"},
      {{"-k", "x"}, "--key: 'x' is not a decimal integer in 0..=" + u64_max},
      {{"--recv-buffer", "x"}, "--recv-buffer: 'x' is not a decimal integer in 0..=" + u64_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto p = parse(c.args);
    EXPECT_EQ(p.outcome.exit.status, 2);
    EXPECT_EQ(p.err, c.message + help);
  }
}

// Help is an early end and not an error: there is no Cli, the status is 0, and the text goes to
// standard output with the error stream left empty.
TEST(ParseCommandLine, HelpShowsDefaultsAndOutputValues) {
  for (const char* flag : {"-h", "--help"}) {
    const auto p = parse({flag});
    ASSERT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit.status, 0);
    EXPECT_TRUE(p.err.empty());
    // These are fragments and not the whole text, so the layout may change freely. Pieces such as
    // "BASE_PORT=9000" tie the help to the defaults checked in DefaultsWithoutArguments; a new
    // default has to be changed in both places.
    for (const char* piece :
         {"Server or client launcher", "BASE_PORT=9000", "NUM_SESSIONS=32", "RATE=32",
          "Tracers per second per session (client mode)", "TIMEOUT=1", "INTERVAL=1", "pretty", "json",
          "capacity = timeout \u00d7 rate", "Output format: \"json\" or \"pretty\"", "--no-probe", "--per-flow",
          "--per-port", "RECV_BUFFER", "SEND_BUFFER", "TARGET", "-V,--version"}) {
      EXPECT_NE(p.out.find(piece), std::string::npos) << piece << "\n" << p.out;
    }
    // Pretty is listed first among the possible values.
    EXPECT_LT(p.out.find("{pretty,json}"), std::string::npos) << p.out;
  }
}

TEST(ParseCommandLine, VersionGoesToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    const auto p = parse({flag});
    ASSERT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit.status, 0);
    // The whole output is compared, including the final line break, so this string has to be
    // updated together with the version the program reports.
    EXPECT_EQ(p.out, "echovane 2.8.0-3811091\n");
  }
}

TEST(ValidateTarget, Table) {
  // A label may have up to 63 characters, so these two stand on either side of the limit.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes of valid labels.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The added letter makes the last label 62 long, still within the label limit, so the total of
  // 254 is the one thing wrong with this name.
  const std::string name254 = name253 + "b";
  const std::string invalid_label = "(invalid label)";
  const std::string hyphen = "(label cannot start/end with hyphen)";
  const std::string chars = "(invalid characters)";
  struct Case {
    std::string target;
    std::string reason_suffix;  // empty: accepted
  };
  // The total length is judged before the labels: 300 dots are reported as too long, not as empty
  // labels. A trailing dot leaves an empty last label and is refused, so "host." fails. Brackets,
  // ports and zone suffixes are not part of a target at this level and count as invalid
  // characters.
  const Case cases[] = {
      {"10.0.0.1", ""},
      {"0.0.0.0", ""},
      {"255.255.255.255", ""},
      {"::1", ""},
      {"::", ""},
      {"fe80::1:2", ""},
      {"2001:db8:0:0:0:0:2:1", ""},
      {"::ffff:192.0.2.1", ""},
      {"localhost", ""},
      {"my-host.example.com", ""},
      {"1.2.3", ""},      // not an address, but a valid name
      {"256.1.1.1", ""},  // likewise
      {"01.2.3.4", ""},   // leading zero: not an address, a valid name
      {"1.2.3.4.5", ""},
      {label63, ""},
      {label63 + ".com", ""},
      {name253, ""},
      {name254, "(too long)"},
      {std::string(300, '.'), "(too long)"},
      {label64, invalid_label},
      {"a." + label64, invalid_label},
      {"", invalid_label},
      {"host.", invalid_label},
      {"a..b", invalid_label},
      {".host", invalid_label},
      {"-host", hyphen},
      {"host-", hyphen},
      {"a.-b.c", hyphen},
      {"[::1]", chars},
      {"host:9000", chars},
      {"fe80::1%eth0", chars},
      {"under_score", chars},
      {"h\xc3\xa9llo", chars},
      {"a b", chars},
      {"::1:", chars},
      // The first failing label decides, whatever later labels hold.
      {"a_b..c", chars},
      {"-a.b_c", hyphen},
      {"a..-b", invalid_label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reason = validate_target(c.target);
    if (c.reason_suffix.empty()) {
      // The text after the check is evaluated only when the check fails, and then a reason is
      // present, so reading it there is valid.
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      // The message quotes the target exactly as given, raw bytes included, and the table supplies
      // just the ending in parentheses.
      EXPECT_EQ(*reason, "target '" + c.target + "' is not a valid IP address or hostname " + c.reason_suffix);
    }
  }
}

TEST(ValidateTag, Table) {
  struct Case {
    std::string tag;
    std::optional<std::string> reason;
  };
  // Only the first bad character is named: "a.b/c" reports the dot. A character of several bytes
  // is quoted whole and not by its first byte, and a byte that is not valid UTF-8, such as 0xff,
  // appears as the replacement character, so the message itself stays valid UTF-8.
  const Case cases[] = {
      {"a", std::nullopt},
      {"Lab_2-east", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {"", "tag must not be empty"},
      {std::string(65, 'x'), "tag exceeds 64 characters (got 65)"},
      {std::string(65, ' '), "tag exceeds 64 characters (got 65)"},  // length comes first
      {"lab east", "tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed"},
      {"a.b/c", "tag contains invalid character '.'; only [a-zA-Z0-9_-] allowed"},
      {"caf\xc3\xa9", "tag contains invalid character '\xc3\xa9'; only [a-zA-Z0-9_-] allowed"},
      {"x\xff", "tag contains invalid character '\xef\xbf\xbd'; only [a-zA-Z0-9_-] allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(validate_tag(c.tag), c.reason);
  }
}

// The smallest client setup that passes the early checks, with the defaults for everything else.
// Tests change the fields they are about; each call returns a fresh object, so changes do not
// carry over to another row.
Cli client_cli() {
  Cli c;
  c.key = 1;
  c.target = "127.0.0.1";
  return c;
}

// Fixes the order of the early checks by breaking a later rule along with the one expected: no_key
// also lacks a tag, and no_tag also lacks a target. The order seen is example configuration, key,
// tag, target.
TEST(EarlyChecks, OrderAndMessages) {
  struct Case {
    const char* name;
    Cli cli;
    int status;
    std::string err;
  };
  // An empty config asks for the example configuration, so it must win over the missing key and
  // target and end with status 0 instead of 1.
  Cli example;
  example.config = "";  // nothing else set, not even the key
  Cli no_key = client_cli();
  no_key.key.reset();
  no_key.config = "c.json";  // the key comes before the tag rule
  Cli no_tag = client_cli();
  no_tag.config = "c.json";
  no_tag.target.reset();  // the tag rule comes before the target
  Cli client_no_target = client_cli();
  client_no_target.target.reset();
  Cli bad_target = client_cli();
  bad_target.target = "[::1]";
  Cli good = client_cli();
  good.config = "c.json";
  // The tag rule here is about presence alone: an empty tag counts as given and passes, and
  // late_checks is what judges its content.
  good.tag = "";  // the tag's own rules are a late check

  const Case cases[] = {
      {"example", example, 0, ""},
      {"no key", no_key, 1, "Error: --key is required\n"},
      {"config without tag", no_tag, 1, "Error: --tag is required when --config is set\n"},
      {"client without target", client_no_target, 1, "Error: target address is required in client mode\n"},
      {"bad target", bad_target, 1,
       "Error: target '[::1]' is not a valid IP address or hostname (invalid characters)\n"},
  };
  // The row is copied because early_checks takes a Cli it can modify, while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto stop = early_checks(c.cli);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, c.status);
    EXPECT_EQ(stop->err, c.err);
    // The example configuration goes to standard output with a line break added; a refusal must
    // leave that text empty.
    EXPECT_EQ(stop->out, c.status == 0 ? std::string(post_actor::kExampleConfig) + "\n" : "");
  }
  EXPECT_FALSE(early_checks(good));
}

// A server without a target is completed and not refused: early_checks writes the wildcard address
// into the Cli. A client in the same state gets an error.
TEST(EarlyChecks, ServerDefaultsTargetAndValidatesIt) {
  Cli c;
  c.server = true;
  // Key 0 shows that the check asks whether a key is set, not whether it is nonzero.
  c.key = 0;
  EXPECT_FALSE(early_checks(c));
  EXPECT_EQ(c.target, "0.0.0.0");

  // The copy already holds the default target from the first call, so the bad name replaces a set
  // value and must still be validated.
  Cli bad = c;
  bad.target = "host.";
  const auto stop = early_checks(bad);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->err, "Error: target 'host.' is not a valid IP address or hostname (invalid label)\n");
}

// A client's TARGET may carry the server's base port; it then stands for --base-port, which
// may not be given as well. The server's bind address takes no port.
TEST(EarlyChecks, AClientTargetMayNameTheBasePort) {
  struct Case {
    Args args;
    std::string target;  // after the checks; empty: refused with `err`
    std::uint16_t base_port;
    std::string err;
  };
  // The port is split off only where the text is unambiguous: "[::1]:1" gives ::1 and port 1,
  // while a bare "::1" keeps 9000. Giving --base-port as well is refused even when both say 9100.
  // After the split the message names the host part alone, 'a_b'. For a server nothing is split,
  // so the colon itself is the invalid character.
  const Case cases[] = {
      {{"-k", "1", "127.0.0.1:9100"}, "127.0.0.1", 9100, ""},
      {{"-k", "1", "[::1]:1"}, "::1", 1, ""},
      {{"-k", "1", "::1"}, "::1", 9000, ""},
      {{"-k", "1", "-p", "9100", "host"}, "host", 9100, ""},
      {{"-k", "1", "-p", "9100", "host:9100"},
       "",
       0,
       "Error: target 'host:9100' gives the base port, and so does --base-port: give it once\n"},
      {{"-k", "1", "host:010"},
       "",
       0,
       "Error: target 'host:010': base port '010' is not a decimal integer in 1..=65535\n"},
      {{"-k", "1", "a_b:80"},
       "",
       0,
       "Error: target 'a_b' is not a valid IP address or hostname (invalid characters)\n"},
      {{"-s", "-k", "1", "127.0.0.1:9100"},
       "",
       0,
       "Error: target '127.0.0.1:9100' is not a valid IP address or hostname (invalid characters)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Not const, because early_checks stores the bare host and the port in the parsed Cli, and the
    // checks below read them from there.
    auto p = parse(c.args);
    ASSERT_TRUE(p.outcome.cli) << p.err;
    Cli& cli = *p.outcome.cli;
    const auto stop = early_checks(cli);
    if (c.target.empty()) {
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->err, c.err);
    } else {
      ASSERT_FALSE(stop) << stop->err;
      EXPECT_EQ(cli.target, c.target);
      EXPECT_EQ(cli.base_port, c.base_port);
    }
  }
}

// Several client TARGETs, or --targets, make a run of many targets: each TARGET in the file's
// forms, its base port filled in (--base-port then stands for those without one), none twice.
TEST(EarlyChecks, SeveralTargetsTakeTheFileForms) {
  struct Case {
    Args args;
    std::vector<std::string> texts;  // each target as records name it; empty: refused with `err`
    std::string err;
  };
  // Unlike with a single target, --base-port may stand beside targets that carry a port; "a"
  // becomes "a:9100" and the others keep theirs. Duplicates are found after the port is filled in
  // and the host is normalised: "a" equals "A:9000" with the default port 9000, and "::1" equals
  // "[0::1]:9000". An IPv6 address in brackets needs a port after them.
  const Case cases[] = {
      {{"-k", "1", "-p", "9100", "a", "[::1]:9200", "127.0.0.1:9100x"},
       {},
       "Error: target '127.0.0.1:9100x': base port '9100x' is not a decimal integer in 1..=65535\n"},
      {{"-k", "1", "-p", "9100", "a", "[::1]:9200", "127.0.0.1:9000"}, {"a:9100", "[::1]:9200", "127.0.0.1:9000"}, ""},
      {{"-k", "1", "a", "A:9000"}, {}, "Error: target 'A:9000' is given twice\n"},
      {{"-k", "1", "::1", "[0::1]:9000"}, {}, "Error: target '[0::1]:9000' is given twice\n"},
      {{"-k", "1", "a", "[::1]"},
       {},
       "Error: target '[::1]' is not a valid IP address or hostname (invalid characters)\n"},
      {{"-k", "1", "--targets", "hosts.txt"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto p = parse(c.args);
    ASSERT_TRUE(p.outcome.cli) << p.err;
    Cli& cli = *p.outcome.cli;
    const auto stop = early_checks(cli);
    // The row is sorted by its error text and not by its list of targets: the --targets row has
    // both empty and must pass, with the run marked as a fleet while the list of targets is still
    // empty.
    if (!c.err.empty()) {
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->err, c.err);
      continue;
    }
    ASSERT_FALSE(stop) << stop->err;
    EXPECT_TRUE(cli.client_options.fleet());
    std::vector<std::string> texts;
    for (const auto& t : cli.client_options.targets) texts.push_back(client::target_text(t.address, cli.base_port));
    // Comparing the vectors also fixes the count and the order, which must be that of the command
    // line.
    EXPECT_EQ(texts, c.texts);
  }
}

// --source takes an address, not a name (a name may resolve to another host's address), and
// one of the family -4 or -6 asks for.
TEST(SourceAddress, ParsedAndCheckedAgainstTheFamily) {
  const auto v4 = parse({"--source", "127.0.0.2"});
  ASSERT_TRUE(v4.outcome.cli);
  EXPECT_EQ(v4.outcome.cli->client_options.source, "127.0.0.2");
  EXPECT_FALSE(parse({}).outcome.cli->client_options.source);
  // A valid address is still refused with brackets or a port around it, since the option takes the
  // bare address alone.
  for (const char* bad : {"localhost", "[::1]", "127.0.0.1:5", ""}) {
    SCOPED_TRACE(bad);
    const auto p = parse({"--source", bad});
    EXPECT_EQ(p.outcome.exit.status, 2);
    EXPECT_NE(p.err.find("--source: '" + std::string(bad) + "' is not an IPv4 or IPv6 address"), std::string::npos)
        << p.err;
  }
  struct Case {
    const char* source;
    std::optional<client::Options::Family> family;
    std::string error;
  };
  // Without -4 or -6 the source is not held against a family. The "::1" row with V6 passes
  // although client_cli has an IPv4 target, so this check compares the source with the requested
  // family and not with the target.
  const Case cases[] = {
      {"127.0.0.2", std::nullopt, ""},
      {"::1", client::Options::Family::V6, ""},
      {"127.0.0.2", client::Options::Family::V4, ""},
      {"::1", client::Options::Family::V4, "Error: --source ::1 is an IPv6 address, and -4 asks for IPv4\n"},
      {"127.0.0.2", client::Options::Family::V6,
       "Error: --source 127.0.0.2 is an IPv4 address, and -6 asks for IPv6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Cli cli = client_cli();
    cli.client_options.source = c.source;
    cli.client_options.family = c.family;
    // The source is written straight into the options, past the parser, so that late_checks is
    // tested on its own. The second argument says that no collector is in use, which matters for
    // the tag rules.
    EXPECT_EQ(late_checks(cli, false).error.value_or(""), c.error);
  }
}

// One row for OrderAndLimits, in whole seconds and whole Tracers per second. Neighbouring fields
// share a type, so swapped numbers in a row still compile; the order is interval, rate, timeout,
// then sessions and port. The two optional fields come last with defaults so that rows can leave
// them out.
struct LateCase {
  const char* name;
  bool server;
  std::uint64_t interval, rate, timeout;
  std::uint16_t num_sessions, base_port;
  std::string error;  // empty: accepted
  std::optional<std::uint64_t> probe_timeout = std::nullopt;
  std::optional<std::uint64_t> duration = std::nullopt;
};

TEST(LateChecks, OrderAndLimits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The rows chain together into one order for a client: interval, duration, rate, timeout, probe
  // time-out, sessions, port, the upper limit of the rate, and last the capacity. A server skips
  // the rate, timeout, probe and capacity steps, so zeros and maxima there do no harm. At 10^9 per
  // second the packets are 1 ns apart; anything faster rounds to an interval of zero.
  const LateCase cases[] = {
      {"client defaults", false, 1, 32, 1, 32, 9000, ""},
      {"server ignores rate and timeout", true, 1, 0, 0, 32, 9000, ""},
      {"server ignores rate limits", true, 1, kMax, kMax, 32, 9000, ""},
      {"interval first (server)", true, 0, 0, 0, 0, 0, "Error: --interval must be greater than zero\n"},
      {"interval first (client)", false, 0, 0, 0, 0, 0, "Error: --interval must be greater than zero\n"},
      {"server sessions before port", true, 1, 0, 0, 0, 0, "Error: --num-sessions must be greater than zero\n"},
      {"server port", true, 1, 0, 0, 1, 0, "Error: --base-port must be greater than zero\n"},
      {"rate before timeout", false, 1, 0, 0, 0, 0, "Error: --rate must be greater than zero\n"},
      {"timeout before sessions", false, 1, 1, 0, 0, 0, "Error: --timeout must be greater than zero\n"},
      {"sessions before port", false, 1, 1, 1, 0, 0, "Error: --num-sessions must be greater than zero\n"},
      {"port before rate limit", false, 1, kMax, kMax, 1, 0, "Error: --base-port must be greater than zero\n"},
      {"rate 10^9 passes the rate check, not the capacity", false, 1, 1000000000, 1, 1, 1,
       "Error: ringbuffer capacity too large (timeout=1 \u00d7 rate=1000000000 = 1000000000 "
       "slots, max 2^24)\n"},
      {"rate 10^9+1 fails the rate check first", false, 1, 1000000001, 1, 1, 1,
       "Error: --rate too high (1000000001), would produce zero packet interval\n"},
      {"exactly 2^24 slots", false, 1, 16777216, 1, 1, 1, ""},
      {"2^24 slots the other way round", false, 1, 1, 16777216, 1, 1, ""},
      {"one slot over", false, 1, 16777217, 1, 1, 1,
       "Error: ringbuffer capacity too large (timeout=1 \u00d7 rate=16777217 = 16777217 slots, "
       "max 2^24)\n"},
      {"product beyond 64 bits is not wrapped", false, 1, 1000000000, kMax, 1, 1,
       "Error: ringbuffer capacity too large (timeout=18446744073709551615 \u00d7 "
       "rate=1000000000 = 18446744073709551615000000000 slots, max 2^24)\n"},
      {"2^40 × 2^24 wraps to 0 in 64 bits", false, 1, 16777216, 1099511627776, 1, 1,
       "Error: ringbuffer capacity too large (timeout=1099511627776 \u00d7 rate=16777216 = "
       "18446744073709551616 slots, max 2^24)\n"},
      {"probe time-out 1", false, 1, 1, 1, 1, 1, "", 1},
      {"probe time-out 0", false, 1, 1, 1, 1, 1, "Error: --probe-timeout must be greater than zero\n", 0},
      {"timeout before probe time-out", false, 1, 1, 0, 1, 1, "Error: --timeout must be greater than zero\n", 0},
      {"probe time-out before sessions", false, 1, 1, 1, 0, 1, "Error: --probe-timeout must be greater than zero\n", 0},
      {"the server has no probe", true, 1, 1, 1, 1, 1, "", 0},
      {"duration 1", false, 1, 1, 1, 1, 1, "", std::nullopt, 1},
      {"duration 0 (client)", false, 1, 1, 1, 1, 1, "Error: --duration must be greater than zero\n", std::nullopt, 0},
      {"duration 0 (server)", true, 1, 1, 1, 1, 1, "Error: --duration must be greater than zero\n", std::nullopt, 0},
      {"interval before duration", true, 0, 1, 1, 1, 1, "Error: --interval must be greater than zero\n", std::nullopt,
       0},
      {"duration before rate", false, 1, 0, 1, 1, 1, "Error: --duration must be greater than zero\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli = client_cli();
    cli.server = c.server;
    cli.interval = TimeSpan::from_seconds(c.interval);
    cli.client_options.rate = Rate::per_second(c.rate);
    cli.client_options.timeout = TimeSpan::from_seconds(c.timeout);
    cli.num_sessions = c.num_sessions;
    cli.base_port = c.base_port;
    // Set only when the row gives a value, because an unset probe time-out is accepted while an
    // explicit zero is an error.
    if (c.probe_timeout) cli.client_options.probe_timeout = TimeSpan::from_seconds(*c.probe_timeout);
    if (c.duration) cli.duration = TimeSpan::from_seconds(*c.duration);
    const auto late = late_checks(cli, false);
    EXPECT_EQ(late.error.value_or(""), c.error);
    // No row has a tag, and the tag is the source of the warnings tested here, so none may appear.
    EXPECT_FALSE(late.warning);
  }
}

// Zero in any form keeps the message of the plain 0; a value below the least a run takes is
// refused at the same point with the value and the bound; the server looks at neither rate nor
// timeout. The capacity is the ceiling of the exact product.
TEST(LateChecks, DecimalValuesAndTheirLowerBounds) {
  struct Case {
    const char* name;
    bool server;
    TimeSpan interval;
    Rate rate;
    TimeSpan timeout;
    std::string error;
  };
  const TimeSpan s1 = TimeSpan::from_seconds(1);
  const Rate r32 = Rate::per_second(32);
  // A zero slot fraction matters at the limit: 33'554'432 per second over half a second is exactly
  // 2^24 slots and passes, while 33'554'434 gives 16'777'217 and fails. Rates in braces are
  // thousandths, so Rate{9} is 0.009, just under the least of 0.01, and Rate{1'000'000'000'001} is
  // one thousandth above the upper limit. Refused values are printed in their shortest form, such
  // as 9.999ms.
  const Case cases[] = {
      {"interval 10ms", false, TimeSpan::from_millis(10), r32, s1, ""},
      {"interval 9.999ms", false, TimeSpan{9'999'000}, r32, s1,
       "Error: --interval must be at least 10ms, got 9.999ms\n"},
      {"interval below the least (server)", true, TimeSpan::from_millis(5), r32, s1,
       "Error: --interval must be at least 10ms, got 5ms\n"},
      {"rate 0.01", false, s1, Rate{10}, TimeSpan::from_seconds(100), ""},
      {"rate 0.009", false, s1, Rate{9}, s1, "Error: --rate must be at least 0.01, got 0.009\n"},
      {"rate checked before timeout", false, s1, Rate{9}, TimeSpan{1},
       "Error: --rate must be at least 0.01, got 0.009\n"},
      {"timeout 1ms", false, s1, r32, TimeSpan::from_millis(1), ""},
      {"timeout 999us", false, s1, r32, TimeSpan{999'000}, "Error: --timeout must be at least 1ms, got 999us\n"},
      {"server ignores a small rate and timeout", true, s1, Rate{1}, TimeSpan{1}, ""},
      {"too high a decimal rate", false, s1, Rate{1'000'000'000'001}, s1,
       "Error: --rate too high (1000000000.001), would produce zero packet interval\n"},
      {"2^24 slots from decimals", false, s1, Rate::per_second(33'554'432), TimeSpan::from_millis(500), ""},
      {"the ceiling is what is refused", false, s1, Rate{5'592'405'334}, TimeSpan::from_seconds(3),
       "Error: ringbuffer capacity too large (timeout=3 \u00d7 rate=5592405.334 = 16777217 slots, max 2^24)\n"},
      {"a decimal timeout in the message", false, s1, Rate::per_second(33'554'434), TimeSpan::from_millis(500),
       "Error: ringbuffer capacity too large (timeout=0.5 \u00d7 rate=33554434 = 16777217 slots, max 2^24)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli = client_cli();
    cli.server = c.server;
    cli.interval = c.interval;
    cli.client_options.rate = c.rate;
    cli.client_options.timeout = c.timeout;
    EXPECT_EQ(late_checks(cli, false).error.value_or(""), c.error);
  }
}

// The same bad tag stops the run when a collector is in use and is merely reported when there is
// none. A missing tag is neither, in contrast to an empty one.
TEST(LateChecks, TagIsAnErrorWithCollectorAndAWarningWithout) {
  struct Case {
    std::optional<std::string> tag;
    bool collector;
    std::string error;
    std::string warning;
  };
  const Case cases[] = {
      {std::nullopt, false, "", ""},
      {"lab", true, "", ""},
      {"", false, "", "Warning: --tag may be rejected by collector: tag must not be empty\n"},
      {"", true, "Error: --tag validation failed: tag must not be empty\n", ""},
      {"a b", true,
       "Error: --tag validation failed: tag contains invalid character ' '; only "
       "[a-zA-Z0-9_-] allowed\n",
       ""},
      {std::string(65, 'x'), false, "",
       "Warning: --tag may be rejected by collector: tag exceeds 64 characters (got 65)\n"},
  };
  for (const auto& c : cases) {
    // The placeholder keeps an unset tag apart from an empty one in the test output.
    SCOPED_TRACE(c.tag.value_or("<none>"));
    Cli cli = client_cli();
    cli.tag = c.tag;
    const auto late = late_checks(cli, c.collector);
    // Both texts are compared in each row, so a bad tag must give an error or a warning but not
    // both.
    EXPECT_EQ(late.error.value_or(""), c.error);
    EXPECT_EQ(late.warning.value_or(""), c.warning);
  }

  // The tag rules come after every other late check.
  Cli both = client_cli();
  both.tag = "";
  both.client_options.rate = Rate{};
  const auto late = late_checks(both, true);
  EXPECT_EQ(late.error.value_or(""), "Error: --rate must be greater than zero\n");
}

}  // namespace
}  // namespace echovane::cli
