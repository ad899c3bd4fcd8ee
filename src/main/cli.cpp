// The command-line parser. CLI11 is slow to compile, so it lives in this file alone.
//
// Integers go through our own strict decimal conversion: CLI11's own takes "-1" as
// 2^64 - 1, saturates on overflow and reads "010" as octal and "0x10" as hex, none of which
// anyone scripting this tool means. Spans of time and the rate go through parse_time_span and
// parse_rate, which read decimals exactly and keep those rules for the plain integer forms.
#include "main/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

namespace echovane::cli {
namespace {

// The values an option's message names. The parser takes every value of the type; a zero, or
// a value above `highest`, that it takes is refused by the launcher's later check, so the
// message names the range a run accepts.
struct Shown {
  std::uint64_t lowest = 0;
  std::uint64_t highest = std::numeric_limits<std::uint64_t>::max();
};
constexpr Shown kPositive{1};
// --max-rate-per-source: at most one datagram per nanosecond.
constexpr Shown kRate{1, 1'000'000'000};

[[noreturn]] void refuse_decimal(const std::string& option, const std::string& text, std::uint64_t lowest,
                                 std::uint64_t highest) {
  throw CLI::ValidationError(
      option, "'" + text + "' is not a decimal integer in " + std::to_string(lowest) + "..=" + std::to_string(highest));
}

template <typename T>
T checked_decimal(const std::string& option, const std::string& text, Shown shown) {
  const auto value = parse_decimal_u64(text);
  if (!value || *value > std::numeric_limits<T>::max()) {
    refuse_decimal(option, text, shown.lowest, std::min<std::uint64_t>(shown.highest, std::numeric_limits<T>::max()));
  }
  return static_cast<T>(*value);
}

template <typename T>
struct DecimalOf {
  using type = T;
};
template <typename T>
struct DecimalOf<std::optional<T>> {
  using type = T;
};

// A decimal option bound to a plain field or to an optional one (set only when given).
template <typename Field>
CLI::Option* add_decimal(CLI::App& app, const std::string& names, const std::string& long_name, Field& field,
                         const std::string& value_name, const std::string& help, Shown shown = {}) {
  auto* opt = app.add_option_function<std::string>(
      names,
      [&field, long_name, shown](const std::string& text) {
        field = checked_decimal<typename DecimalOf<Field>::type>(long_name, text, shown);
      },
      help);
  opt->type_name(value_name);
  return opt;
}

// A decimal option whose values outside `shown` are refused as it is parsed, with the message
// that names the range.
template <typename Field>
CLI::Option* add_bounded(CLI::App& app, const std::string& name, Field& field, const std::string& value_name,
                         const std::string& help, Shown shown) {
  auto* opt = app.add_option_function<std::string>(
      name,
      [&field, name, shown](const std::string& text) {
        const auto value = checked_decimal<typename DecimalOf<Field>::type>(name, text, shown);
        if (value < shown.lowest || value > shown.highest) refuse_decimal(name, text, shown.lowest, shown.highest);
        field = value;
      },
      help);
  opt->type_name(value_name);
  return opt;
}

// The forms a span of time may be written in, for the message that refuses another.
std::string span_forms(SpanUnits units) {
  return units == SpanUnits::WithMicros
             ? "give seconds (2, 0.5) or a number with a unit us, ms, s, m or h (500us, 250ms, 1.5s, 2m, 1h)"
             : "give seconds (2, 0.5) or a number with a unit ms, s, m or h (250ms, 1.5s, 2m, 1h)";
}

// A span of time bound to a plain field or to an optional one (set only when given).
// `least` is the shortest span a run accepts, for the message: the parser takes every span,
// including zero and spans below `least`, which the launcher's later checks refuse.
template <typename Field>
CLI::Option* add_span(CLI::App& app, const std::string& names, const std::string& long_name, Field& field,
                      const std::string& value_name, const std::string& help, SpanUnits units,
                      const std::string& least) {
  auto* opt = app.add_option_function<std::string>(
      names,
      [&field, long_name, units, least](const std::string& text) {
        const auto span = parse_time_span(text, units);
        if (!span) {
          throw CLI::ValidationError(long_name, "'" + text + "' is not a time " + least + ": " + span_forms(units));
        }
        field = *span;
      },
      help);
  opt->type_name(value_name);
  return opt;
}

// A text option bound to an optional field, set only when given.
CLI::Option* add_text(CLI::App& app, const std::string& names, std::optional<std::string>& field,
                      const std::string& help) {
  return app.add_option_function<std::string>(
      names, [&field](const std::string& text) { field = text; }, help);
}

// The options every run reads, in the order the help screen lists them.
void add_run_options(CLI::App& app, Cli& cli, std::string& output_text) {
  app.add_flag("-s,--server", cli.server, "Run in server mode")->disable_flag_override();

  app.add_option("-o,--output", output_text, "Output format: \"json\" or \"pretty\"")
      ->type_name("OUTPUT")
      ->check(CLI::IsMember(std::vector<std::string>{"pretty", "json"}))
      ->default_str("pretty");

  add_span(app, "-T,--timeout", "--timeout", cli.client_options.timeout, "TIMEOUT",
           "Ringbuffer timeout: how long a reply may take before its Tracer counts as lost, in "
           "seconds or with a unit us, ms, s, m or h (250ms); capacity = timeout \u00d7 rate "
           "(client mode; the server ignores it)",
           SpanUnits::WithMicros, "of at least 1ms")
      ->default_str("1");
  add_decimal(app, "-k,--key", "--key", cli.key, "KEY", "Validation key for incoming Tracers");
  add_decimal(app, "-p,--base-port", "--base-port", cli.base_port, "BASE_PORT",
              "Server mode: first port in the listening range. Client mode: the server port the "
              "probe asks for the range (with --no-probe, the range's first port)",
              kPositive)
      ->default_str("9000");
  add_decimal(app, "-n,--num-sessions", "--num-sessions", cli.num_sessions, "NUM_SESSIONS",
              "Server mode: number of ports to listen on, one session each. Client mode: number "
              "of sessions, spread round-robin over the server's ports",
              kPositive)
      ->default_str("32");
  add_span(app, "-i,--interval", "--interval", cli.interval, "INTERVAL",
           "Stats aggregation interval, in seconds or with a unit ms, s, m or h (500ms); at least 10ms",
           SpanUnits::Standard, "of at least 10ms")
      ->default_str("1");
  add_text(app, "-t,--tag", cli.tag, "Optional tag included in stats output")->type_name("TAG");
  app.add_option_function<std::string>(
         "-r,--rate",
         [&cli](const std::string& text) {
           const auto rate = parse_rate(text);
           if (!rate) {
             throw CLI::ValidationError("--rate",
                                        "'" + text +
                                            "' is not a rate from 0.01 to 1000000000: give "
                                            "Tracers per second, with at most three decimals (32, 0.5, 2.25)");
           }
           cli.client_options.rate = *rate;
         },
         "Tracers per second per session (client mode)")
      ->type_name("RATE")
      ->default_str("32");
  app.add_flag("--no-probe", cli.client_options.no_probe, "Skip server probing")->disable_flag_override();
}

// What the client measures and reports beyond the counters, and how long a run lasts.
void add_measurement_options(CLI::App& app, Cli& cli) {
  add_span(app, "--probe-timeout", "--probe-timeout", cli.client_options.probe_timeout, "TIME",
           "Give up when no valid probe reply has come within this time, in seconds or with a unit "
           "ms, s, m or h (client mode)",
           SpanUnits::Standard, "greater than zero");
  app.add_flag("--percentiles", cli.client_options.percentiles,
               "Round-trip percentiles, delay variation and jitter in every record (client mode)")
      ->disable_flag_override();
  app.add_flag("--histogram", cli.client_options.histogram,
               "Also the round-trip histogram in JSON records (client mode; implies --percentiles)")
      ->disable_flag_override();
  app.add_option_function<std::string>(
         "--timestamps",
         [&cli](const std::string& text) {
           cli.client_options.timestamps = text == "kernel" ? StampSource::Kernel : StampSource::User;
         },
         "Round-trip time stamps: \"user\" or \"kernel\" (client mode)")
      ->type_name("TIMESTAMPS")
      ->check(CLI::IsMember(std::vector<std::string>{"user", "kernel"}))
      ->default_str("user");
  add_span(app, "--duration", "--duration", cli.duration, "TIME",
           "Measure for this long, in seconds or with a unit ms, s, m or h (90s, 2m, 1h), then stop "
           "as on an interrupt",
           SpanUnits::Standard, "greater than zero");
  app.add_flag("--per-flow", cli.client_options.per_flow,
               "Report every session too and flag a degraded path (client mode)")
      ->disable_flag_override();
  app.add_flag("--trace-paths", cli.client_options.trace_paths,
               "Trace each flow's path with hop probes from its own socket, report it in the flow "
               "records and name the hop that the degraded flows share (client mode; implies --per-flow)")
      ->disable_flag_override();
  add_bounded(app, "--max-hops", cli.client_options.max_hops, "N",
              "With --trace-paths: the longest path traced, in hops (client mode)", Shown{1, 255})
      ->default_str("30");
  app.add_option_function<std::string>(
         "--trace-rate",
         [&cli](const std::string& text) {
           const auto rate = parse_rate(text);
           if (!rate) {
             throw CLI::ValidationError("--trace-rate", "'" + text +
                                                            "' is not a rate from 0.01 to 1000000000: give "
                                                            "hop probes per second (10, 0.5)");
           }
           cli.client_options.trace_rate = *rate;
         },
         "With --trace-paths: hop probes per second for the whole run, on top of at most one a "
         "second to any one hop (client mode)")
      ->type_name("PPS")
      ->default_str("10");
  add_span(app, "--trace-interval", "--trace-interval", cli.client_options.trace_interval, "TIME",
           "With --trace-paths: trace each path again after this long, in seconds or with a unit ms, "
           "s, m or h (client mode; a flow flagged degraded is traced again at once)",
           SpanUnits::Standard, "greater than zero")
      ->default_str("300");
  app.add_flag("--extended", cli.client_options.extended,
               "Send extended Tracers, whose replies carry the server's report: loss by direction, the "
               "server's turnaround and the network's share of the round trip, and with --per-flow each "
               "flow's hop count towards the server (client mode; a server that answers plain Tracers "
               "only gets plain ones)")
      ->disable_flag_override();
  app.add_flag("--one-way", cli.client_options.one_way,
               "Also the mean one-way delays each way, from this host's and the server's real-time "
               "clocks, only as good as the two clocks agree (client mode; implies --extended)")
      ->disable_flag_override();
  add_bounded(app, "--size", cli.client_options.size, "BYTES",
              "Send session Tracers of this many bytes, 64 to 1472 (1452 over IPv6), zeros after the "
              "extended Tracer's 64 (client mode; implies --extended; a server that pads its replies "
              "answers at the same length)",
              Shown{64, 1472});
  add_bounded(app, "--dscp", cli.client_options.dscp, "N",
              "Mark the session Tracers and the probe with this DSCP, 0 to 63 (client mode; with "
              "--extended the records count the requests that reached the server with another)",
              Shown{0, 63});
  app.add_flag("--ecn", cli.client_options.ecn,
               "Mark the session Tracers and the probe ECN-capable, ECT(0) (client mode; with "
               "--extended the records count the requests that reached the server marked CE)")
      ->disable_flag_override();
  app.add_flag("--drain", cli.client_options.drain,
               "On a stop, stop sending and wait up to --timeout for the replies still due, then "
               "count the rest as lost before the final record; a second stop signal ends the wait "
               "(client mode; --duration implies it)")
      ->disable_flag_override();
  app.add_flag("--summary", cli.client_options.summary,
               "After the final record, a closing summary for a person on standard error (client mode)")
      ->disable_flag_override();
  app.add_flag("--per-port", cli.server_options.per_port, "Report every port that received anything too (server mode)")
      ->disable_flag_override();
}

// The collector, the sockets, the server's limits, the metrics endpoint and the target.
void add_endpoint_options(CLI::App& app, Cli& cli) {
  // Zero or one value: `--config`, `--config ''` and `--config=` all give the empty text,
  // which asks for the example configuration.
  add_text(app, "--config", cli.config, "Path to HTTP POST config file (no arg = print example and exit)")
      ->type_name("CONFIG")
      ->expected(0, 1);
  add_decimal(app, "--recv-buffer", "--recv-buffer", cli.recv_buffer, "RECV_BUFFER",
              "UDP receive buffer size in bytes (uses OS default if not specified)");
  add_decimal(app, "--send-buffer", "--send-buffer", cli.send_buffer, "SEND_BUFFER",
              "UDP send buffer size in bytes (uses OS default if not specified)");
  app.add_flag("--busy-poll", cli.server_options.busy_poll,
               "Poll the sockets without sleeping, for the lowest added latency; keeps one "
               "processor busy per worker thread with a port (server mode)")
      ->disable_flag_override();
  add_decimal(app, "--workers", "--workers", cli.server_options.workers, "N",
              "Worker threads the sessions are spread over, 1 to the processors the process may "
              "run on; without it a quarter of them, rounded up, and no more than --num-sessions "
              "(server mode)",
              kPositive);
  // One range per occurrence, so that a range cannot swallow the target that follows it.
  app.add_option_function<std::vector<std::string>>(
         "--allow",
         [&cli](const std::vector<std::string>& texts) {
           for (const auto& text : texts) {
             auto range = server::parse_allow_range(text);
             if (!range) throw CLI::ValidationError("--allow", range.error());
             cli.server_options.allow.push_back(*range);
           }
         },
         "Answer only sources in this range, IPv4 or IPv6; repeatable (server mode)")
      ->type_name("CIDR")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_decimal(app, "--max-rate-per-source", "--max-rate-per-source", cli.server_options.max_rate_per_source, "PPS",
              "Answer at most PPS datagrams per second per source address or IPv6 /64 "
              "(server mode)",
              kRate);
  app.add_option_function<std::string>(
         "--metrics",
         [&cli](const std::string& text) {
           cli.metrics = metrics::parse_listen_address(text);
           if (!cli.metrics) throw CLI::ValidationError("--metrics", "'" + text + "' is not IPv4:PORT or [IPv6]:PORT");
         },
         "Serve Prometheus metrics on http://ADDR:PORT/metrics (IPv4:PORT or [IPv6]:PORT)")
      ->type_name("ADDR:PORT");
  // Either family, but not both: the second of the two flags is the mistake.
  const auto family_flag = [&cli](client::Options::Family family, const char* name) {
    return [&cli, family, name] {
      if (cli.client_options.family && *cli.client_options.family != family) {
        throw CLI::ValidationError(name, "-4 and -6 exclude each other");
      }
      cli.client_options.family = family;
    };
  };
  app.add_flag_callback("-4", family_flag(client::Options::Family::V4, "-4"),
                        "Use the target's IPv4 addresses only (client mode)");
  app.add_flag_callback("-6", family_flag(client::Options::Family::V6, "-6"),
                        "Use the target's IPv6 addresses only (client mode)");
  app.add_option_function<std::string>(
         "--source",
         [&cli](const std::string& text) {
           if (!client::is_ip_address(text)) {
             throw CLI::ValidationError("--source", "'" + text + "' is not an IPv4 or IPv6 address");
           }
           cli.client_options.source = text;
         },
         "Send from this local address: the sessions and the probe bind to it, and the target is "
         "resolved in its family (client mode)")
      ->type_name("ADDR");
  app.add_option_function<std::string>(
         "--targets", [&cli](const std::string& text) { cli.client_options.targets_file = text; },
         "Measure every target of this file, one a line (HOST, HOST:BASE_PORT or [IPv6]:BASE_PORT, "
         "optionally followed by a name; \"#\" starts a comment), and read it again when it changes "
         "(client mode)")
      ->type_name("FILE");
  app.add_option_function<std::vector<std::string>>(
         "TARGET",
         [&cli](const std::vector<std::string>& texts) {
           if (texts.empty()) return;
           cli.target = texts.front();
           cli.more_targets.assign(texts.begin() + 1, texts.end());
         },
         "Target address (server bind address or client destination); a client's may name the "
         "base port: HOST:BASE_PORT, [IPv6]:BASE_PORT, and a client may be given several")
      ->type_name("")
      ->expected(0, -1);
}

// CLI11 reports every argument it could not place, last first: for "-Q 46 127.0.0.2" the
// unknown -Q is skipped, 46 becomes the target and "127.0.0.2 -Q" is reported. An unknown option
// is the mistake there, so it is named alone (in the order given); the rest is reported only
// when no option is unknown. Arguments after "--" are never options.
int extras_exit(CLI::App& app, const CLI::ExtrasError& e, std::ostream& out, std::ostream& err) {
  std::vector<std::string> unknown;
  for (const std::string& arg : app.remaining()) {
    if (arg == "--") break;
    if (arg.size() > 1 && arg.front() == '-') unknown.push_back(arg);
  }
  if (unknown.empty()) return app.exit(e, out, err) == 0 ? 0 : 2;
  // The error joins its list from the end.
  std::reverse(unknown.begin(), unknown.end());
  return app.exit(CLI::ExtrasError(unknown), out, err) == 0 ? 0 : 2;
}

// CLI11 reads a value of a list option written "[a,b]" as the list a, b, so a TARGET "[::1]"
// (brackets without a port, which is refused) would arrive as "::1" and be measured. The
// bracketed text is put back, to be refused as it always was.
void restore_bracketed(Cli& cli, std::span<const char* const> args) {
  std::vector<std::string> bracketed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') bracketed.emplace_back(a);
  }
  const auto restore = [&](std::string& target) {
    for (const std::string& b : bracketed) {
      if (b.substr(1, b.size() - 2) == target) {
        target = b;
        return;
      }
    }
  };
  if (cli.target) restore(*cli.target);
  for (std::string& t : cli.more_targets) restore(t);
}

}  // namespace

ParseOutcome parse_command_line(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  Cli cli;
  CLI::App app("Server or client launcher", "echovane");
  app.set_version_flag("-V,--version", std::string("echovane ") + ECHOVANE_VERSION,
                       "Display program version information and exit");

  std::string output_text = "pretty";
  add_run_options(app, cli, output_text);
  add_measurement_options(app, cli);
  add_endpoint_options(app, cli);

  try {
    // CLI11 wants argv with the program name first and reads it only for the usage line.
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ExtrasError& e) {
    return ParseOutcome{std::nullopt, ParseExit{extras_exit(app, e, out, err)}};
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes are 100 and up; help and version are 0, everything else is a usage error.
    return ParseOutcome{std::nullopt, ParseExit{app.exit(e, out, err) == 0 ? 0 : 2}};
  }
  restore_bracketed(cli, args);
  // A client may be given several targets; a server binds one address, and a second one is the
  // usage error it has always been, with the parser's own words and status.
  if (cli.server && !cli.more_targets.empty()) {
    return ParseOutcome{std::nullopt, ParseExit{app.exit(CLI::ExtrasError(cli.more_targets), out, err) == 0 ? 0 : 2}};
  }
  cli.output = output_text == "json" ? OutputFormat::Json : OutputFormat::Pretty;
  cli.base_port_given = app.count("--base-port") > 0;
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  std::string usage = formatter ? formatter->make_usage(&app, app.get_name()) : std::string();
  // The formatter's usage line starts the help screen, after a blank line.
  while (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
  return ParseOutcome{std::move(cli), {}, std::move(usage)};
}

}  // namespace echovane::cli
