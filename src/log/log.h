#pragma once
// The process-wide structured log: level, target, message and named fields, written as
// one text or JSON line per event to standard error.
//
// The front end is a template that checks the level first, so an event that the filter
// drops costs one table look-up and no formatting; the line itself is built and written by
// the non-template functions in log.cpp.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/output_format.h"

namespace echovane::log {

// Rising severity is falling number, so "shown" is `level <= threshold`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Every event's target. The launcher's event uses the bare program name.
enum class Target : std::uint8_t { Echovane, Client, Server, Ringbuffer, Socket, PostActor, Count };

// "echovane", "echovane::client", ...
std::string_view target_name(Target t) noexcept;
// "ERROR", "WARN", ... (not padded)
std::string_view level_name(Level l) noexcept;

// A field's value: numbers and booleans stay typed for JSON lines, everything else is text.
// nullptr is a value that is not set (an absent optional): "-" in text lines, null in JSON.
using FieldValue = std::variant<std::uint64_t, std::int64_t, double, bool, std::string_view, std::nullptr_t>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, std::uint64_t v) : name(n), value(v) {}
  Field(std::string_view n, std::uint32_t v) : name(n), value(std::uint64_t{v}) {}
  Field(std::string_view n, std::uint16_t v) : name(n), value(std::uint64_t{v}) {}
  Field(std::string_view n, std::int64_t v) : name(n), value(v) {}
  Field(std::string_view n, int v) : name(n), value(std::int64_t{v}) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view{v}) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view{v}) {}
  Field(std::string_view n, std::nullptr_t) : name(n), value(nullptr) {}
  Field(std::string_view n, const std::optional<std::string>& v)
      : name(n), value(v ? FieldValue{std::string_view{*v}} : FieldValue{nullptr}) {}
};

using Fields = std::initializer_list<Field>;

// The directive filter: for each target the most severe level still shown.
struct Filter {
  std::array<Level, static_cast<std::size_t>(Target::Count)> threshold{};
};

// Parses a filter value ("info", "echovane::client=debug,info", ...). Returns false when any
// directive is malformed; `out` is then unspecified. Empty pieces are skipped.
bool parse_filter(std::string_view text, Filter& out);

// The filter the program uses: the variable ECHOVANE_LOG when it is set and valid, else "info".
Filter filter_from_environment();

// Installs the filter and the line format for the rest of the process. Called once by the
// launcher; events emitted before it are dropped. `color` selects ANSI escapes in text lines
// (off when NO_COLOR is set to a non-empty value); JSON lines never carry them.
void install(const Filter& filter, OutputFormat format, bool color);
// install() with the environment's filter and NO_COLOR.
void install_from_environment(OutputFormat format);

namespace detail {
extern std::array<std::atomic<std::uint8_t>, static_cast<std::size_t>(Target::Count)> thresholds;
void vwrite(Level level, Target target, Fields fields, fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

inline bool enabled(Level level, Target target) noexcept {
  return static_cast<std::uint8_t>(level) <=
         detail::thresholds[static_cast<std::size_t>(target)].load(std::memory_order_relaxed);
}

// An event without fields: log::emit(Level::Debug, Target::Server, "decode error from {}: {}", a, b).
template <typename... Args>
void emit(Level level, Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  detail::vwrite(level, target, {}, format, fmt::make_format_args(args...));
}

// An event with fields, which follow the message in the order given:
// log::emit_fields(Level::Info, Target::Server, {{"base_port", p}}, "Starting server").
// Guard field values that are costly to build with enabled().
template <typename... Args>
void emit_fields(Level level, Target target, Fields fields, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  detail::vwrite(level, target, fields, format, fmt::make_format_args(args...));
}

}  // namespace echovane::log
