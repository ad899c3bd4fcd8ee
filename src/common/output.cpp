#include "common/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

namespace echovane {
namespace {

// Every line for standard error is written under this one lock. A pipe takes a write above
// PIPE_BUF (4096 bytes on Linux) in pieces as its reader drains it, and another thread's write
// can land between two pieces; a short write continued later is no better. Holding the lock
// for the whole line is what keeps lines whole.
std::mutex g_stderr_lock;

// Writes all of `text`, continuing after a short write, a signal, or a full non-blocking
// descriptor (which someone sharing its open file may have made so): the rest of a line is
// never dropped while the descriptor can still take it.
int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

void write_stdout(std::string_view text) noexcept { (void)write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) noexcept { (void)write_stderr_checked(text); }
int write_stderr_checked(std::string_view text) noexcept {
  const std::lock_guard lock(g_stderr_lock);
  return write_all(STDERR_FILENO, text);
}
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
