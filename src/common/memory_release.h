#pragma once
// Handing freed memory back to the system. glibc's allocator keeps the memory a program frees
// for its next requests, so a run that frees what a large set of targets held would otherwise
// keep its peak size for the rest of its life. Called where a run has just freed such a set
// (never per datagram or per tick); a no-op where the C library has no such call.

namespace echovane {

// Returns the allocator's free memory to the system where it can (glibc: malloc_trim(0), which
// also releases the free pages inside its heaps). Costs a walk over the heap: call it rarely.
void release_free_memory() noexcept;

// For a run that frees large sets of what it allocated while it goes on, on threads that end
// with them (the targets a reload adds, and their workers). glibc keeps a reserve of 128 KiB
// on top of every arena's heap and small freed blocks unmerged in its fast bins; an arena whose
// threads have ended never hands either back, and glibc never frees an arena. Without them a
// dead thread's arena shrinks to its header as its last blocks are freed. Small blocks are
// still cached per thread, so the usual paths cost the same. A no-op where the C library has
// no such settings.
void keep_allocator_lean() noexcept;

}  // namespace echovane
