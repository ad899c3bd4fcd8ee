#include "post_actor/config.h"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "common/os_error.h"
#include "common/utf8.h"

namespace echovane::post_actor {

const std::string_view kExampleConfig =
    "{\n"
    "  \"url\": \"http://localhost:3000/api/v1/collect\",\n"
    "  \"auth_secret\": \"swordfishkey\",\n"
    "  \"headers\": {\n"
    "    \"X-Echovane-Source\": \"echovane\"\n"
    "  },\n"
    "  \"timeout_secs\": 5,\n"
    "  \"max_queue_size\": 86400,\n"
    "  \"initial_sleep_ms\": 500,\n"
    "  \"max_sleep_ms\": 64000\n"
    "}";

namespace {

// The fields in record order; the array form takes its elements in this order.
enum class Field : std::size_t {
  Url,
  AuthSecret,
  Headers,
  TimeoutSecs,
  MaxQueueSize,
  InitialSleepMs,
  MaxSleepMs,
};
constexpr std::size_t kFieldCount = 7;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "url", "auth_secret", "headers", "timeout_secs", "max_queue_size", "initial_sleep_ms", "max_sleep_ms"};
constexpr std::string_view kExpectedStruct = "struct PostConfig";
constexpr std::string_view kExpectedArray = "struct PostConfig with 7 elements";

std::optional<Field> field_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// A found value as it appears in "invalid type: {}, expected {}".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool is_float_text(std::string_view raw) { return raw.find_first_of(".eE") != std::string_view::npos; }

// Where the reader stopped, relative to the offset RapidJSON reports for a handler abort.
// Braces and numbers are reported at their first byte; strings, keys and the literals null,
// true and false just after their last byte, so those step back onto it.
enum class Anchor { AtOffset, BeforeOffset };

class ConfigHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ConfigHandler> {
 public:
  PostConfig config;
  std::string error;  // set when the handler stopped the reader
  Anchor anchor = Anchor::AtOffset;

  bool Null() { return scalar(Kind::Null, {}); }
  bool Bool(bool b) { return scalar(Kind::Bool, b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    return scalar(Kind::Number, std::string_view(s, len));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (has_lone_surrogate(std::string_view(s, len))) return surrogate_error();
    return scalar(Kind::String, std::string_view(s, len));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    anchor = Anchor::BeforeOffset;
    const std::string_view key(s, len);
    if (has_lone_surrogate(key)) return surrogate_error();
    if (skip_depth_ > 0) return true;
    if (in_headers_) {
      header_key_.assign(key);
      return true;
    }
    const auto field = field_by_name(key);
    if (!field) {
      skip_next_ = true;
      return true;
    }
    auto& seen = seen_[static_cast<std::size_t>(*field)];
    if (seen) return fail(fmt::format("duplicate field `{}`", key));
    seen = true;
    pending_ = field;
    return true;
  }
  bool StartObject() { return start(Kind::Map); }
  bool StartArray() { return start(Kind::Seq); }
  bool EndObject(rapidjson::SizeType) {
    anchor = Anchor::AtOffset;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (in_headers_) {
      in_headers_ = false;
      return true;
    }
    // The top-level object ends here: the checks that need the whole object.
    if (!seen_[static_cast<std::size_t>(Field::Url)]) return fail("missing field `url`");
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    anchor = Anchor::AtOffset;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (array_index_ == 0) return fail(fmt::format("invalid length 0, expected {}", kExpectedArray));
    return true;
  }

 private:
  enum class Kind { Null, Bool, Number, String, Map, Seq };
  enum class Top { None, Object, Array };

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // The reader refuses a lone high surrogate escape but writes a lone low one (\udc00) out as
  // the three bytes ED B0 80, which are not UTF-8. Raw input bytes are validated, so such a
  // sequence in a decoded string can only come from that escape; it is refused the same way.
  static bool has_lone_surrogate(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    }
    return false;
  }
  bool surrogate_error() {
    anchor = Anchor::BeforeOffset;
    return fail("invalid unicode surrogate");
  }

  static std::string describe(Kind kind, std::string_view text, bool show_value) {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return show_value ? fmt::format("boolean `{}`", text) : "boolean";
      case Kind::Number: {
        const char* what = is_float_text(text) ? "floating point" : "integer";
        return show_value ? fmt::format("{} `{}`", what, text) : what;
      }
      case Kind::String:
        return show_value ? "string " + quoted(text) : "string";
      case Kind::Map:
        return "map";
      case Kind::Seq:
        return "sequence";
    }
    return "value";
  }

  // Which field the next value belongs to, if any. Counts array elements.
  std::optional<Field> target_field() {
    if (top_ == Top::Object) {
      auto f = pending_;
      pending_.reset();
      return f;
    }
    const std::size_t index = array_index_++;
    if (index >= kFieldCount) return std::nullopt;
    return static_cast<Field>(index);
  }

  bool start(Kind kind) {
    anchor = Anchor::AtOffset;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    if (in_headers_) {
      return fail(fmt::format("invalid type: {}, expected a string", describe(kind, {}, true)));
    }
    if (top_ == Top::None) {
      if (kind == Kind::Map) {
        top_ = Top::Object;
        return true;
      }
      top_ = Top::Array;
      return true;
    }
    return value(kind, {});
  }

  bool scalar(Kind kind, std::string_view text) {
    // Literals and strings are reported after their last byte, numbers at their first.
    anchor = kind == Kind::Number ? Anchor::AtOffset : Anchor::BeforeOffset;
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (in_headers_) {
      if (kind != Kind::String) {
        return fail(fmt::format("invalid type: {}, expected a string", describe(kind, text, true)));
      }
      config.headers.insert_or_assign(header_key_, std::string(text));
      return true;
    }
    if (top_ == Top::None) {
      return fail(fmt::format("invalid type: {}, expected {}", describe(kind, text, true), kExpectedStruct));
    }
    return value(kind, text);
  }

