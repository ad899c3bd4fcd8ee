/*
 * Formats system errors as text; the error_code overload passes system codes to the int one, so
 * both read alike.
 */
#include "common/os_error.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cstring>

namespace echovane {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(err, buf, sizeof buf);
#else
  const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(const std::error_code& ec) {
  // Categories compare by object identity, so the standard one and Asio's are each tested.
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace echovane
