#include "post_actor/config.h"

namespace echovane::post_actor {

// Placeholder until the loader lands.
const std::string_view kExampleConfig = "{}";

Result<PostConfig, std::string> parse_post_config(std::string_view) {
  return Err{std::string("not implemented")};
}

Result<PostConfig, std::string> load_post_config(const std::string& path) {
  return Err{"failed to read config '" + path + "': not implemented"};
}

}  // namespace echovane::post_actor
