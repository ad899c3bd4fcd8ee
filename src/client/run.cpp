#include "client/run.h"

#include <cstdio>

namespace echovane::client {

asio::awaitable<int> run_client(runtime::Runtime&, ClientSettings) {
  std::fputs("Error: client mode is not available yet\n", stderr);
  co_return 1;
}

}  // namespace echovane::client
