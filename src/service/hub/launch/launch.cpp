#include "service/hub/launch/launch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "service/hub/state/child_slot.h"
#include "service/hub/launch/launch_platform.h"
#include "service/hub/launch/line_splitter.h"
#include "service/hub/state/log_ring.h"
#include "service/hub/platform/os_error.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

// The reader thread runs before the child exists, so that a thread the system refuses costs no
// child. It waits here for the pipe of the child, or for nothing when the creation failed.
struct ReaderHandoff {
    std::mutex mutex;
    std::condition_variable given;
    bool done = false;
    std::optional<PipeEnd> pipe;

    void give(std::optional<PipeEnd> end) {
        {
            std::lock_guard lock(mutex);
            pipe = std::move(end);
            done = true;
        }
        given.notify_one();
    }
};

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

void reader_main(void* context) {
    std::unique_ptr<std::shared_ptr<ReaderHandoff>> owned(static_cast<std::shared_ptr<ReaderHandoff>*>(context));
    ReaderHandoff& handoff = **owned;
    std::optional<PipeEnd> pipe;
    {
        std::unique_lock lock(handoff.mutex);
        handoff.given.wait(lock, [&handoff] { return handoff.done; });
        pipe = std::move(handoff.pipe);
    }
    owned.reset();
    if (pipe) read_child_output(std::move(*pipe));
}

std::string launch_failure(std::string text) {
    push_log_line(text);
    return text;
}

}  // namespace

std::string launch_child_with(std::string_view path, std::string_view arg, const AdmittedFile& image,
                              ReaderStart start_reader) {
    ChildSlot& slot = child_slot();
    // One hold of the lock from the stop of the old child to the record of the new one, so two
    // overlapping launches can never leave a child running that the slot does not know about.
    std::lock_guard lock(slot.mutex);
    stop_child_locked(slot);

    auto handoff = std::make_shared<ReaderHandoff>();
    auto* context = new std::shared_ptr<ReaderHandoff>(handoff);
    if (const std::uint32_t error = start_reader(reader_main, context); error != 0) {
        delete context;
        return launch_failure(os_error_text(error));
    }
    auto created = create_child(path, arg, image);
    if (!created) {
        handoff->give(std::nullopt);
        return launch_failure(std::move(created.error()));
    }
    slot.child = std::move(created->process);
    handoff->give(std::move(created->stderr_read));
    return {};
}

std::string launch_child(std::string_view path, std::string_view arg, const AdmittedFile& image) {
    return launch_child_with(path, arg, image, start_detached_thread);
}

}  // namespace zerlo
