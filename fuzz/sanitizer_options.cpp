// Sanitizer defaults for the libFuzzer binaries, so a target behaves the same whether it is
// started by `make fuzz` or by hand.
//
// RapidJSON 1.1's internal stack adds an offset to its null pointer before the first
// allocation (internal/stack.h, Reserve). That is harmless in practice but undefined, and it
// fires on the first document parsed; its pointer-overflow check is therefore recoverable in
// this build, suppressed for that one header, and every other report still halts the run.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" ECHOVANE_FUZZ_SUPPRESSIONS;
}
