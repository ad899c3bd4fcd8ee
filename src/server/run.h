#pragma once
// Server mode: bind the port range, reflect Tracers, report, shut down on a stop signal.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/output_format.h"
#include "post_actor/config.h"
#include "runtime/runtime.h"

namespace echovane::server {

struct ServerSettings {
  std::string target;  // bind address; "0.0.0.0" when none was given
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;  // at least 1
  std::uint64_t key = 0;
  std::uint64_t interval = 1;  // seconds, at least 1
  OutputFormat output = OutputFormat::Pretty;
  std::optional<std::string> tag;
  std::optional<post_actor::PostConfig> post_config;
  std::optional<std::uint64_t> recv_buffer;
  std::optional<std::uint64_t> send_buffer;
};

// Runs on the main context until the interrupt signal has been handled and the final summary
// printed. Returns the process exit status: 0 after a normal shutdown, 1 after a start-up
// failure (whose "Error: " line has been printed).
asio::awaitable<int> run_server(runtime::Runtime& rt, ServerSettings settings);

}  // namespace echovane::server
