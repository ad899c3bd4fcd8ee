#pragma once
// The process entry's start-up sequence: runtime, command line, checks, logging, dispatch
// mode, collector configuration, then the selected mode's run.
#include <span>

namespace echovane::launcher {

// Runs the whole program and returns the process exit status: 0 after help, version, the
// example configuration or a finished run; 1 after a refused setting or a start-up failure;
// 2 after a usage error.
int run(std::span<const char* const> args);

}  // namespace echovane::launcher
