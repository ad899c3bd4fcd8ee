#include "server/run.h"

#include <cstdio>

namespace echovane::server {

asio::awaitable<int> run_server(runtime::Runtime&, ServerSettings) {
  std::fputs("Error: server mode is not available yet\n", stderr);
  co_return 1;
}

}  // namespace echovane::server
