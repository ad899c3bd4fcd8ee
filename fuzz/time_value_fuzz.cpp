// Spans of time and rates as typed on the command line, on arbitrary bytes: whatever is
// accepted reads back from its own text unchanged, the plain integer forms keep their meaning,
// and the window size is the exact ceiling of timeout × rate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/time_value.h"
#include "fuzz_support.h"
#include "main/cli.h"

using namespace echovane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto standard = parse_time_span(text, SpanUnits::Standard);
  const auto micros = parse_time_span(text, SpanUnits::WithMicros);
  const auto rate = parse_rate(text);
  const auto integer = cli::parse_decimal_u64(text);

  // Allowing us only adds the texts that end in it.
  if (standard) FUZZ_CHECK(micros && micros->ns == standard->ns);
  if (micros && !standard) FUZZ_CHECK(text.ends_with("us"));
  // A plain integer is whole seconds, and whole Tracers per second, as it always was.
  if (integer) {
    FUZZ_CHECK(standard && standard->ns == Uint128{*integer} * kNanosPerSecond);
    FUZZ_CHECK(rate && rate->milli == Uint128{*integer} * 1000);
  }
  for (const auto& span : {standard, micros}) {
    if (!span) continue;
    FUZZ_CHECK(span->ns <= Uint128{~std::uint64_t{0}} * kNanosPerSecond);
    const auto again = parse_time_span(seconds_text(*span), SpanUnits::Standard);
    FUZZ_CHECK(again && again->ns == span->ns);
    const auto shown = parse_time_span(span_text(*span), SpanUnits::WithMicros);
    FUZZ_CHECK(shown && shown->ns == span->ns);
  }
  if (rate) {
    const auto again = parse_rate(rate_text(*rate));
    FUZZ_CHECK(again && again->milli == rate->milli);
  }
  // "TIMEOUT,RATE": the window holds ⌈timeout × rate⌉ slots, checked where the product of
  // nanoseconds and thousandths fits in 128 bits.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return 0;
  const auto timeout = parse_time_span(text.substr(0, comma), SpanUnits::WithMicros);
  const auto per_second = parse_rate(text.substr(comma + 1));
  if (timeout && per_second && timeout->ns < (Uint128{1} << 64) && per_second->milli < (Uint128{1} << 60)) {
    constexpr Uint128 kScale = Uint128{1'000'000'000'000};
    const Uint128 product = timeout->ns * per_second->milli;
    const Uint128 slots = window_slots(*timeout, *per_second);
    FUZZ_CHECK(slots * kScale >= product);
    FUZZ_CHECK(slots == 0 || (slots - 1) * kScale < product);
  }
  return 0;
}
