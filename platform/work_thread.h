#pragma once
// Runs the parent's work on a thread of its own while the process's first thread only waits.
//
// Under Wine a console event reaches a process as a signal to its first thread, and the
// signal's handler creates the thread that runs the console handlers right there, inside
// whatever the first thread was doing. When that was an allocation in the C library (as most
// of a process creation or a file's opening is), the creation waits for the allocator's lock
// that the same thread holds, and the process hangs for good with its run directory. A first
// thread that only waits is interrupted in the wait, where it holds no lock.

using WorkProcedure = int (*)(void* argument);

// The procedure's result; work runs on the calling thread when no thread can be made.
int run_while_first_thread_waits(WorkProcedure work, void* argument);
