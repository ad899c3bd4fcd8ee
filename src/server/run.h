#pragma once
// Server mode: bind the port range, reflect Tracers, report, shut down on a stop signal.
#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "common/run_settings.h"
#include "post_actor/config.h"
#include "runtime/runtime.h"
#include "server/options.h"

namespace echovane::server {

struct ServerSettings : RunSettings, Options {
  std::optional<post_actor::PostConfig> post_config;
};

// Runs on the main context until the interrupt signal has been handled and the final summary
// printed. Returns the process exit status: 0 after a normal shutdown, 1 after a start-up
// failure (whose "Error: " line has been printed).
asio::awaitable<int> run_server(runtime::Runtime& rt, ServerSettings settings);

}  // namespace echovane::server
