#include "platform/run_job.h"

#include "platform/process_start.h"

namespace {

// A process that asks to leave the job is let go: it says that it means to outlive the run, and
// refusing would make its start fail.
bool set_limits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

} // namespace

UniqueHandle make_kill_on_close_job() {
    // No security attributes: the handle is not inherited, so that only this process's end
    // closes the job's last handle.
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job && !set_limits(job.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        job.reset();
    }
    return job;
}

void let_go_of_job(UniqueHandle& job) {
    if (job) {
        set_limits(job.get(), 0);
        job.reset();
    }
}

BOOL RunJob::create_process(const wchar_t* application_name, wchar_t* command_line,
                            SECURITY_ATTRIBUTES* process_attributes,
                            SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                            DWORD creation_flags, void* environment,
                            const wchar_t* current_directory, STARTUPINFOW* startup_info,
                            PROCESS_INFORMATION* process_information) {
    if (!job_) {
        job_ = make_kill_on_close_job();
    }
    // Suspended until it is in the job, so that nothing it starts escapes the job. One start
    // only, whatever the job does: a start that fails is reported as its own failure.
    if (!create_process_retrying(application_name, command_line, process_attributes,
                                 thread_attributes, inherit_handles,
                                 creation_flags | CREATE_SUSPENDED, environment, current_directory,
                                 startup_info, process_information)) {
        return FALSE;
    }
    if (job_ && !AssignProcessToJobObject(job_.get(), process_information->hProcess)) {
        job_.reset();
    }
    if ((creation_flags & CREATE_SUSPENDED) == 0 &&
        ResumeThread(process_information->hThread) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        TerminateProcess(process_information->hProcess, 0);
        CloseHandle(process_information->hThread);
        CloseHandle(process_information->hProcess);
        *process_information = {};
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

void RunJob::let_go() {
    let_go_of_job(job_);
}
