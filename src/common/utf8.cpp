/*
 * Decodes, checks, repairs and writes UTF-8. All reading rests on next_utf8_character(), which
 * judges the piece at the start of a text and tells how many bytes it took. valid_utf8() and
 * repair_utf8() step through a text by that length, which is at least 1 for a non-empty text, so
 * their loops end.
 */
#include "common/utf8.h"

namespace echovane {

Utf8Character next_utf8_character(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return {1, c, true};
  std::size_t len = 0;
  unsigned char lo = 0x80;  // the range of the second byte; later bytes are 80..BF
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong below
    if (c == 0xED) hi = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong below
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return {1, 0xFFFD, false};
  }
  std::size_t k = 1;
  while (k < len && k < text.size()) {
    const auto b = static_cast<unsigned char>(text[k]);
    // The byte that does not fit is left untaken, so the next call starts at it.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
    ++k;
  }
  if (k == len) return {len, cp, true};
  // E2 82 followed by a space stops at k = 2: two bytes taken, one replacement.
  return {k, 0xFFFD, false};
}

bool valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Character ch = next_utf8_character(text);
    if (!ch.valid) return false;
    text.remove_prefix(ch.length);
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const Utf8Character ch = next_utf8_character(text);
    if (ch.valid) {
      out.append(text.substr(0, ch.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(ch.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace echovane
