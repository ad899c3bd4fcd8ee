#include "common/time_value.h"

#include <algorithm>

#include "common/duration.h"

namespace echovane {
namespace {

// The largest span and rate: what the plain integer forms always took, 2^64 - 1 units.
constexpr Uint128 kMaxSpanNs = Uint128{~std::uint64_t{0}} * kNanosPerSecond;
constexpr Uint128 kMaxRateMilli = Uint128{~std::uint64_t{0}} * 1000;
// Digits kept on each side of the point: far more than any value in range needs, and few
// enough that no product below overflows 128 bits.
constexpr std::size_t kMaxWholeDigits = 30;
constexpr std::size_t kMaxFractionDigits = 18;

struct Decimal {
  Uint128 whole = 0;
  Uint128 fraction = 0;             // the digits after the point, trailing zeros dropped
  std::size_t fraction_digits = 0;  // how many digits `fraction` has
};

Uint128 power_of_ten(std::size_t n) noexcept {
  Uint128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "+"? digits ("." digits)?, with the strict rules of the integer forms.
std::optional<Decimal> parse_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() || whole.size() > kMaxWholeDigits) return std::nullopt;
  if (whole.size() > 1 && whole.front() == '0') return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  if (!std::all_of(whole.begin(), whole.end(), is_digit) || !std::all_of(fraction.begin(), fraction.end(), is_digit)) {
    return std::nullopt;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.size() > kMaxFractionDigits) return std::nullopt;
  Decimal d;
  for (const char c : whole) d.whole = d.whole * 10 + static_cast<unsigned>(c - '0');
  for (const char c : fraction) d.fraction = d.fraction * 10 + static_cast<unsigned>(c - '0');
  d.fraction_digits = fraction.size();
  return d;
}

// `d` × `unit` when that is a whole number no larger than `max`.
std::optional<Uint128> scaled(const Decimal& d, Uint128 unit, Uint128 max) noexcept {
  Uint128 whole = 0;
  if (__builtin_mul_overflow(d.whole, unit, &whole) || whole > max) return std::nullopt;
  const Uint128 denominator = power_of_ten(d.fraction_digits);
  const Uint128 part = d.fraction * unit;  // < 10^18 × 3.6 × 10^12
  if (part % denominator != 0) return std::nullopt;
  const Uint128 total = whole + part / denominator;
  if (total > max) return std::nullopt;
  return total;
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `whole` "." `fraction` with `digits` fraction digits, trailing zeros dropped.
std::string fixed_text(Uint128 value, Uint128 denominator, std::size_t digits) {
  std::string text = decimal_text(value / denominator);
  Uint128 rest = value % denominator;
  if (rest == 0) return text;
  std::string tail = decimal_text(rest);
  tail.insert(0, digits - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return text + "." + tail;
}

}  // namespace

std::optional<TimeSpan> parse_time_span(std::string_view text, SpanUnits units) noexcept {
  struct Unit {
    std::string_view suffix;
    Uint128 ns;
  };
  // "ms" and "us" before "s", which they end with.
  const Unit table[] = {{"us", 1'000},
                        {"ms", kNanosPerMilli},
                        {"s", kNanosPerSecond},
                        {"m", Uint128{60} * kNanosPerSecond},
                        {"h", Uint128{3600} * kNanosPerSecond}};
  Uint128 unit = kNanosPerSecond;
  for (const Unit& u : table) {
    if (!ends_with(text, u.suffix)) continue;
    if (u.suffix == "us" && units != SpanUnits::WithMicros) return std::nullopt;
    text.remove_suffix(u.suffix.size());
    unit = u.ns;
    break;
  }
  const auto number = parse_decimal(text);
  if (!number) return std::nullopt;
  const auto ns = scaled(*number, unit, kMaxSpanNs);
  if (!ns) return std::nullopt;
  return TimeSpan{*ns};
}

std::optional<Rate> parse_rate(std::string_view text) noexcept {
  const auto number = parse_decimal(text);
  if (!number) return std::nullopt;
  const auto milli = scaled(*number, 1000, kMaxRateMilli);
  if (!milli) return std::nullopt;
  return Rate{*milli};
}

std::string seconds_text(TimeSpan span) { return fixed_text(span.ns, kNanosPerSecond, 9); }

std::string span_text(TimeSpan span) {
  if (span.ns >= kNanosPerSecond || span.ns == 0) return seconds_text(span) + "s";
  if (span.ns >= kNanosPerMilli) return fixed_text(span.ns, kNanosPerMilli, 6) + "ms";
  return fixed_text(span.ns, 1'000, 3) + "us";
}

std::string rate_text(Rate rate) { return fixed_text(rate.milli, 1000, 3); }

std::chrono::nanoseconds duration_from(TimeSpan span) noexcept {
  const auto longest = static_cast<Uint128>(std::chrono::nanoseconds(kLongestDuration).count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(span.ns, longest)));
}

Uint128 window_slots(TimeSpan timeout, Rate rate) noexcept {
  // timeout × rate = ns × milli / 10^12. Splitting the nanoseconds at 10^12 keeps each product
  // in 128 bits for every rate a run accepts (at most 10^12 thousandths).
  constexpr Uint128 kScale = Uint128{1'000'000'000'000};
  const Uint128 high = timeout.ns / kScale;
  const Uint128 low = timeout.ns % kScale;
  Uint128 whole = 0;
  Uint128 low_product = 0;
  if (__builtin_mul_overflow(high, rate.milli, &whole) || __builtin_mul_overflow(low, rate.milli, &low_product)) {
    return ~Uint128{0};
  }
  const Uint128 rest = low_product / kScale + (low_product % kScale != 0 ? 1 : 0);
  Uint128 slots = 0;
  if (__builtin_add_overflow(whole, rest, &slots)) return ~Uint128{0};
  return slots;
}

std::string decimal_text(Uint128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

}  // namespace echovane
