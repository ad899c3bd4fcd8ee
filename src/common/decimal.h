#pragma once
// The one strict decimal conversion of the program, for every integer a person writes (options,
// ports in a target or a targets file).
#include <cstdint>
#include <optional>
#include <string_view>

namespace echovane {

// Strict decimal: optional leading "+", then digits only without a leading zero (but "0"),
// the whole text, no wrap-around. Refuses what a general-purpose conversion would take: "-1",
// "010", "0x10", " 5", "".
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

}  // namespace echovane
