#pragma once
// The probe exchange: before the sessions start, ask the server (at its base port) which port
// range it serves, re-sending the request every second until a valid reply arrives (or a time
// limit, --probe-timeout or --duration, passes).
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/time_value.h"
#include "socket/resolve.h"

namespace echovane::client {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  // The server answered the extended request (ProbeSettings::extended) with an extended reply;
  // false for a plain server's 32 bytes.
  bool extended = false;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Checks one received datagram against the request's key and payload. The error is the
// ERROR line to log: "Probe decode error: {}", "Invalid key in probe response", "Invalid
// payload in probe response", or "Invalid port range in probe response: {} to {}" for a reply
// whose last port is below its first (no range to draw from) or whose range holds port 0
// (no datagram can be sent there).
Result<PortRange, std::string> check_probe_reply(std::span<const std::uint8_t> datagram, std::uint64_t key,
                                                 std::uint64_t payload);

// Why a probe ended without a range.
enum class ProbeFailure {
  Connection,      // bind, resolution or connect failed; "Probe connection error: {}" is already logged
  NoReply,         // no valid reply within --probe-timeout; the text is for the "Error: " line
  DurationPassed,  // no valid reply within --duration; the text is for an ERROR log line
  Stopped,         // ended by its ProbeStop (the run stops, or no longer measures the target)
};
struct ProbeError {
  ProbeFailure kind = ProbeFailure::Connection;
  std::string text;
};

// What bounds the probe, counted from its first request: --probe-timeout, or --duration,
// which bounds a whole run and so also one that never gets to measure.
struct ProbeLimit {
  enum class Kind { ProbeTimeout, Duration };
  Kind kind = Kind::ProbeTimeout;
  TimeSpan span;  // as given on the command line
  friend bool operator==(const ProbeLimit&, const ProbeLimit&) = default;
};

// The limit that passes first; on a tie --probe-timeout, the probe's own. None without either.
std::optional<ProbeLimit> probe_limit(std::optional<TimeSpan> probe_timeout, std::optional<TimeSpan> duration) noexcept;

// Ends a probe early from outside: the run that started it, on the probe's own executor.
class ProbeStop {
 public:
  void stop() {
    stopped_ = true;
    if (on_stop_) on_stop_();
  }
  bool stopped() const noexcept { return stopped_; }
  // The probe's part: what stop() does while it runs (nothing once it has ended).
  void bind(std::function<void()> on_stop) { on_stop_ = std::move(on_stop); }

 private:
  bool stopped_ = false;
  std::function<void()> on_stop_;
};

struct ProbeSettings {
  std::string host;  // the target as given: an IP address or a host name
  std::uint16_t port = 0;
  std::uint64_t key = 0;
  // Give up when no valid reply has come this long after the first request; none = never.
  std::optional<ProbeLimit> limit;
  socket::AddressFamily family = socket::AddressFamily::Any;  // -4 / -6: the sessions' family
  bool extended = false;                    // --extended: the request is an extended Tracer, sent with TTL 64
  std::optional<int> traffic_class;         // --dscp / --ecn: the TOS byte of the request
  std::optional<asio::ip::address> source;  // --source: the local address to send from
  // In a run of many targets: the target's text ("host:port"), which every log line of the
  // probe carries as its "target" field; empty in a run of one.
  std::string log_target;
  std::shared_ptr<ProbeStop> stop;  // none: the probe ends by a reply or its limit only
  // The context the probe's socket is registered with; none: the probing task's own. The
  // probe itself runs, and its replies are read, on the probing task's context either way.
  asio::io_context* socket_context = nullptr;
};

// Requests sent without a valid reply before the probe says what may be wrong.
inline constexpr std::uint64_t kProbeHintAfterRequests = 5;

// The `target_addr` log field: "host:port", with an IPv6 address in brackets.
std::string probe_target_addr(const std::string& host, std::uint16_t port);

// Probes the server over a socket of the family of the first address `host` resolves to (the
// family the sessions use), trying that family's addresses in turn until one connects, and
// returns the server's range. Without a time limit probing goes on until a valid reply arrives.
asio::awaitable<Result<PortRange, ProbeError>> probe_server(ProbeSettings settings);

}  // namespace echovane::client
