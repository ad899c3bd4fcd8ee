// The collector configuration parser on arbitrary bytes. Beyond not crashing: every refusal
// carries a position inside the document, and every accepted record is plain data that
// survives being written back out, in object form and in array form, unchanged.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "post_actor/config.h"

using echovane::post_actor::parse_post_config;
using echovane::post_actor::PostConfig;

namespace {

void put(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void write_headers(rapidjson::Writer<rapidjson::StringBuffer>& w, const PostConfig& c) {
  w.StartObject();
  for (const auto& [name, value] : c.headers) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    put(w, value);
  }
  w.EndObject();
}

std::string as_object(const PostConfig& c) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("max_sleep_ms");  // out of record order on purpose: order must not matter
  w.Uint64(c.max_sleep_ms);
  w.Key("url");
  put(w, c.url);
  if (c.auth_secret) {
    w.Key("auth_secret");
    put(w, *c.auth_secret);
  }
  w.Key("headers");
  write_headers(w, c);
  w.Key("timeout_secs");
  w.Uint64(c.timeout_secs);
  w.Key("max_queue_size");
  w.Uint64(c.max_queue_size);
  w.Key("initial_sleep_ms");
  w.Uint64(c.initial_sleep_ms);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string as_array(const PostConfig& c) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  put(w, c.url);
  if (c.auth_secret) {
    put(w, *c.auth_secret);
  } else {
    w.Null();
  }
  write_headers(w, c);
  w.Uint64(c.timeout_secs);
  w.Uint64(c.max_queue_size);
  w.Uint64(c.initial_sleep_ms);
  w.Uint64(c.max_sleep_ms);
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

bool same(const PostConfig& a, const PostConfig& b) {
  return a.url == b.url && a.auth_secret == b.auth_secret && a.headers == b.headers &&
         a.timeout_secs == b.timeout_secs && a.max_queue_size == b.max_queue_size &&
         a.initial_sleep_ms == b.initial_sleep_ms && a.max_sleep_ms == b.max_sleep_ms;
}

// " at line L column C" ends every refusal, and names a place inside the document (or the
// place just after its last byte).
void check_position(std::string_view text, const std::string& message) {
  const auto at = message.rfind(" at line ");
  FUZZ_CHECK(at != std::string::npos);
  unsigned long line = 0;
  unsigned long column = 0;
  int consumed = 0;
  const std::string tail = message.substr(at);
  FUZZ_CHECK(std::sscanf(tail.c_str(), " at line %lu column %lu%n", &line, &column, &consumed) == 2);
  FUZZ_CHECK(static_cast<std::size_t>(consumed) == tail.size());
  FUZZ_CHECK(line >= 1 && column >= 1);
  std::size_t line_start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const auto nl = text.find('\n', line_start);
    FUZZ_CHECK(nl != std::string_view::npos);
    line_start = nl + 1;
  }
  FUZZ_CHECK(line_start + column - 1 <= text.size());
  const auto next_nl = text.find('\n', line_start);
  if (next_nl != std::string_view::npos) FUZZ_CHECK(line_start + column - 1 <= next_nl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_post_config(text);
  if (!parsed) {
    check_position(text, parsed.error());
    return 0;
  }
  const PostConfig& c = *parsed;
  // A NUL byte ends the reader's input; a document holding one must never be accepted.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  // The post queue needs room for at least one text.
  FUZZ_CHECK(c.max_queue_size >= 1);
  // Every text comes from a JSON string and must be valid Unicode.
  FUZZ_CHECK(fuzz::valid_utf8(c.url));
  if (c.auth_secret) FUZZ_CHECK(fuzz::valid_utf8(*c.auth_secret));
  for (const auto& [name, value] : c.headers) FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value));

  const auto again = parse_post_config(as_object(c));
  FUZZ_CHECK(again.ok() && same(*again, c));
  const auto positional = parse_post_config(as_array(c));
  FUZZ_CHECK(positional.ok() && same(*positional, c));
  return 0;
}
