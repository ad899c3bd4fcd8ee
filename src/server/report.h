#pragma once
// The server's statistics as values: reading a session's counters, interval arithmetic, and
// the snapshot record and text lines built from them. No I/O here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_text.h"
#include "server/counters.h"

namespace echovane::server {

// One reading of the six counters (of a session, or summed over sessions).
struct CounterValues {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;

  CounterValues& operator+=(const CounterValues& o) noexcept;
  friend bool operator==(const CounterValues&, const CounterValues&) = default;
};

// Six relaxed loads, one after another.
CounterValues read_counters(const ServerSessionCounters& c) noexcept;

// `now` − `before` per counter, 0 where the reading went down.
CounterValues increase(const CounterValues& now, const CounterValues& before) noexcept;

enum class SnapshotEvent { Stat, Final };

// The snapshot record as one compact JSON object, keys in ascending byte order:
// decode_error, event, invalid_key, packets_received, packets_sent, recv_error, send_error,
// tag (only when set), timestamp, uptime_ms. No line end.
std::string snapshot_json(SnapshotEvent event, WallTime now, const std::optional<std::string>& tag,
                          std::uint64_t uptime_ms, const CounterValues& totals);

// "12:00:01.250 [lab] packets_received=3 packets_sent=2 invalid_key=1\n": the increases of
// one interval; the four rejection counts appear only when not 0.
std::string interval_line(WallTime now, const std::optional<std::string>& tag,
                          const CounterValues& increases);

// "2026-12-19 12:00:01.250 final [lab]: packets_received=5 ... send_error=0\n": all six totals.
std::string final_line(WallTime now, const std::optional<std::string>& tag,
                       const CounterValues& totals);

}  // namespace echovane::server
