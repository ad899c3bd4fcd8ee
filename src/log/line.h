#pragma once
// The pure parts of the log: building one line and reading the filter value. Kept apart from
// the writer so that tests can check exact bytes without touching standard error.
#include <string>
#include <string_view>

#include "common/output_format.h"
#include "log/log.h"

namespace echovane::log::detail {

// One complete line, ending in "\n", in the text (`Pretty`) or JSON form. `color` applies to
// text lines only.
std::string format_line(OutputFormat format, bool color, std::string_view timestamp, Level level, Target target,
                        std::string_view message, Fields fields);

// The current UTC time as "2026-12-19T04:36:48.123456Z", or "<unknown time>" when the clock
// cannot be read.
std::string timestamp_now();

// The filter for a value of the filter variable; nullptr means unset. Unset, not UTF-8,
// malformed or without any directive all give "info".
Filter filter_from_value(const char* value);

}  // namespace echovane::log::detail
