#pragma once
// The text of an operating-system error, as every error message and log line of the program
// shows it. It lives here, not in the socket layer, so that modules that only report errors
// (the post actor, the metrics endpoint, the launcher) need not include the sockets.
#include <string>
#include <system_error>

namespace echovane {

// "Address already in use (os error 98)".
std::string os_error_text(int err);
// The same for a system error code; any other category's own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace echovane
