#include "server/report.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>

#include "common/utf8.h"

namespace echovane::server {
namespace {

void append_counter(std::string& out, std::string_view name, std::uint64_t value) {
  out += ' ';
  out += name;
  out += '=';
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

CounterValues& CounterValues::operator+=(const CounterValues& o) noexcept {
  packets_received += o.packets_received;
  packets_sent += o.packets_sent;
  invalid_key += o.invalid_key;
  decode_error += o.decode_error;
  recv_error += o.recv_error;
  send_error += o.send_error;
  return *this;
}

CounterValues read_counters(const ServerSessionCounters& c) noexcept {
  constexpr auto r = std::memory_order_relaxed;
  return CounterValues{c.packets_received.load(r), c.packets_sent.load(r), c.invalid_key.load(r),
                       c.decode_error.load(r),     c.recv_error.load(r),   c.send_error.load(r)};
}

CounterValues increase(const CounterValues& now, const CounterValues& before) noexcept {
  const auto d = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return CounterValues{d(now.packets_received, before.packets_received),
                       d(now.packets_sent, before.packets_sent),
                       d(now.invalid_key, before.invalid_key),
                       d(now.decode_error, before.decode_error),
                       d(now.recv_error, before.recv_error),
                       d(now.send_error, before.send_error)};
}

std::string snapshot_json(SnapshotEvent event, WallTime now, const std::optional<std::string>& tag,
                          std::uint64_t uptime_ms, const CounterValues& totals) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  const auto key = [&](std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); };
  const auto text = [&](std::string_view v) { w.String(v.data(), static_cast<rapidjson::SizeType>(v.size())); };
  // Members in ascending byte order of their keys.
  w.StartObject();
  key("decode_error");
  w.Uint64(totals.decode_error);
  key("event");
  text(event == SnapshotEvent::Stat ? "stat" : "final");
  key("invalid_key");
  w.Uint64(totals.invalid_key);
  key("packets_received");
  w.Uint64(totals.packets_received);
  key("packets_sent");
  w.Uint64(totals.packets_sent);
  key("recv_error");
  w.Uint64(totals.recv_error);
  key("send_error");
  w.Uint64(totals.send_error);
  if (tag) {
    key("tag");
    text(repair_utf8(*tag));
  }
  key("timestamp");
  text(rfc3339_utc_nanos(now));
  key("uptime_ms");
  w.Uint64(uptime_ms);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string interval_line(WallTime now, const std::optional<std::string>& tag,
                          const CounterValues& inc) {
  std::string out = local_time_millis(now);
  out += ' ';
  if (tag) fmt::format_to(std::back_inserter(out), "[{}] ", *tag);
  fmt::format_to(std::back_inserter(out), "packets_received={} packets_sent={}", inc.packets_received,
                 inc.packets_sent);
  if (inc.invalid_key) append_counter(out, "invalid_key", inc.invalid_key);
  if (inc.decode_error) append_counter(out, "decode_error", inc.decode_error);
  if (inc.recv_error) append_counter(out, "recv_error", inc.recv_error);
  if (inc.send_error) append_counter(out, "send_error", inc.send_error);
  out += '\n';
  return out;
}

std::string final_line(WallTime now, const std::optional<std::string>& tag,
                       const CounterValues& totals) {
  std::string out = local_datetime_millis(now);
  if (tag) {
    fmt::format_to(std::back_inserter(out), " final [{}]:", *tag);
  } else {
    out += " final:";
  }
  append_counter(out, "packets_received", totals.packets_received);
  append_counter(out, "packets_sent", totals.packets_sent);
  append_counter(out, "invalid_key", totals.invalid_key);
  append_counter(out, "decode_error", totals.decode_error);
  append_counter(out, "recv_error", totals.recv_error);
  append_counter(out, "send_error", totals.send_error);
  out += '\n';
  return out;
}

}  // namespace echovane::server
