// The log filter parser on arbitrary text. Pieces between commas are parsed on their own, so a
// value is valid exactly when both halves around any comma are; the result only ever holds
// the six levels; and the environment path falls back to "info" instead of failing.
// The same text as a message and a field value must keep every log line one line, and every
// JSON line valid JSON that carries the text unchanged.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "log/line.h"
#include "log/log.h"

using namespace echovane::log;

namespace {

bool known_level(Level l) { return static_cast<std::uint8_t>(l) <= static_cast<std::uint8_t>(Level::Trace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Filter filter;
  const bool ok = parse_filter(text, filter);
  if (ok) {
    for (const Level l : filter.threshold) FUZZ_CHECK(known_level(l));
  }

  // Empty pieces are skipped: extra commas around a value change nothing.
  Filter padded;
  // Appended piece by piece: GCC 12 reports a false -Wrestrict on "," + std::string(text).
  std::string padded_text(1, ',');
  padded_text.append(text).append(",,");
  FUZZ_CHECK(parse_filter(padded_text, padded) == ok);
  if (ok) FUZZ_CHECK(padded.threshold == filter.threshold);

  // Every comma splits the value into pieces judged one by one.
  const auto comma = text.find(',');
  if (comma != std::string_view::npos) {
    Filter left;
    Filter right;
    const bool left_ok = parse_filter(text.substr(0, comma), left);
    const bool right_ok = parse_filter(text.substr(comma + 1), right);
    FUZZ_CHECK(ok == (left_ok && right_ok));
  }

  // What the program does with the variable: never fails, never shows fewer than the levels.
  const std::string value(text.substr(0, text.find('\0')));
  const Filter from_env = detail::filter_from_value(value.c_str());
  for (const Level l : from_env.threshold) FUZZ_CHECK(known_level(l));

  const Fields fields = {{"value", text}, {"n", std::uint64_t{7}}};
  const std::string plain =
      detail::format_line(echovane::OutputFormat::Pretty, false, "T", Level::Warn, Target::Client, text, fields);
  FUZZ_CHECK(!plain.empty() && plain.back() == '\n');
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) {
    const auto c = static_cast<unsigned char>(plain[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  }
  const std::string json =
      detail::format_line(echovane::OutputFormat::Json, false, "T", Level::Warn, Target::Client, text, fields);
  FUZZ_CHECK(!json.empty() && json.back() == '\n' && json.find('\n') == json.size() - 1);
  // Whatever bytes the text holds, the line is JSON a consumer can read; valid text arrives as is.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size() - 1);
  FUZZ_CHECK(!doc.HasParseError() && doc.IsObject() && doc.HasMember("fields"));
  const auto& f = doc["fields"];
  FUZZ_CHECK(f.IsObject() && f.HasMember("message") && f["message"].IsString());
  FUZZ_CHECK(f.HasMember("value") && f["value"].IsString() && f.HasMember("n") && f["n"].IsUint64());
  if (echovane::valid_utf8(text)) {
    FUZZ_CHECK(std::string_view(f["message"].GetString(), f["message"].GetStringLength()) == text);
    FUZZ_CHECK(std::string_view(f["value"].GetString(), f["value"].GetStringLength()) == text);
  }
  return 0;
}
