#include "metrics/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>

namespace echovane::metrics {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  // A leading zero is refused here as in every other number of the command line.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool is_ip(int family, const std::string& text) {
  in6_addr buffer{};
  return ::inet_pton(family, text.c_str(), &buffer) == 1;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon, because IPv6 text has its own: "[::1]:9464" splits into "[::1]" and "9464".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Without brackets the host is checked as IPv4, so "::1:9464" is refused.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  ListenAddress address{std::string(host), bracketed, *port};
  // inet_pton reads only the strict forms: four decimal parts for IPv4, no zone for IPv6.
  if (!is_ip(bracketed ? AF_INET6 : AF_INET, address.ip)) return std::nullopt;
  return address;
}

std::string to_string(const ListenAddress& address) {
  return address.v6 ? fmt::format("[{}]:{}", address.ip, address.port) : fmt::format("{}:{}", address.ip, address.port);
}

}  // namespace echovane::metrics
