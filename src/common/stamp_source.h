#pragma once
#include <string_view>

namespace echovane {

// Where a round trip's two instants come from: the session clock read in this process just
// before the send and as the receive returns (`User`), or the kernel's stamps of the datagram
// leaving and arriving (`Kernel`), which leave out this process's own wake-up and scheduling.
enum class StampSource { User, Kernel };

constexpr std::string_view stamp_source_name(StampSource s) noexcept {
  return s == StampSource::Kernel ? "kernel" : "user";
}

}  // namespace echovane
