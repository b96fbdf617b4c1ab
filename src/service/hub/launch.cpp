#include "service/hub/launch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "service/hub/child_slot.h"
#include "service/hub/launch_platform.h"
#include "service/hub/line_splitter.h"
#include "service/hub/log_ring.h"

namespace zerlo {
namespace {

// The reader thread: copies the child's standard error into LogRing line by line until every
// write end of the pipe is closed or a read fails. Lines that are not UTF-8 are kept (lossily)
// so that the child's later lines are not lost and its writes never start failing.
void read_child_output(PipeEnd pipe) {
    std::unique_ptr<char[]> buffer(new char[READER_BUFFER_SIZE]);
    LineSplitter splitter;
    auto push = [](std::string line) { push_log_line(std::move(line)); };
    for (;;) {
        std::ptrdiff_t got = read_pipe(pipe, buffer.get(), READER_BUFFER_SIZE);
        if (got < 0) return;  // a failing read ends the capture; the partial line is dropped
        if (got == 0) break;
        splitter.feed(std::string_view(buffer.get(), static_cast<std::size_t>(got)), push);
    }
    splitter.finish(push);
}

[[noreturn]] void fail_thread_start(const char* what) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", what);
    std::fflush(stderr);
    std::_Exit(101);
}

void start_reader_thread(PipeEnd pipe) {
    try {
        std::thread(read_child_output, std::move(pipe)).detach();
    } catch (const std::system_error& error) {
        fail_thread_start(error.what());
    }
}

}  // namespace

std::string launch_child(std::string_view path, std::string_view arg, const AdmittedFile& image) {
    ChildSlot& slot = child_slot();
    // One hold of the lock from the stop of the old child to the record of the new one, so two
    // overlapping launches can never leave a child running that the slot does not know about.
    std::lock_guard lock(slot.mutex);
    stop_child_locked(slot);
    auto created = create_child(path, arg, image);
    if (!created) {
        push_log_line(created.error());
        return std::move(created.error());
    }
    slot.child = std::move(created->process);
    start_reader_thread(std::move(created->stderr_read));
    return {};
}

}  // namespace zerlo
