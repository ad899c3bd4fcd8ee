// The launcher's checks on a parsed command line. Kept apart from the parser so that they
// build quickly and can be tested without CLI11.
#include <fmt/format.h>

#include "client/targets.h"
#include "common/output.h"
#include "common/uint128.h"
#include "common/utf8.h"
#include "main/cli.h"
#include "post_actor/config.h"

namespace echovane::cli {
namespace {

// The client's sequence window holds ⌈timeout × rate⌉ slots; beyond 2^24 it would take gigabytes.
constexpr std::uint64_t kMaxWindowSlots = std::uint64_t{1} << 24;
// Tracers are spaced floor(10^9 / rate) ns apart, which must not be zero.
constexpr std::uint64_t kMaxRate = 1'000'000'000;
// One Tracer every 100 s per session: a slower path is no longer measured but only pinged.
constexpr Rate kMinRate{10};
// An interval is at least one line per tick: below 10 ms that is a flood, not statistics. A
// timeout below 1 ms counts as lost the replies that a busy host's scheduler alone delays.
constexpr TimeSpan kMinInterval = TimeSpan::from_millis(10);
constexpr TimeSpan kMinTimeout = TimeSpan::from_millis(1);
constexpr std::size_t kMaxTagLength = 64;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The whole character that starts at `at`: a tag is reported character by character, and
// half of a multi-byte UTF-8 character would print as garbage. Bytes that are not valid
// UTF-8 are shown as U+FFFD.
std::string_view character_at(std::string_view text, std::size_t at) {
  const Utf8Character ch = next_utf8_character(text.substr(at));
  return ch.valid ? text.substr(at, ch.length) : std::string_view("\uFFFD");
}

// Several TARGETs, or --targets: each TARGET in the forms of a targets file, those without a
// port at --base-port (which may then be given beside targets that name their own), none
// given twice. The file itself is read by the run, which reads it again when it changes.
std::optional<CheckExit> fleet_targets(Cli& cli) {
  std::vector<std::string> texts;
  if (cli.target) texts.push_back(*cli.target);
  texts.insert(texts.end(), cli.more_targets.begin(), cli.more_targets.end());
  std::vector<client::Target>& targets = cli.client_options.targets;
  for (const std::string& text : texts) {
    auto parsed = client::parse_target(text);
    if (!parsed) {
      // A text without a port part keeps the reason a single target has always been refused with.
      if (!client::has_port_part(text)) {
        if (auto reason = validate_target(text)) return CheckExit{1, {}, error_line(*reason)};
      }
      return CheckExit{1, {}, error_line(parsed.error())};
    }
    parsed->port = parsed->port.value_or(cli.base_port);
    for (const client::Target& known : targets) {
      if (client::target_identity(known.address, cli.base_port) == client::target_identity(*parsed, cli.base_port)) {
        return CheckExit{1, {}, error_line(fmt::format("target '{}' is given twice", text))};
      }
    }
    targets.push_back(client::Target{std::move(parsed).value(), std::nullopt, 0});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_tag(std::string_view tag) {
  if (tag.empty()) return std::string("tag must not be empty");
  if (tag.size() > kMaxTagLength) {
    return fmt::format("tag exceeds 64 characters (got {})", tag.size());
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (!is_ascii_alnum(c) && c != '_' && c != '-') {
      return fmt::format("tag contains invalid character '{}'; only [a-zA-Z0-9_-] allowed", character_at(tag, i));
    }
  }
  return std::nullopt;
}

std::optional<CheckExit> early_checks(Cli& cli) {
  if (cli.config && cli.config->empty()) {
    return CheckExit{0, fmt::format("{}\n", post_actor::kExampleConfig), {}};
  }
  if (!cli.key) return CheckExit{1, {}, error_line("--key is required")};
  if (cli.config && !cli.tag) {
    return CheckExit{1, {}, error_line("--tag is required when --config is set")};
  }
  if (!cli.server && (!cli.more_targets.empty() || cli.client_options.targets_file)) return fleet_targets(cli);
  if (!cli.target) {
    if (!cli.server) return CheckExit{1, {}, error_line("target address is required in client mode")};
    cli.target = "0.0.0.0";
  }
  if (auto reason = validate_target(*cli.target)) {
    // A client's target may name the server's base port ("host:9000", "[::1]:9000"); a text
    // without a port part keeps the reason it has always had.
    if (cli.server || !client::has_port_part(*cli.target)) return CheckExit{1, {}, error_line(*reason)};
    auto parsed = client::parse_target(*cli.target);
    if (!parsed) return CheckExit{1, {}, error_line(parsed.error())};
    // Two base ports are one too many, even when they agree: which one was meant is a guess.
    if (cli.base_port_given) {
      return CheckExit{1,
                       {},
                       error_line(fmt::format("target '{}' gives the base port, and so does --base-port: "
                                              "give it once",
                                              *cli.target))};
    }
    cli.base_port = *parsed->port;
    cli.target = std::move(parsed->host);
  }
  return std::nullopt;
}

LateOutcome late_checks(const Cli& cli, bool has_collector) {
  const auto fail = [](std::string_view message) { return LateOutcome{error_line(message), {}}; };
  const client::Options& client = cli.client_options;
  const std::optional<std::uint64_t>& source_rate = cli.server_options.max_rate_per_source;
  // A zero in any form is refused as the plain "0" always was; a non-zero value below the
  // least a run takes is the same kind of fault, refused at the same point.
  const auto too_small = [](std::string_view option, std::string_view least, std::string_view got) {
    return fmt::format("{} must be at least {}, got {}", option, least, got);
  };
  if (cli.interval.ns == 0) return fail("--interval must be greater than zero");
  if (cli.interval < kMinInterval) return fail(too_small("--interval", "10ms", span_text(cli.interval)));
  if (cli.duration && cli.duration->ns == 0) return fail("--duration must be greater than zero");
  if (!cli.server) {
    if (client.rate.milli == 0) return fail("--rate must be greater than zero");
    if (client.rate.milli < kMinRate.milli) return fail(too_small("--rate", "0.01", rate_text(client.rate)));
    if (client.timeout.ns == 0) return fail("--timeout must be greater than zero");
    if (client.timeout < kMinTimeout) return fail(too_small("--timeout", "1ms", span_text(client.timeout)));
    if (client.trace_interval.ns == 0) return fail("--trace-interval must be greater than zero");
    if (client.trace_rate.milli == 0) return fail("--trace-rate must be greater than zero");
    if (client.trace_rate.milli < kMinRate.milli) {
      return fail(too_small("--trace-rate", "0.01", rate_text(client.trace_rate)));
    }
    if (client.probe_timeout && client.probe_timeout->ns == 0) {
      return fail("--probe-timeout must be greater than zero");
    }
    if (client.source && client.family) {
      const bool source_v6 = client.source->find(':') != std::string::npos;
      if (source_v6 != (*client.family == client::Options::Family::V6)) {
        return fail(fmt::format("--source {} is an IPv{} address, and {} asks for IPv{}", *client.source,
                                source_v6 ? 6 : 4, source_v6 ? "-4" : "-6", source_v6 ? 4 : 6));
      }
    }
  }
  if (cli.num_sessions == 0) return fail("--num-sessions must be greater than zero");
  if (source_rate) {
    if (*source_rate == 0) return fail("--max-rate-per-source must be greater than zero");
    if (*source_rate > kMaxRate) {
      return fail(fmt::format("--max-rate-per-source too high ({}), at most {}", *source_rate, kMaxRate));
    }
  }
  if (cli.base_port == 0) return fail("--base-port must be greater than zero");
  if (!cli.server) {
    if (client.rate.milli > Rate::per_second(kMaxRate).milli) {
      return fail(fmt::format("--rate too high ({}), would produce zero packet interval", rate_text(client.rate)));
    }
    const Uint128 slots = window_slots(client.timeout, client.rate);
    if (slots > kMaxWindowSlots) {
      return fail(fmt::format("ringbuffer capacity too large (timeout={} \u00d7 rate={} = {} slots, max 2^24)",
                              seconds_text(client.timeout), rate_text(client.rate), decimal_text(slots)));
    }
  }
  if (cli.tag) {
    if (auto reason = validate_tag(*cli.tag)) {
      if (has_collector) return fail(fmt::format("--tag validation failed: {}", *reason));
      return LateOutcome{{}, fmt::format("Warning: --tag may be rejected by collector: {}\n", *reason)};
    }
  }
  return {};
}

}  // namespace echovane::cli
