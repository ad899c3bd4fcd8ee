/*
 * Hands the command line, program name included, to the launcher and returns its status.
 */
#include <span>

#include "main/launcher.h"

int main(int argc, char** argv) {
  return echovane::launcher::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
