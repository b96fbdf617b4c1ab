#include <windows.h>

#include <array>
#include <memory>

#include "service/hub/launch/command_line.h"
#include "service/hub/launch/launch_platform.h"
#include "service/hub/platform/final_path_win.h"
#include "service/hub/platform/os_error.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {

namespace {

using Failure = Unexpected<std::string>;

Failure os_failure(DWORD code) { return Failure{os_error_text(code)}; }

// An inheritable copy of one of the service's standard handles; none when the service has none.
UniqueHandle inheritable_standard_handle(DWORD which) {
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return UniqueHandle(copy);
}

// A process-thread attribute list holding only the handle list; the handles must outlive it.
class HandleListAttribute {
public:
    HandleListAttribute() = default;
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;
    ~HandleListAttribute() {
        if (initialized_) DeleteProcThreadAttributeList(list());
    }

    // 0 on success, else the error code.
    DWORD init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return GetLastError();
        storage_ = std::make_unique<unsigned char[]>(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return GetLastError();
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr))
            return GetLastError();
        return 0;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }

private:
    std::unique_ptr<unsigned char[]> storage_;
    bool initialized_ = false;
};

}  // namespace

Expected<CreatedChild, std::string> create_child(std::string_view path, std::string_view arg,
                                                 const AdmittedFile& image) {
    if (arg.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return Failure{"nul byte found in provided data"};
    std::optional<std::wstring> command_line = to_utf16(child_command_line(path, arg));
    if (!command_line) return os_failure(ERROR_NO_UNICODE_TRANSLATION);
    // Windows refuses a command line of more than 32767 characters with its terminator; refused
    // here as well, because Wine would cut it and so change the argument.
    if (command_line->size() > 32766) return os_failure(ERROR_FILENAME_EXCED_RANGE);

    // The file that was hashed, not whatever `path` leads to by now.
    Expected<std::wstring, std::uint32_t> application = final_path(image.handle);
    if (!application) return os_failure(application.error());

    // Both ends start non-inheritable; only the child's copy of the write end is inheritable, and
    // the explicit list below keeps it from leaking into any other child.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return os_failure(GetLastError());
    PipeEnd stderr_read(read_end);
    UniqueHandle own_write(write_end);
    HANDLE inheritable_write = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own_write.get(), GetCurrentProcess(), &inheritable_write, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return os_failure(GetLastError());
    const UniqueHandle stderr_write(inheritable_write);
    own_write.reset();

    const UniqueHandle stdin_copy = inheritable_standard_handle(STD_INPUT_HANDLE);
    const UniqueHandle stdout_copy = inheritable_standard_handle(STD_OUTPUT_HANDLE);

    std::array<HANDLE, 3> inherited{};
    std::size_t inherited_count = 0;
    for (const UniqueHandle* handle : {&stdin_copy, &stdout_copy, &stderr_write})
        if (handle->valid()) inherited[inherited_count++] = handle->get();
    HandleListAttribute attribute;
    if (const DWORD error = attribute.init(inherited.data(), inherited_count); error != 0) return os_failure(error);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdin_copy.get();
    startup.StartupInfo.hStdOutput = stdout_copy.get();
    startup.StartupInfo.hStdError = stderr_write.get();
    startup.lpAttributeList = attribute.list();

    // The child's tree: everything it starts joins the job, which lets no process break away, and
    // ending the job ends them all. No limit is set, kill-on-close included: the tree outlives a
    // service that ends.
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return os_failure(GetLastError());

    // Suspended until it is in the job, so that not one instruction of it runs outside.
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup.StartupInfo, &created))
        return os_failure(GetLastError());
    ChildProcess child{UniqueHandle(created.hProcess), UniqueHandle(created.hThread), UniqueHandle()};
    if (!AssignProcessToJobObject(job.get(), child.process.get()) || ResumeThread(child.thread.get()) == DWORD(-1)) {
        const DWORD error = GetLastError();
        terminate_and_wait(child);
        return os_failure(error);
    }
    child.job = std::move(job);
    // The child's copies of the standard handles close with this scope, so the pipe ends when the
    // child (and whatever inherited it from the child) has closed its write end.
    return CreatedChild{std::move(child), std::move(stderr_read)};
}

std::ptrdiff_t read_pipe(const PipeEnd& pipe, char* buffer, std::size_t size) {
    const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buffer, wanted, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace zerlo
