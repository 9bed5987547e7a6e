/*
 * Ties a process to a kill-on-close job, and drops the job when assignment fails.
 */
#include "runner/program_job.h"

#include "platform/run_job.h"

ProgramJob::ProgramJob() : job_(make_kill_on_close_job()) {}

void ProgramJob::take(HANDLE process) {
    if (job_ && !AssignProcessToJobObject(job_.get(), process)) {
        job_.reset();
    }
}

void ProgramJob::let_go() {
    let_go_of_job(job_);
}
