#pragma once
// Scheduler hints for threads whose work per wake-up is a few microseconds.

namespace echovane::runtime {

// Asks the scheduler for the shortest time slice for the calling thread, once per thread.
// A thread woken by a datagram is then run at once on a processor whose current task has a
// longer slice, instead of waiting for that task to sleep or use up its own slice. It takes no
// more processor time, and its share stays what its nice value gives it.
//
// Linux 6.12 and later read the slice of a normal-policy thread from sched_setattr(2); earlier
// kernels and other systems ignore the request, and a failure changes nothing, so nothing is
// reported. A thread that runs under another policy (batch, idle or real-time, as set with
// chrt(1)) is left as it is.
void prefer_short_slices() noexcept;

}  // namespace echovane::runtime
