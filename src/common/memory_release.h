#pragma once
// Handing freed memory back to the system. glibc's allocator keeps the memory a program frees
// for its next requests, so a run that frees what a large set of targets held would otherwise
// keep its peak size for the rest of its life. Called where a run has just freed such a set
// (never per datagram or per tick); a no-op where the C library has no such call.

namespace echovane {

// Returns the allocator's free memory to the system where it can (glibc: malloc_trim(0), which
// also releases the free pages inside its heaps). Costs a walk over the heap: call it rarely.
void release_free_memory() noexcept;

}  // namespace echovane
