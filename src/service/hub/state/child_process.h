#pragma once
// The record of one launched child, per platform. It owns its operating-system handles.
//
// A child and everything it starts form its tree, and the tree is ended as a whole: Windows puts
// the child into a job object of its own before it runs, POSIX makes it lead a process group of
// its own and the service adopts descendants that leave that group (adopt_orphans). A child that
// ends by itself leaves its descendants running until the record is stopped; a service that ends
// leaves the tree alone (no kill-on-close, no parent-death signal).
#ifdef _WIN32
#include "service/hub/platform/unique_handle.h"
#else
#include <sys/types.h>
#endif

namespace zerlo {

#ifdef _WIN32
struct ChildProcess {
    UniqueHandle process;
    UniqueHandle thread;
    UniqueHandle job;  // holds the child and every process it starts
};
#else
// A child not yet reaped; it leads the process group whose id is its pid. Discarding the record
// without terminate_and_wait would leave a zombie, so the only way out of ChildSlot is stop_child.
struct ChildProcess {
    pid_t pid = -1;
};

// Makes the service the reaper of its children's orphans (PR_SET_CHILD_SUBREAPER), so that a
// descendant that leaves the child's process group is still found as a child of the service when
// its parent ends. Called once when the host starts; false if the system refused.
bool adopt_orphans();
#endif

// Ends the child's whole tree (Windows: the job, exit code 1; POSIX: SIGKILL to the group, then to
// every process the service adopted), ignoring a failure such as "already ended", then waits
// without limit for the child and its tree to end and reaps what the service must reap.
void terminate_and_wait(ChildProcess& child);

}  // namespace zerlo
