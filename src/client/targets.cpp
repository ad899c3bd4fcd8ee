/*
 * Turns target text into checked TargetAddress and Target values. load_target_list reads a whole
 * file and hands it to parse_target_list, which splits each line into fields, gives the first to
 * parse_target and the second to validate_target_name, then compares the result with the targets
 * already accepted. parse_target tries the bracketed form, a bare IPv6 address, a host with a port
 * and a host alone, in that order, and the order decides what a colon means. Errors come back as
 * text and gain the line number and path on the way up.
 */
#include "client/targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/decimal.h"
#include "common/os_error.h"

namespace echovane::client {
namespace {

constexpr std::size_t kMaxHostnameLength = 253;  // RFC 1035 2.3.4, as text without the root dot
constexpr std::size_t kMaxLabelLength = 63;
// validate_target_name spells this number out in its message, so the two must change together.
constexpr std::size_t kMaxNameLength = 64;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `bytes` is written only on success; after a refusal the caller's array is unchanged.
bool is_v6_address(std::string_view text, std::array<unsigned char, 16>* bytes = nullptr) {
  // inet_pton takes a C string; an embedded NUL would otherwise cut the text short.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  std::array<unsigned char, 16> buf{};
  const bool ok = inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
  if (ok && bytes) *bytes = buf;
  return ok;
}

std::optional<std::uint16_t> parse_base_port(std::string_view text) {
  const auto value = parse_decimal_u64(text);
  // The range is checked before the narrowing cast, which would turn 65536 into 0 and 65537 into
  // port 1.
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Changes A to Z only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

// With base port 9000, "0::1" gives "::1|9000", and both "Lab" and "lab:9000" give "lab|9000". No
// valid host contains "|", so host and port cannot run together.
std::string target_identity(const TargetAddress& target, std::uint16_t base_port) {
  std::string host = target.host;
  std::array<unsigned char, 16> bytes{};
  if (target.v6 && is_v6_address(host, &bytes)) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) host = text;
  } else {
    host = lower(host);
  }
  return fmt::format("{}|{}", host, target.port.value_or(base_port));
}

bool is_ip_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four.
  unsigned char buf[16];
  // Both accept exactly the standard text forms: dotted decimal without leading zeros, and
  // eight hexadecimal groups with "::" compression and a dotted tail. No brackets, zones or ports.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> validate_target(std::string_view target) {
  if (is_ip_address(target)) return std::nullopt;
  const auto refuse = [&](std::string_view why) {
    return fmt::format("target '{}' is not a valid IP address or hostname ({})", target, why);
  };
  if (target.size() > kMaxHostnameLength) return refuse("too long");
  std::size_t start = 0;
  while (true) {
    // Takes one label per pass. For "a..b" the second pass starts at the second dot and finds an
    // empty label; a trailing dot or an empty text ends in an empty label too, so all three are
    // refused.
    const std::size_t dot = target.find('.', start);
    const std::string_view label =
        target.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty case must be refused first, since front() and back() below are undefined on an
    // empty view.
    if (label.empty() || label.size() > kMaxLabelLength) return refuse("invalid label");
    if (label.front() == '-' || label.back() == '-') {
      return refuse("label cannot start/end with hyphen");
    }
    for (const char c : label) {
      if (!is_ascii_alnum(c) && c != '-') return refuse("invalid characters");
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

bool has_port_part(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '[') return text.find("]:") != std::string_view::npos;
  // Exactly one colon marks a port. "::1" has several and is no port form, while "host:" has one,
  // so parse_target refuses its empty port rather than its host.
  return std::count(text.begin(), text.end(), ':') == 1;
}

Result<TargetAddress, std::string> parse_target(std::string_view text) {
  const auto refuse = [text](std::string_view why) { return Err{fmt::format("target '{}': {}", text, why)}; };
  const auto bad_port = [&](std::string_view port) {
    return refuse(fmt::format("base port '{}' is not a decimal integer in 1..=65535", port));
  };
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return refuse("no closing ']'");
    // For "[::1]:9000" `close` is 4, so `inside` is the three characters "::1" and `rest` is
    // ":9000".
    const std::string_view inside = text.substr(1, close - 1);
    if (!is_v6_address(inside)) return refuse(fmt::format("'{}' in brackets is not an IPv6 address", inside));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty())
      return refuse(fmt::format("brackets without a base port: write [{}]:BASE_PORT or {}", inside, inside));
    if (rest.front() != ':') return refuse(fmt::format("unexpected '{}' after ']'", rest));
    const auto port = parse_base_port(rest.substr(1));
    if (!port) return bad_port(rest.substr(1));
    return TargetAddress{std::string(inside), *port, true};
  }
  // A bare IPv6 address is the address alone: its last group is never read as a port.
  if (is_v6_address(text)) return TargetAddress{std::string(text), std::nullopt, true};
  // Text with several colons that is no IPv6 address falls through to validate_target, which
  // refuses the colon as part of a label.
  if (has_port_part(text)) {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    // The host is checked before the port, so "a..b:0" is reported for its label.
    if (auto reason = validate_target(host)) return Err{std::move(*reason)};
    const auto port = parse_base_port(text.substr(colon + 1));
    if (!port) return bad_port(text.substr(colon + 1));
    return TargetAddress{std::string(host), *port, false};
  }
  if (auto reason = validate_target(text)) return Err{std::move(*reason)};
  return TargetAddress{std::string(text), std::nullopt, false};
}

