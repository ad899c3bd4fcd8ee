#include "socket/resolve.h"

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/nothrow.h"

namespace echovane::socket {
namespace {

constexpr std::uint32_t kMaxPort = 65535;

// getaddrinfo takes an IPv6 literal without the brackets of the socket-address form.
std::string host_part(const std::string& target) {
  // "[::1]" becomes "::1"; the size check comes first because front() and back() need a non-empty
  // string.
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    return target.substr(1, target.size() - 2);
  }
  return target;
}

}  // namespace

std::string_view family_text(AddressFamily family) noexcept {
  switch (family) {
    case AddressFamily::V4:
      return " IPv4";
    case AddressFamily::V6:
      return " IPv6";
    case AddressFamily::Any:
      break;
  }
  return "";
}

asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolve_endpoints(
    const std::string& host, std::uint16_t port, AddressFamily family) {
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host_part(host), std::to_string(port),
                                                       asio::ip::udp::resolver::numeric_service, runtime::use_nothrow);
  if (ec) co_return Err{ec};
  std::vector<asio::ip::udp::endpoint> endpoints;
  endpoints.reserve(results.size());
  for (const auto& entry : results) {
    const bool v6 = entry.endpoint().address().is_v6();
    if ((family == AddressFamily::V4 && v6) || (family == AddressFamily::V6 && !v6)) continue;
    endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

asio::awaitable<Result<ResolvedTarget, std::string>> resolve_target(const std::string& target, AddressFamily family) {
  auto resolved = co_await resolve_endpoints(target, 0, family);
  if (!resolved) {
    co_return Err{fmt::format("failed to resolve target '{}': {}", target, resolved.error().message())};
  }
  if (resolved->empty()) {
    co_return Err{fmt::format("target '{}' resolved to no{} addresses", target, family_text(family))};
  }
  co_return ResolvedTarget{resolved->front().address(), resolved->size()};
}

Result<std::uint16_t, std::string> last_port_of(std::uint16_t base_port, std::uint16_t num_sessions) {
  const std::uint32_t end = std::uint32_t{base_port} + num_sessions;
  if (end > kMaxPort) {
    return Err{fmt::format("port range overflow: base_port {} + num_sessions {} exceeds u16::MAX ({})", base_port,
                           num_sessions, kMaxPort)};
  }
  return static_cast<std::uint16_t>(end - 1);
}

}  // namespace echovane::socket
