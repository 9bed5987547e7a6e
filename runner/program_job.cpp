#include "runner/program_job.h"

namespace {

// A process that asks to leave the job is let go: it says that it means to outlive the program,
// and refusing would make its start fail.
bool set_limits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

} // namespace

ProgramJob::ProgramJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (job_ && !set_limits(job_.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        job_.reset();
    }
}

void ProgramJob::take(HANDLE process) {
    if (job_ && !AssignProcessToJobObject(job_.get(), process)) {
        job_.reset();
    }
}

void ProgramJob::let_go() {
    if (job_) {
        set_limits(job_.get(), 0);
        job_.reset();
    }
}