  // A value (a scalar, or the start of a container) for a field of the record.
  bool value(Kind kind, std::string_view text) {
    const auto field = target_field();
    if (!field) {
      // Only the array form gets here: an eighth element.
      return fail(fmt::format("invalid length {}, expected {}", array_index_, kExpectedArray));
    }
    // The secret never goes into a message, not even when it has the wrong type.
    const bool show = *field != Field::AuthSecret;
    const auto wrong_type = [&](std::string_view expected) {
      return fail(fmt::format("invalid type: {}, expected {}", describe(kind, text, show), expected));
    };
    switch (*field) {
      case Field::Url:
        if (kind != Kind::String) return wrong_type("a string");
        config.url.assign(text);
        return true;
      case Field::AuthSecret:
        if (kind == Kind::Null) {
          config.auth_secret.reset();
          return true;
        }
        if (kind != Kind::String) return wrong_type("a string");
        config.auth_secret.emplace(text);
        return true;
      case Field::Headers:
        if (kind != Kind::Map) return wrong_type("a map");
        in_headers_ = true;
        config.headers.clear();
        return true;
      case Field::TimeoutSecs:
        return number(kind, text, config.timeout_secs);
      case Field::MaxQueueSize:
        if (!number(kind, text, config.max_queue_size)) return false;
        // The queue needs room for one text; a bound of 0 is refused here rather than
        // silently changed into something the user did not write.
        if (config.max_queue_size == 0) {
          return fail(fmt::format("invalid value: integer `{}`, expected a queue size of at least 1", text));
        }
        return true;
      case Field::InitialSleepMs:
        return number(kind, text, config.initial_sleep_ms);
      case Field::MaxSleepMs:
        return number(kind, text, config.max_sleep_ms);
    }
    return true;
  }

  bool number(Kind kind, std::string_view text, std::uint64_t& out) {
    if (kind != Kind::Number || is_float_text(text)) {
      return fail(fmt::format("invalid type: {}, expected u64", describe(kind, text, true)));
    }
    if (text.front() == '-') {
      // "-0" is the integer 0; every other negative integer is out of range.
      if (text.find_first_not_of('0', 1) == std::string_view::npos) {
        out = 0;
        return true;
      }
      return fail(fmt::format("invalid value: integer `{}`, expected u64", text));
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end != text.data() + text.size()) {
      return fail(fmt::format("invalid value: integer `{}`, expected u64", text));
    }
    return true;
  }

  Top top_ = Top::None;
  std::array<bool, kFieldCount> seen_{};
  std::optional<Field> pending_;
  bool skip_next_ = false;      // the next value belongs to a key outside the record
  std::size_t skip_depth_ = 0;  // > 0 while inside such a value's containers
  bool in_headers_ = false;
  std::string header_key_;
  std::size_t array_index_ = 0;
};

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset, std::size_t end) {
  if (offset >= end) return "unexpected end of input";
  const auto byte = static_cast<unsigned char>(text[offset]);
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
      return "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid unicode escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid unicode surrogate";
    case rapidjson::kParseErrorStringEscapeInvalid:
      // The reader reports a raw control character inside a string as a bad escape.
      if (byte < 0x20) return fmt::format("control character (\\u{:04x}) while parsing a string", byte);
      return "invalid escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig:
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "invalid JSON";
  }
}

}  // namespace

Result<PostConfig, std::string> parse_post_config(std::string_view text) {
  // The reader takes a NUL byte for the end of the input; so it only ever sees the text up to
  // the first NUL, and a NUL it stops at is reported as what it is.
  const std::size_t nul = text.find('\0');
  const std::size_t end = nul == std::string_view::npos ? text.size() : nul;
  std::string input(text.substr(0, end));
  // The reader's UTF-8 check takes all the continuation bytes a lead byte announces before it
  // looks at them, so a string cut short by the end ("\xf4" last) reads up to three bytes past
  // it. Three more NULs after the terminator keep those reads inside the buffer; the reader
  // still stops at the first one.
  input.append(3, '\0');

  ConfigHandler handler;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(input.c_str());
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    std::size_t offset = result.Offset();
    std::string message;
    if (result.Code() == rapidjson::kParseErrorTermination) {
      message = std::move(handler.error);
      if (handler.anchor == Anchor::BeforeOffset && offset > 0) --offset;
    } else if (nul != std::string_view::npos && offset >= end) {
      message = "unexpected NUL byte";
      offset = nul;
    } else {
      message = syntax_message(result.Code(), text, offset, end);
    }
    return Err{message + position_suffix(text, offset)};
  }
  if (nul != std::string_view::npos) return Err{"trailing characters" + position_suffix(text, nul)};
  return std::move(handler.config);
}

Result<PostConfig, std::string> load_post_config(const std::string& path) {
  const auto read_error = [&](std::string_view why) {
    return Err{fmt::format("failed to read config '{}': {}", path, why)};
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return read_error(os_error_text(errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    content.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A directory opens on some systems and fails only when read.
  if (std::ferror(file.get())) return read_error(os_error_text(errno));
  if (!valid_utf8(content)) return read_error("stream did not contain valid UTF-8");

  auto parsed = parse_post_config(content);
  if (!parsed) return Err{fmt::format("failed to parse config '{}': {}", path, parsed.error())};
  return parsed;
}

}  // namespace echovane::post_actor
