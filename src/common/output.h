#pragma once
// Whole lines to standard output and standard error, each with one write(2) (continued after
// a partial write), so a pipe gets every statistics line at once. Every writer of standard
// error (these functions and the log) goes through write_stderr_checked, which holds one
// process-wide lock for the whole line, so lines from different tasks and threads never
// interleave, however long they are and however slowly standard error is read. A failed write
// is dropped: output that cannot be written never stops a measurement.
#include <string>
#include <string_view>

namespace echovane {

void write_stdout(std::string_view text) noexcept;
void write_stderr(std::string_view text) noexcept;
// write_stderr that tells the errno of a write that failed, or 0.
[[nodiscard]] int write_stderr_checked(std::string_view text) noexcept;
// write_stdout for text the caller must know was written: 0, or the errno of the write that
// failed.
[[nodiscard]] int write_stdout_checked(std::string_view text) noexcept;

// Makes sure descriptors 0, 1 and 2 are open, before anything else opens a descriptor: a
// closed one is taken by /dev/null opened for reading only. Otherwise the first socket or
// poller would become "standard output", lines would go into it, and a write to the closed
// output would not fail with the error it really has (EBADF).
void hold_standard_descriptors() noexcept;

// "Error: <message>\n", the form of every message that ends the process with status 1.
std::string error_line(std::string_view message);
// error_line(message) to standard error.
void write_error(std::string_view message) noexcept;

}  // namespace echovane
