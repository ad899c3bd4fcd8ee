#pragma once
// The settings both modes take from the command line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/output_format.h"
#include "common/time_value.h"

namespace echovane {

namespace metrics {
class Endpoint;
}  // namespace metrics

struct RunSettings {
  std::string target;  // server: bind address ("0.0.0.0" when none was given); client: destination
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;  // at least 1
  std::uint64_t key = 0;
  TimeSpan interval = TimeSpan::from_seconds(1);  // at least 10 ms
  std::optional<TimeSpan> duration;               // of measuring before the run stops itself; greater than zero
  OutputFormat output = OutputFormat::Pretty;
  std::optional<std::string> tag;
  std::optional<std::uint64_t> recv_buffer;
  std::optional<std::uint64_t> send_buffer;
  // Serves /metrics from before the run starts until it returns; none without --metrics.
  std::shared_ptr<metrics::Endpoint> metrics;
};

}  // namespace echovane
