#pragma once
// The forms a client target is written in, on the command line and in a targets file, and the
// parser of such a file. Pure text work: nothing is resolved here, so every rule and message
// can be tested without a network.
//
// A target is one of
//   HOST            a host name, an IPv4 address, or a bare IPv6 address ("::1"): the base
//                   port is the run's (--base-port);
//   HOST:BASE_PORT  a host name or an IPv4 address with the server's base port;
//   [V6]:BASE_PORT  an IPv6 address with the base port. A bare IPv6 address never carries a
//                   port ("::1:9000" is the address ::1:9000), so brackets are the only way to
//                   give one; brackets without a port are refused.
// A base port is a strict decimal (no sign other than "+", no leading zero) from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace echovane::client {

// Nothing when `target` is an IPv4 or IPv6 address or a valid host name, else the reason,
// for example "target 'a..b' is not a valid IP address or hostname (invalid label)".
std::optional<std::string> validate_target(std::string_view target);

// True when `text` is an IPv4 address in dotted decimal or an IPv6 address in its standard
// text form, without brackets, zone or port.
bool is_ip_address(std::string_view text);

// One target as written, split into its host and its base port.
struct TargetAddress {
  std::string host;                   // without brackets: a name, an IPv4 or an IPv6 address
  std::optional<std::uint16_t> port;  // the base port, when the target names one
  bool v6 = false;                    // `host` is an IPv6 address
  friend bool operator==(const TargetAddress&, const TargetAddress&) = default;
};

// Reads one target form (without a name). The error is the reason, e.g. "base port '0' is
// not a decimal integer in 1..=65535" or validate_target's reason for the host.
Result<TargetAddress, std::string> parse_target(std::string_view text);

// True when `text` is written with a port part ("host:9000", "[::1]:9000", "host:"), so that
// a refusal is about the port form rather than about the text as a host.
bool has_port_part(std::string_view text) noexcept;

// "host:port", "[v6]:port": how records and log lines name a target, with `base_port` when
// the target does not give its own.
std::string target_text(const TargetAddress& target, std::uint16_t base_port);

// What makes two targets the same: an address in its one canonical form ("0::1" is "::1"), a
// name in lower case (names are case-insensitive), and the base port they are measured at.
std::string target_identity(const TargetAddress& target, std::uint16_t base_port);

// One line of a targets file.
struct Target {
  TargetAddress address;
  std::optional<std::string> name;  // what the target's records carry as "target_name"
  std::size_t line = 0;             // where it is written, from 1
  friend bool operator==(const Target&, const Target&) = default;
};

// The first bad line of a targets file: its number (from 1) and what is wrong with it.
struct TargetListError {
  std::size_t line = 0;
  std::string reason;
  friend bool operator==(const TargetListError&, const TargetListError&) = default;
};

// Nothing for a target name of 1 to 64 characters from [a-zA-Z0-9_.-], else the reason.
std::optional<std::string> validate_target_name(std::string_view name);

// Parses the text of a targets file: one target a line, optionally followed by blanks and a
// name; blank lines and lines whose first non-blank character is "#" are ignored; a line ends
// with "\n" or "\r\n". A target that repeats an earlier one (the same address or the same name
// in any case, at the same base port, `base_port` standing for the ports not written) or a
// name used before is refused like a bad line. The list may be empty.
Result<std::vector<Target>, TargetListError> parse_target_list(std::string_view text, std::uint16_t base_port);

// Reads and parses the targets file at `path`. The error is the finished message without the
// "Error: " prefix: "{path}:{line}: {reason}" for a bad line, "{path}: {system reason}" when it
// cannot be read, and "{path}: names no target" for a file of only comments and blank lines.
Result<std::vector<Target>, std::string> load_target_list(const std::string& path, std::uint16_t base_port);

}  // namespace echovane::client