std::string target_text(const TargetAddress& target, std::uint16_t base_port) {
  const std::uint16_t port = target.port.value_or(base_port);
  // The brackets keep the last group apart from the port. The host is shown as written, not in the
  // canonical form target_identity uses.
  if (target.v6) return fmt::format("[{}]:{}", target.host, port);
  return fmt::format("{}:{}", target.host, port);
}

std::optional<std::string> validate_target_name(std::string_view name) {
  if (name.size() > kMaxNameLength) {
    return fmt::format("name '{}' exceeds 64 characters (got {})", name, name.size());
  }
  for (const char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-' && c != '.') {
      return fmt::format("name '{}' contains invalid characters; only [a-zA-Z0-9_.-] allowed", name);
    }
  }
  return std::nullopt;
}

Result<std::vector<Target>, TargetListError> parse_target_list(std::string_view text, std::uint16_t base_port) {
  std::vector<Target> targets;
  std::vector<std::string> identities;  // of `targets`, in the same order
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before any line is skipped, so comments and blank lines keep the numbers in step
    // with the file.
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without "\n" needs its own case: npos + 1 wraps to 0, nothing would be removed
    // and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The fields: the target, then the name if there is one.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && is_blank(line[at])) ++at;
      const std::size_t from = at;
      while (at < line.size() && !is_blank(line[at])) ++at;
      // Trailing blanks leave `at` equal to `from`. No empty field is stored, so front() on the
      // first field below is defined.
      if (at > from) fields.push_back(line.substr(from, at - from));
    }
    // "#" opens a comment only at the first field. In "host #x" the "#x" is taken as a name and
    // refused for its characters.
    if (fields.empty() || fields.front().front() == '#') continue;
    const auto refuse = [&](std::string reason) { return Err{TargetListError{line_number, std::move(reason)}}; };
    if (fields.size() > 2) return refuse(fmt::format("unexpected '{}' after the name", fields[2]));
    auto address = parse_target(fields[0]);
    if (!address) return refuse(std::move(address).error());
    Target target{std::move(*address), std::nullopt, line_number};
    if (fields.size() == 2) {
      if (auto reason = validate_target_name(fields[1])) return refuse(std::move(*reason));
      target.name = std::string(fields[1]);
    }
    std::string id = target_identity(target.address, base_port);
    // Compares with every earlier target, so the work grows with the square of the list's length.
    // The message names the earlier line.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (identities[i] == id) return refuse(fmt::format("duplicate of line {}", targets[i].line));
      // Names clash regardless of case, "Lab" with "lab", but are stored as written.
      if (target.name && targets[i].name && lower(*targets[i].name) == lower(*target.name)) {
        return refuse(fmt::format("name '{}' is already used on line {}", *target.name, targets[i].line));
      }
    }
    // Both vectors grow together, and only after every check, so index i means the same target in
    // each.
    identities.push_back(std::move(id));
    targets.push_back(std::move(target));
  }
  return targets;
}

Result<std::vector<Target>, std::string> load_target_list(const std::string& path, std::uint16_t base_port) {
  // open and read, not a stream: the system's reason ("No such file or directory", "Is a
  // directory") is what the message shows.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{fmt::format("{}: {}", path, os_error_text(errno))};
  std::string content;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // An interrupted read delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // A directory opens for reading without error on Linux; it is this read that fails for it.
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Err{fmt::format("{}: {}", path, os_error_text(err))};
    }
    // Only 0 means the end of the file; a read shorter than the chunk just goes round again.
    if (n == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = parse_target_list(content, base_port);
  if (!parsed) return Err{fmt::format("{}:{}: {}", path, parsed.error().line, parsed.error().reason)};
  if (parsed->empty()) return Err{fmt::format("{}: names no target", path)};
  return std::move(parsed).value();
}

}  // namespace echovane::client
