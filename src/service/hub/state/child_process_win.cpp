#include <windows.h>

#include <vector>

#include "service/hub/state/child_process.h"

namespace zerlo {
namespace {

// After the job's termination, waits until none of its processes runs. A process that was being
// created while the job was terminated may join it afterwards: each round ends what it finds still
// running, until a round finds nothing. A process id from the list is only trusted while its
// process is in the job, since the id of one that has ended may already name another process.
void wait_for_job_end(HANDLE job) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 64 * sizeof(ULONG_PTR));
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                       nullptr) &&
            GetLastError() != ERROR_MORE_DATA)
            return;
        bool waited = false;
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
            const auto id = static_cast<DWORD>(list->ProcessIdList[i]);
            // Wine answers IsProcessInJob only with the full query right; Windows takes either.
            constexpr DWORD access = SYNCHRONIZE | PROCESS_TERMINATE;
            UniqueHandle member(OpenProcess(access | PROCESS_QUERY_INFORMATION, FALSE, id));
            if (!member) member.reset(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
            if (!member) continue;
            BOOL in_job = FALSE;
            if (IsProcessInJob(member.get(), job, &in_job) && in_job &&
                WaitForSingleObject(member.get(), 0) == WAIT_TIMEOUT) {
                TerminateProcess(member.get(), 1);
                WaitForSingleObject(member.get(), INFINITE);
                waited = true;
            }
        }
        // Every listed process had ended already, or the list is empty: nothing of the tree runs.
        if (!waited) return;
    }
}

}  // namespace

void terminate_and_wait(ChildProcess& child) {
    if (!child.process) return;
    // The whole tree ends with exit code 1, the child's descendants too, even after the child
    // itself ended. Both calls fail harmlessly when there is nothing left to end.
    if (child.job) TerminateJobObject(child.job.get(), 1);
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.process.get(), &exit_code);
    if (child.job) wait_for_job_end(child.job.get());
}

}  // namespace zerlo
