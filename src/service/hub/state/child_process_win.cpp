#include <windows.h>

#include <vector>

#include "service/hub/state/child_process.h"

namespace zerlo {
namespace {

// Waits for every process still in `job`: those that the job's termination has not finished
// ending yet. A process id from the list is only trusted while its process is in the job, since
// the id of one that has ended may already name another process.
void wait_for_job_members(HANDLE job) {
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
            HANDLE member = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
            if (member == nullptr) member = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
            if (member == nullptr) continue;
            BOOL in_job = FALSE;
            if (IsProcessInJob(member, job, &in_job) && in_job) {
                WaitForSingleObject(member, INFINITE);
                waited = true;
            }
            CloseHandle(member);
        }
        // Nothing left that could be waited for: the list is empty, or holds only ids that no
        // longer name a member.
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
    if (child.job) wait_for_job_members(child.job.get());
}

}  // namespace zerlo
