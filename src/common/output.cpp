#include "common/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

namespace echovane {
namespace {

int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void write_stdout(std::string_view text) noexcept { (void)write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) noexcept { (void)write_all(STDERR_FILENO, text); }
int write_stdout_checked(std::string_view text) noexcept { return write_all(STDOUT_FILENO, text); }

void hold_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since the ones below it are open by now.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

std::string error_line(std::string_view message) { return fmt::format("Error: {}\n", message); }

void write_error(std::string_view message) noexcept {
  try {
    write_stderr(error_line(message));
  } catch (const std::exception&) {
    // Out of memory for the line: the exit status still tells the failure.
  }
}

}  // namespace echovane
