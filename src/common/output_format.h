#pragma once

namespace echovane {

// One choice selects both the statistics line format and the log line format.
enum class OutputFormat { Pretty, Json };

}  // namespace echovane
