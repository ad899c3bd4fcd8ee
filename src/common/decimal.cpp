#include "common/decimal.h"

#include <charconv>

namespace echovane {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // "010" is refused rather than read as 10 (or, as C and CLI11 read it, as octal 8): nobody
  // writes a leading zero meaning nothing.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace echovane
