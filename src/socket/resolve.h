#pragma once
// The start-up steps both runs share: resolving the target and checking the port range.
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace echovane::socket {

// Which of a name's addresses to take: any (the resolver's first, of either family), or only
// those of one family (-4, -6).
enum class AddressFamily { Any, V4, V6 };

// " IPv4", " IPv6" or "": the family in "resolved to no{} addresses".
std::string_view family_text(AddressFamily family) noexcept;

struct ResolvedTarget {
  asio::ip::address ip;  // the first address the resolver gave (of the family asked for)
  std::size_t count;     // how many it gave (at least 1), of that family
};

// Resolves `target` with port 0 on the caller's executor; the resolver runs getaddrinfo on its
// own thread, so the workers stay free. No "address configured" filter: a loopback-only host
// must still resolve ::1. The error is the finished message, without the "Error: " prefix.
// With a family, the other family's addresses are left out, and a name with none of that family
// is refused as one that "resolved to no IPv4 addresses" (or IPv6).
asio::awaitable<Result<ResolvedTarget, std::string>> resolve_target(const std::string& target,
                                                                    AddressFamily family = AddressFamily::Any);

// Every address `host` resolves to, with `port`, in the resolver's order, resolved the same way
// as resolve_target (so the probe and the sessions see the same first address). The list may
// be empty. With a family, only that family's.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolve_endpoints(
    const std::string& host, std::uint16_t port, AddressFamily family = AddressFamily::Any);

// The last port of `num_sessions` ports from `base_port`, or the "port range overflow"
// message when their sum passes 65535 (so base 65535 with one session is refused).
Result<std::uint16_t, std::string> last_port_of(std::uint16_t base_port, std::uint16_t num_sessions);

}  // namespace echovane::socket
