#pragma once
// Whole lines to standard output and standard error, each with one write(2) (continued after
// a partial write), so lines from different tasks and threads never interleave and a pipe
// gets every statistics line at once. A failed write is dropped: output that cannot be
// written never stops a measurement.
#include <string>
#include <string_view>

namespace echovane {

void write_stdout(std::string_view text) noexcept;
void write_stderr(std::string_view text) noexcept;

// "Error: <message>\n", the form of every message that ends the process with status 1.
std::string error_line(std::string_view message);
// error_line(message) to standard error.
void write_error(std::string_view message) noexcept;

}  // namespace echovane
