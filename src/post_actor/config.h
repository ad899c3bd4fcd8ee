#pragma once
// The collector configuration file: a JSON object (or array) read once at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace echovane::post_actor {

struct PostConfig {
  std::string url;                                       // every snapshot is POSTed here
  std::optional<std::string> auth_secret;                // Basic auth secret; null = absent
  std::unordered_map<std::string, std::string> headers;  // extra request headers
  std::uint64_t timeout_secs = 5;                        // one HTTP attempt, seconds
  std::uint64_t max_queue_size = 86400;                  // snapshots waiting, at most
  std::uint64_t initial_sleep_ms = 500;                  // back-off before the first retry
  std::uint64_t max_sleep_ms = 64000;                    // back-off cap before jitter
};

// Reads and parses the file at `path` (as typed). The error is the finished text:
// "failed to read config '{}': {}" or "failed to parse config '{}': {}".
Result<PostConfig, std::string> load_post_config(const std::string& path);

// Parses a document; the error is the parse message with " at line {} column {}".
Result<PostConfig, std::string> parse_post_config(std::string_view text);

// The eleven-line example printed by `--config` without a value (no final line end).
extern const std::string_view kExampleConfig;

}  // namespace echovane::post_actor
