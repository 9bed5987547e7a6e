#pragma once
// The ordered stop of a parent run on a console event. The handler's thread may remove the run
// directory only once the main thread writes nothing more into it and will start no child, and
// it must not return (the default handler then ends the process) while a child is half
// created. So the main thread stops for good at points where nothing is half-done, or goes on
// to start the child under the lock, after which the handler deals with the running child.
// "Main thread" here is the thread that does the run's work (platform/work_thread.h).

#include <windows.h>

#include <atomic>

// One run's stop, zero-initialised before either thread uses it. lock guards
// main_thread_working and the decision whether the child is started; it is never held while the
// child runs. requested is set by the console handler's thread and read by the main thread at
// its safe points: between records and chunks, and under the lock before the child's start,
// which the handler's wait for main_thread_working then follows. main_thread_working is true
// from before the console handler is registered until the main thread has stopped at a safe
// point or has started the child; the handler waits on main_thread_settled while it is true.
struct RunStop {
    SRWLOCK lock;
    std::atomic<bool> requested;
    bool main_thread_working;
    CONDITION_VARIABLE main_thread_settled;
};

// Main thread, before the console handler is registered: from here until the child has been
// started, a handled console event waits for this thread to stop.
void begin_stoppable_run(RunStop& stop);

// Main thread, at a point where nothing is half-done (no file open, no child being created):
// once a console event has asked for a stop, the thread stops here and never returns.
void stop_here_if_requested(RunStop& stop);

// Main thread, around the child's creation. begin_child_start takes the lock and stops the
// thread for good if a stop has been asked for; end_child_start, once the child's handle has
// been published and the child resumed, marks the child as started and releases the lock.
void begin_child_start(RunStop& stop);
void end_child_start(RunStop& stop);

// Main thread, around the creation of a child while other threads still unpack: the thread
// must not stop there, with files still being written. try_begin_child_creation takes the lock
// and returns true, or returns false without it once a stop has been asked for (no child is
// then made); end_child_creation releases the lock and leaves the thread working. The child
// is started later, between begin_child_start and end_child_start.
bool try_begin_child_creation(RunStop& stop);
void end_child_creation(RunStop& stop);

// Console handler's thread: asks for the stop and returns once the main thread has stopped or
// has started the child.
void request_stop_and_wait(RunStop& stop);
