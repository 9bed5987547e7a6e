/*
 * Runs a procedure on a new thread and blocks the caller until it returns, with a record on the
 * caller's stack carrying argument and result.
 */
#include "platform/work_thread.h"

#include "platform/unique_handle.h"

#include <windows.h>

namespace {

struct Work {
    WorkProcedure procedure;
    void* argument;
    int result;
};

DWORD WINAPI run_work(void* parameter) {
    Work& work = *static_cast<Work*>(parameter);
    work.result = work.procedure(work.argument);
    return 0;
}

} // namespace

int run_while_first_thread_waits(WorkProcedure procedure, void* argument) {
    Work work = {procedure, argument, 0};
    const UniqueHandle thread(CreateThread(nullptr, 0, run_work, &work, 0, nullptr));
    if (!thread) {
        return procedure(argument);
    }
    // Without this wait, work would go out of scope while the thread still uses it.
    WaitForSingleObject(thread.get(), INFINITE);
    return work.result;
}
