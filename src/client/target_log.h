#pragma once
// Log lines about one target of a run of many: the same lines a run of one target logs, with
// the target's text ("host:port") as their "target" field. An empty text logs them unchanged,
// as a run of one target does.
#include <string_view>
#include <utility>

#include "log/log.h"

namespace echovane::client {

template <typename... Args>
void emit_for(std::string_view target, log::Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (target.empty()) {
    log::emit(level, log::Target::Client, format, std::forward<Args>(args)...);
  } else {
    log::emit_fields(level, log::Target::Client, {{"target", target}}, format, std::forward<Args>(args)...);
  }
}

}  // namespace echovane::client
