#include "main/launcher.h"

#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "client/run.h"
#include "common/os_error.h"
#include "common/output.h"
#include "log/log.h"
#include "main/cli.h"
#include "metrics/endpoint.h"
#include "post_actor/config.h"
#include "runtime/runtime.h"
#include "runtime/signal.h"
#include "server/run.h"
#include "tracer/tracer.h"

namespace echovane::launcher {
namespace {

// The texts the launcher itself prints on standard output (help, version, the example
// configuration) are what a script asked for; if they cannot be written (closed output, full
// disk) the process must not report success.
int print_requested_text(std::string_view text, int status) {
  const int err = write_stdout_checked(text);
  if (err == 0) return status;
  write_error(fmt::format("failed to write to standard output: {}", os_error_text(err)));
  return 1;
}

// The metrics endpoint is bound before either mode measures anything, so that a port that
// cannot be had stops the run at once. Nothing when the endpoint is not asked for.
Result<std::shared_ptr<metrics::Endpoint>, std::string> start_metrics(
    const std::optional<metrics::ListenAddress>& address) {
  if (!address) return std::shared_ptr<metrics::Endpoint>();
  auto started = metrics::Endpoint::start(*address);
  if (!started) {
    return Err(fmt::format("failed to bind metrics endpoint {}: {}", metrics::to_string(*address), started.error()));
  }
  std::shared_ptr<metrics::Endpoint> endpoint = std::move(started).value();
  const std::string bound = metrics::to_string({address->ip, address->v6, endpoint->port()});
  log::emit_fields(log::Level::Info, log::Target::Echovane, {{"addr", std::string_view{bound}}},
                   "Metrics endpoint listening");
  return endpoint;
}

// The settings both modes take, moved out of the command line.
template <typename Settings>
Settings common_settings(cli::Cli& c, std::optional<post_actor::PostConfig>&& post_config) {
  Settings s;
  s.target = c.target.value_or(std::string());
  s.base_port = c.base_port;
  s.num_sessions = c.num_sessions;
  s.key = *c.key;
  s.interval = c.interval;
  s.duration = c.duration;
  s.output = c.output;
  s.tag = std::move(c.tag);
  s.post_config = std::move(post_config);
  s.recv_buffer = c.recv_buffer;
  s.send_buffer = c.send_buffer;
  return s;
}

server::ServerSettings server_settings(cli::Cli&& c, std::optional<post_actor::PostConfig>&& post_config) {
  auto s = common_settings<server::ServerSettings>(c, std::move(post_config));
  static_cast<server::Options&>(s) = std::move(c.server_options);
  return s;
}

client::ClientSettings client_settings(cli::Cli&& c, std::optional<post_actor::PostConfig>&& post_config) {
  auto s = common_settings<client::ClientSettings>(c, std::move(post_config));
  static_cast<client::Options&>(s) = std::move(c.client_options);
  s.percentiles = s.percentiles || s.histogram;
  s.extended = s.extended || s.one_way || s.size.has_value();
  s.per_flow = s.per_flow || s.trace_paths;
  // A run that ends itself at a set time ends exactly: its last Tracers are waited for too.
  s.drain = s.drain || s.duration.has_value();
  return s;
}

// The sequence after the runtime exists. It runs on the main context, and so does the body of
// the selected run; only the tasks the run spawns go to the workers.
asio::awaitable<int> start_up(runtime::Runtime& rt, std::span<const char* const> args) {
  std::ostringstream help;
  // Usage errors go out through write_stderr, which every writer of standard error shares.
  std::ostringstream usage;
  auto parsed = cli::parse_command_line(args, help, usage);
  if (const std::string text = usage.str(); !text.empty()) write_stderr(text);
  if (!parsed.cli) co_return parsed.exit.status == 0 ? print_requested_text(help.str(), 0) : parsed.exit.status;
  cli::Cli c = std::move(*parsed.cli);

  if (auto stop = cli::early_checks(c)) {
    write_stderr(stop->err);
    // A bare `echovane` is someone finding out how to use it: the first missing option alone
    // does not say how to go on.
    if (args.size() == 1 && stop->status != 0) write_stderr(parsed.usage + std::string(cli::kHelpHint));
    if (stop->out.empty()) co_return stop->status;
    co_return print_requested_text(stop->out, stop->status);
  }

  log::install_from_environment(c.output);
  log::emit(log::Level::Info, log::Target::Echovane, "dispatch mode: {}", tracer::dispatch_mode());

  std::optional<post_actor::PostConfig> post_config;
  if (c.config) {
    auto loaded = post_actor::load_post_config(*c.config);
    if (!loaded) {
      write_error(loaded.error());
      co_return 1;
    }
    post_config = std::move(loaded).value();
  }

  const auto late = cli::late_checks(c, post_config.has_value());
  if (late.error) {
    write_stderr(*late.error);
    co_return 1;
  }
  if (late.warning) write_stderr(*late.warning);

  auto endpoint = start_metrics(c.metrics);
  if (!endpoint) {
    write_error(endpoint.error());
    co_return 1;
  }

  if (c.server) {
    auto settings = server_settings(std::move(c), std::move(post_config));
    settings.metrics = std::move(*endpoint);
    co_return co_await server::run_server(rt, std::move(settings));
  }
  auto settings = client_settings(std::move(c), std::move(post_config));
  settings.metrics = std::move(*endpoint);
  co_return co_await client::run_client(rt, std::move(settings));
}

}  // namespace

int run(std::span<const char* const> args) {
  // Every send already passes MSG_NOSIGNAL; this covers standard output. A reader that closes
  // the pipe (`echovane ... | head`) must see a failed write, not a process killed silently.
  std::signal(SIGPIPE, SIG_IGN);
  hold_standard_descriptors();
  // Before any thread exists, so that every thread inherits the blocked stop signals. A
  // failure shows when the run listens for them.
  (void)runtime::install_stop_signals();

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 1;
  }

  int status = 1;
  try {
    status = rt->block_on(start_up(*rt, args));
  } catch (const std::exception& e) {
    // A bug escaped the run; say so instead of ending with a bare abort.
    write_error(e.what());
    status = 1;
  }
  rt->shutdown();
  return status;
}

}  // namespace echovane::launcher
