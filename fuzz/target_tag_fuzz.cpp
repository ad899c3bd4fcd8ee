// The command-line text checks on arbitrary bytes: the target (address or host name), the tag
// and the strict decimal conversion used for every integer option.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "main/cli.h"

using namespace echovane::cli;

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host name as the checks define it: at most 253 bytes of dot-separated labels of 1 to 63
// letters, digits and inner hyphens.
bool host_name(std::string_view s) {
  if (s.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void check_target(std::string_view text) {
  const auto reason = validate_target(text);
  if (!reason) {
    // Accepted texts are host names or address literals, which never hold anything but
    // hexadecimal digits, dots and colons (no brackets, zones, ports, blanks or NUL).
    if (!host_name(text)) {
      FUZZ_CHECK(!text.empty());
      for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        FUZZ_CHECK(hex || c == '.' || c == ':');
      }
      FUZZ_CHECK(text.find(':') != std::string_view::npos || text.find('.') != std::string_view::npos);
    }
    return;
  }
  // A valid host name is never refused, and a refusal quotes the text exactly as typed.
  FUZZ_CHECK(!host_name(text));
  const std::string prefix = "target '" + std::string(text) + "' is not a valid IP address or hostname (";
  FUZZ_CHECK(reason->compare(0, prefix.size(), prefix) == 0);
  const std::string_view why = std::string_view(*reason).substr(prefix.size());
  FUZZ_CHECK(why == "too long)" || why == "invalid label)" || why == "label cannot start/end with hyphen)" ||
             why == "invalid characters)");
  if (why == "too long)") FUZZ_CHECK(text.size() > 253);
}

void check_tag(std::string_view text) {
  bool allowed = true;
  for (const char c : text) allowed = allowed && (alnum(c) || c == '_' || c == '-');
  const auto reason = validate_tag(text);
  FUZZ_CHECK(reason.has_value() == (text.empty() || text.size() > 64 || !allowed));
  if (!reason) return;
  if (text.empty()) {
    FUZZ_CHECK(*reason == "tag must not be empty");
  } else if (text.size() > 64) {
    FUZZ_CHECK(*reason == "tag exceeds 64 characters (got " + std::to_string(text.size()) + ")");
  } else {
    const std::string_view head = "tag contains invalid character '";
    const std::string_view tail = "'; only [a-zA-Z0-9_-] allowed";
    FUZZ_CHECK(reason->starts_with(head) && reason->ends_with(tail));
    // The character shown is one whole character (or U+FFFD), never a broken byte sequence.
    const auto shown = std::string_view(*reason).substr(head.size(), reason->size() - head.size() - tail.size());
    FUZZ_CHECK(shown.size() >= 1 && shown.size() <= 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_target(text);
  check_tag(text);
  // The command line refuses a leading zero, which the plain reference reads.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool leading_zero = digits.size() > 1 && digits.front() == '0';
  FUZZ_CHECK(parse_decimal_u64(text) == (leading_zero ? std::nullopt : fuzz::decimal_u64(text)));
  return 0;
}
