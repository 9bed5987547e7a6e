#pragma once
// The job that holds the program of a run and whatever it starts. While the runner waits, the
// job ends them all when its handle closes: when the launcher ends the runner's process after a
// console event's grace, the system closes the handle and nothing of the program lives on with
// its files in a run directory that is about to go. A program that has ended by itself lets go
// of the job first, so that what it left running in the background keeps running.

#include "platform/unique_handle.h"

#include <windows.h>

class ProgramJob {
  public:
    // A job that ends its processes when its last handle closes; none when the system makes
    // none (the program then runs without one, as before jobs were used).
    ProgramJob();

    // Puts process, created suspended and not yet resumed, into the job. A process that cannot
    // join (a system that refuses the nesting under the job that holds this one) runs outside.
    void take(HANDLE process);

    // The program has ended: the processes that it started are left to run.
    void let_go();

  private:
    UniqueHandle job_;
};
