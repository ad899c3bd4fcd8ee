#pragma once
// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF), and
// the one repair every output uses for text that is not: each ill-formed piece becomes U+FFFD,
// one per maximal subpart (Unicode's recommended substitution), so a truncated character costs
// one replacement and not one per byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace echovane {

struct Utf8Character {
  std::size_t length = 0;   // bytes taken from the text: 1 to 4, 0 only for an empty text
  char32_t code_point = 0;  // U+FFFD when not `valid`
  bool valid = false;
};

// The character at the start of `text`; when it is ill-formed, the maximal subpart that one
// U+FFFD replaces.
Utf8Character next_utf8_character(std::string_view text) noexcept;

bool valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed subpart replaced by U+FFFD (the text itself when it is valid).
std::string repair_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace echovane
