#pragma once
// The command line: the options record, its parser and the checks that decide whether a run
// may start. The checks are pure functions that return the finished text to print, so every
// message and the order in which they apply can be tested without a process.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.h"
#include "client/targets.h"
#include "common/decimal.h"
#include "common/output_format.h"
#include "common/time_value.h"
#include "metrics/address.h"
#include "server/options.h"

namespace echovane::cli {

// Every setting of a run. Defaults are those of the parser. What only one mode takes is in
// that mode's own options record, which the run gets whole.
struct Cli {
  bool server = false;                            // server mode; otherwise client mode
  OutputFormat output = OutputFormat::Pretty;     // statistics and log line format
  std::optional<std::uint64_t> key;               // Tracer validation key; required in both modes
  std::uint16_t base_port = 9000;                 // first port of the range
  bool base_port_given = false;                   // --base-port was on the command line
  std::uint16_t num_sessions = 32;                // number of ports, one session each
  TimeSpan interval = TimeSpan::from_seconds(1);  // statistics interval, at least 10 ms
  std::optional<std::string> tag;                 // label in every statistics record
  std::optional<TimeSpan> duration;               // from the statistics' start to the stop
  std::optional<std::string> config;              // collector config path; empty = print the example
  std::optional<std::uint64_t> recv_buffer;       // SO_RCVBUF for every socket, bytes
  std::optional<std::uint64_t> send_buffer;       // SO_SNDBUF for every socket, bytes
  std::optional<metrics::ListenAddress> metrics;  // where to serve /metrics; none = no endpoint
  std::optional<std::string> target;              // server: bind address; client: destination
  std::vector<std::string> more_targets;          // client: the TARGETs after the first
  client::Options client_options;                 // rate, window, probe, what is measured
  server::Options server_options;                 // busy polling, admission, port records
};

// A parse that ends the process: help or version (status 0) or a usage error (status 2).
// The parser has already written its text.
struct ParseExit {
  int status = 0;
};

// The result of parsing: the options, or the exit status after help, version or usage error.
struct ParseOutcome {
  std::optional<Cli> cli;  // set when a run may go on
  ParseExit exit;          // meaningful only when `cli` is empty
  // "Usage: echovane [OPTIONS] [TARGET]\n", for a check that refuses a command line with no
  // arguments at all: whoever typed the bare name wants to know how to go on.
  std::string usage;
};

// The hint every usage error ends with.
inline constexpr std::string_view kHelpHint = "Run with --help for more information.\n";

// Parses `args` (args[0] is the program name). Help and version go to `out`, usage errors
// to `err`.
ParseOutcome parse_command_line(std::span<const char* const> args, std::ostream& out, std::ostream& err);

// The strict decimal of every integer option (common/decimal.h) and the check of a target
// text (client/targets.h), under the names the command line has always used.
using client::validate_target;
using echovane::parse_decimal_u64;

// Nothing for a tag of 1 to 64 characters from [a-zA-Z0-9_-], else the first reason.
std::optional<std::string> validate_tag(std::string_view tag);

// What a check asks the launcher to do when the run must not start.
struct CheckExit {
  int status = 1;
  std::string out;  // text for standard output (the example configuration)
  std::string err;  // text for standard error (one "Error: " line)
};

// The checks that run before logging exists. Fills in the server's default target.
std::optional<CheckExit> early_checks(Cli& cli);

// The checks that run after the collector configuration has been loaded.
struct LateOutcome {
  std::optional<std::string> error;    // "Error: ...\n": the run must not start (status 1)
  std::optional<std::string> warning;  // "Warning: ...\n": print it and go on
};
LateOutcome late_checks(const Cli& cli, bool has_collector);

}  // namespace echovane::cli
