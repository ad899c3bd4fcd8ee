#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

namespace echovane {
namespace {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_stdout(std::string_view text) noexcept { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) noexcept { write_all(STDERR_FILENO, text); }

std::string error_line(std::string_view message) { return fmt::format("Error: {}\n", message); }

void write_error(std::string_view message) noexcept {
  try {
    write_stderr(error_line(message));
  } catch (const std::exception&) {
    // Out of memory for the line: the exit status still tells the failure.
  }
}

}  // namespace echovane
