#pragma once
// The job that holds the processes a launcher starts for its run (the child, and whatever the
// child starts in turn) while the launcher waits for them. It ends every process in it when its
// last handle closes, and that handle is the launcher's alone, never inherited: a forced end of
// the launcher (TerminateProcess, Task Manager's "End task", a CI job's timeout that ends the
// process it started) makes the system close it, and nothing of the run lives on in a run
// directory whose owner is gone. A run that ends normally lets go of the job first, so that an
// instance that the application started of itself, which holds the run directory, runs on, and
// so does what it starts.
//
// A process that starts a child with CREATE_BREAKAWAY_FROM_JOB lets that child leave the job. A
// job that holds the launcher itself stays over this one (the system nests them), so a caller
// that ends its own job still ends the whole run. A launcher ended between the creation of a
// process and its assignment, a few instructions apart, leaves that process suspended outside
// the job, as it would leave one created suspended for any other reason.

#include "platform/unique_handle.h"

#include <windows.h>

// A job that ends its processes when its last handle closes, and lets a process that asks to
// leave it go; none where the system makes none. The handle is not inherited.
UniqueHandle make_kill_on_close_job();

// What is still in job runs on once its handle is closed; job is closed here.
void let_go_of_job(UniqueHandle& job);

class RunJob {
  public:
    // create_process_retrying (platform/process_start.h) with the same parameters and result,
    // the new process put into the job before it runs its first instruction (it is created
    // suspended, and resumed unless creation_flags ask for it suspended); the job is made at the
    // first call. Where the system makes no such job, or refuses the process in it (a job that
    // holds this one and allows no nesting), the process runs without it. A failed start is
    // that start's own: it is not made again without the job.
    BOOL create_process(const wchar_t* application_name, wchar_t* command_line,
                        SECURITY_ATTRIBUTES* process_attributes,
                        SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                        DWORD creation_flags, void* environment, const wchar_t* current_directory,
                        STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

    // The run has ended normally: what is still in the job is left to run once the job's handle
    // is closed, here or by the end of this process.
    void let_go();

  private:
    UniqueHandle job_;
};
