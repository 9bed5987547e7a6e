#include "platform/run_job.h"

#include "platform/process_start.h"

#include <cstddef>

namespace {

// A process that asks to leave the job is let go: it says that it means to outlive the run, and
// refusing would make its start fail.
bool set_limits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

UniqueHandle make_job() {
    // No security attributes: the handle is not inherited, so that only this process's end
    // closes the job's last handle.
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job && !set_limits(job.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        job.reset();
    }
    return job;
}

// Room for an attribute list of one attribute, which takes 48 bytes on x64 Windows.
constexpr std::size_t attribute_list_capacity = 256;

// An attribute list that names one job for a new process. Empty (list() is nullptr) when the
// system has none of that size or no job lists.
class JobListAttribute {
  public:
    explicit JobListAttribute(HANDLE job) : job_(job) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0 || size > attribute_list_capacity) {
            return;
        }
        const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_);
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_,
                                       nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    JobListAttribute(const JobListAttribute&) = delete;
    JobListAttribute& operator=(const JobListAttribute&) = delete;
    ~JobListAttribute() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    // The attribute points at the handle: it must live as long as the list.
    HANDLE job_;
    alignas(void*) unsigned char storage_[attribute_list_capacity];
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

} // namespace

BOOL RunJob::create_process(const wchar_t* application_name, wchar_t* command_line,
                            SECURITY_ATTRIBUTES* process_attributes,
                            SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                            DWORD creation_flags, void* environment,
                            const wchar_t* current_directory, STARTUPINFOW* startup_info,
                            PROCESS_INFORMATION* process_information) {
    if (!job_) {
        job_ = make_job();
    }
    if (job_) {
        // Named at the creation rather than assigned afterwards, so that no instruction of the
        // process runs outside the job and no window is left in which an end of this process
        // leaves a new process behind, running or suspended.
        const JobListAttribute attribute(job_.get());
        if (attribute.list() != nullptr) {
            STARTUPINFOEXW extended{};
            extended.StartupInfo = *startup_info;
            extended.StartupInfo.cb = sizeof extended;
            extended.lpAttributeList = attribute.list();
            if (create_process_retrying(
                    application_name, command_line, process_attributes, thread_attributes,
                    inherit_handles, creation_flags | EXTENDED_STARTUPINFO_PRESENT, environment,
                    current_directory, &extended.StartupInfo, process_information)) {
                return TRUE;
            }
        }
    }
    // A failure that was not the job's fails here again, and its code is this call's.
    return create_process_retrying(application_name, command_line, process_attributes,
                                   thread_attributes, inherit_handles, creation_flags, environment,
                                   current_directory, startup_info, process_information);
}

void RunJob::let_go() {
    if (job_) {
        set_limits(job_.get(), 0);
        job_.reset();
    }
}
