#pragma once
// The ordered stop of a parent run on a console event. The handler's thread may remove the run
// directory only once the main thread writes nothing more into it and will start no child, and
// it must not return (the default handler then ends the process) while a child is half
// created. So the main thread stops for good at points where nothing is half-done, or goes on
// to start the child under the lock, after which the handler deals with the running child.
// "Main thread" here is the thread that does the run's work (platform/work_thread.h).

// Main thread, before the console handler is registered: from here until the child has been
// started, a handled console event waits for this thread to stop.
void begin_stoppable_run();

// Main thread, at a point where nothing is half-done (no file open, no child being created):
// once a console event has asked for a stop, the thread stops here and never returns.
void stop_here_if_requested();

// Main thread, around the child's creation. begin_child_start takes the lock and stops the
// thread for good if a stop has been asked for; end_child_start, once the child's handle has
// been published and the child resumed, marks the child as started and releases the lock.
void begin_child_start();
void end_child_start();

// Main thread, around the creation of a child while other threads still unpack: the thread
// must not stop there, with files still being written. try_begin_child_creation takes the lock
// and returns true, or returns false without it once a stop has been asked for (no child is
// then made); end_child_creation releases the lock and leaves the thread working. The child
// is started later, between begin_child_start and end_child_start.
bool try_begin_child_creation();
void end_child_creation();

// Console handler's thread: asks for the stop and returns once the main thread has stopped or
// has started the child.
void request_stop_and_wait();
