#pragma once
// Test helper: standard error swapped for a pipe for the lifetime of the object, so that a
// test can read exactly what the log wrote.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace echovane::testing {

class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_fd_ = fds[0];
      saved_ = ::dup(2);
      ::dup2(fds[1], 2);
      ::close(fds[1]);
      ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  bool ok() const { return read_fd_ >= 0 && saved_ >= 0; }

  // Everything written since the last call (lines are written whole, so nothing is cut).
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
};

}  // namespace echovane::testing
