#include "log/log.h"

#include <unistd.h>

namespace echovane::log {
namespace detail {
std::array<std::atomic<std::uint8_t>, static_cast<std::size_t>(Target::Count)> thresholds{};

void vwrite(Level, Target, Fields, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    std::string line = fmt::vformat(format, args);
    line += '\n';
    (void)::write(2, line.data(), line.size());
  } catch (...) {
  }
}
}  // namespace detail
}  // namespace echovane::log
