/*
 * Writes a nanosecond count with two decimals, in the largest unit up to seconds that leaves it at
 * least 1.
 */
#include "report/record.h"

#include <fmt/format.h>

namespace echovane::report {

std::string round_trip_text(std::uint64_t ns) {
  if (ns == 0) return "0";
  const double v = static_cast<double>(ns);
  if (ns < 1'000) return fmt::format("{:.2f}ns", v);
  // The unit is chosen before rounding: 999'999 gives "1000.00µs".
  if (ns < 1'000'000) return fmt::format("{:.2f}µs", v / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.2f}ms", v / 1e6);
  return fmt::format("{:.2f}s", v / 1e9);
}

}  // namespace echovane::report
