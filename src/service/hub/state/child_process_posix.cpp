#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service/hub/state/child_process.h"

namespace zerlo {
namespace {

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// The parent's pid in /proc/<pid>/stat: the field after the state, which follows the command
// name (in parentheses, and the name itself may hold ')' or spaces).
pid_t parent_of(const char* pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return -1;
    char text[512];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    char* name_end = nullptr;
    for (char* at = text; *at != '\0'; ++at)
        if (*at == ')') name_end = at;
    if (name_end == nullptr) return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(name_end + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// The processes whose parent is this process: left by an earlier tree (the service starts
// nothing else), adopted or not yet reaped.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (parent_of(entry->d_name) == self) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(proc);
    return found;
}

// Ends and reaps every child the service still has. Each one reaped hands its own children to the
// service (it is their reaper), so this goes on until none is left: descendants that left the
// tree's group end too, and no zombie stays behind. A process cannot fork once SIGKILL is pending,
// so each round leaves only what the previous one killed had already started.
void end_adopted_children() {
    for (std::vector<pid_t> children = own_children(); !children.empty(); children = own_children()) {
        for (const pid_t pid : children) ::kill(pid, SIGKILL);
        for (const pid_t pid : children) reap(pid);
    }
}

}  // namespace

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void terminate_and_wait(ChildProcess& child) {
    if (child.pid <= 0) return;
    // Until it is reaped, the child (a zombie if it already ended) keeps its pid and its group's
    // id from being reused: both kills reach only its tree. The group's other members run on
    // after the child ended by itself; they end here.
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    reap(child.pid);
    child.pid = -1;
    end_adopted_children();
}

}  // namespace zerlo
