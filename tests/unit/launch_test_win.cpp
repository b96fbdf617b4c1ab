// What only the Windows launch can show from inside: inheritance, exit code, handle count, and
// that the program run is the file that was hashed.
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/launch/command_line.h"
#include "service/hub/launch/launch.h"
#include "service/hub/state/log_ring.h"
#include "service/hub/platform/os_error.h"
#include "service/hub/platform/utf16_win.h"
#include "sample_child_support.h"
#include "test_support.h"

namespace zerlo {
namespace {

// A copy of the slot's process handle, so the test can watch the child after the slot lets go.
UniqueHandle held_process() {
    ChildSlot& slot = child_slot();
    std::lock_guard lock(slot.mutex);
    HANDLE copy = nullptr;
    if (!slot.child || !DuplicateHandle(GetCurrentProcess(), slot.child->process.get(), GetCurrentProcess(), &copy, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS))
        return {};
    return UniqueHandle(copy);
}

UniqueHandle launch_sleeping_child() {
    EXPECT_EQ(test::launch_sample_child("@sleep:60000"), "");
    return held_process();
}

bool is_running(const UniqueHandle& process) { return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; }

// The handles this process holds, found by probing handle values (Wine's GetProcessHandleCount
// always reports 0). Handle values are multiples of 4 and reused lowest first, so a long run of
// unused values ends the table.
DWORD handle_count() {
    DWORD count = 0;
    DWORD unused_run = 0;
    for (std::uintptr_t value = 4; unused_run < 4096; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            unused_run = 0;
        } else {
            ++unused_run;
        }
    }
    return count;
}

// The handle count once it has stopped moving (readers of ended children close theirs by themselves).
DWORD settled_handle_count() {
    DWORD count = handle_count();
    test::eventually([&] {
        Sleep(50);
        return std::exchange(count, handle_count()) == count;
    });
    return count;
}

class WindowsLaunch : public ::testing::Test {
protected:
    void TearDown() override { stop_child(); }
};

TEST_F(WindowsLaunch, ChildInheritsNoInheritablePipeOfTheService) {
    // Inheritable on purpose: only the explicit handle list keeps it out of the child.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    UniqueHandle child = launch_sleeping_child();
    ASSERT_TRUE(child.valid());
    writer.reset();
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    EXPECT_FALSE(peeked) << "the child holds the write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(is_running(child));
}

TEST_F(WindowsLaunch, ChildInheritsNoSocketOfTheService) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    struct Cleanup {
        ~Cleanup() { WSACleanup(); }
    } cleanup;
    // socket() makes inheritable handles, as a server's sockets are unless told otherwise.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    closesocket(listener);

    UniqueHandle child = launch_sleeping_child();
    ASSERT_TRUE(child.valid());
    closesocket(accepted);
    // Bounded: a leaked copy would keep the connection open until the child ends.
    DWORD timeout_ms = 10000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    char byte = 0;
    const int got = recv(client, &byte, 1, 0);
    const int error = WSAGetLastError();
    closesocket(client);
    // The service's close is seen at once: end of stream or a reset, never the timeout.
    EXPECT_TRUE(got == 0 || (got < 0 && error != WSAETIMEDOUT)) << got << " " << error;
    EXPECT_TRUE(is_running(child));
}

TEST_F(WindowsLaunch, ReaderOfAReplacedChildEndsWhileTheNewChildRuns) {
    // No child holds a pipe end that is not its own: once the first child is stopped, its reader
    // sees the end of its stream although the second child runs, and closes its handles.
    stop_child();
    ASSERT_EQ(test::launch_sample_child("@sleep:60000"), "");
    const DWORD with_one = settled_handle_count();
    ASSERT_EQ(test::launch_sample_child("@sleep:60000"), "");
    // One of slack for whatever the system opens meanwhile; a kept reader holds several.
    EXPECT_TRUE(test::eventually([&] { return handle_count() <= with_one + 1; }))
        << handle_count() << " vs " << with_one;
}

// ---- the child's tree ----

DWORD process_id(const UniqueHandle& process) { return GetProcessId(process.get()); }

// The copies of the sample child that `parent` created, opened for waiting (by name: Wine may
// start a conhost.exe for a child without a console). The creator's id stays recorded after the
// creator ended.
std::vector<UniqueHandle> created_by(DWORD parent) {
    std::vector<UniqueHandle> found;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) continue;
        if (_wcsicmp(entry.szExeFile, L"sample_child.exe") != 0) continue;
        // Wine answers IsProcessInJob only with the full query right.
        UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID));
        if (process) found.push_back(std::move(process));
    }
    return found;
}

// The two copies a child started with `grandchild:` and `escape:` before it wrote `ready`.
std::vector<UniqueHandle> started_tree(const UniqueHandle& child, const std::string& ready) {
    EXPECT_TRUE(test::eventually([&] { return test::last_logged_line() == ready; }));
    std::vector<UniqueHandle> descendants = created_by(process_id(child));
    EXPECT_EQ(descendants.size(), 2u);
    return descendants;
}

std::string tree_script(const std::string& ready) {
    return "@grandchild:60000,escape:60000,err:" + test::to_hex(ready + "\n") + ",sleep:60000";
}

bool ended_with_code_one(const UniqueHandle& process) {
    DWORD exit_code = 0;
    return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 && GetExitCodeProcess(process.get(), &exit_code) &&
           exit_code == 1;
}

bool logged(const std::string& line) {
    const auto lines = test::logged_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(WindowsLaunch, StopEndsTheWholeTreeAndItsReader) {
    ASSERT_EQ(test::launch_sample_child("@sleep:60000"), "");
    stop_child();
    const DWORD before = settled_handle_count();
    ASSERT_EQ(test::launch_sample_child(tree_script("stopped tree started")), "");
    UniqueHandle child = held_process();
    ASSERT_TRUE(child.valid());
    BOOL in_job = FALSE;
    EXPECT_TRUE(IsProcessInJob(child.get(), nullptr, &in_job) && in_job);
    std::vector<UniqueHandle> descendants = started_tree(child, "stopped tree started");
    // The job refuses to let a process break away; the copy starts inside it instead.
    EXPECT_TRUE(logged("breakaway refused"));
    for (const UniqueHandle& process : descendants)
        EXPECT_TRUE(IsProcessInJob(process.get(), nullptr, &in_job) && in_job);
    EXPECT_EQ(stop_child(), "");
    // stop_child waited for the whole tree.
    EXPECT_TRUE(ended_with_code_one(child));
    for (const UniqueHandle& process : descendants) EXPECT_TRUE(ended_with_code_one(process));
    child.reset();
    descendants.clear();
    // Nothing holds the pipe's write end any more: the reader has read to its end and closed it.
    EXPECT_TRUE(test::eventually([&] { return handle_count() <= before + 3; })) << handle_count() << " vs " << before;
}

TEST_F(WindowsLaunch, ReplacementEndsTheOldTree) {
    ASSERT_EQ(test::launch_sample_child(tree_script("replaced tree started")), "");
    UniqueHandle first = held_process();
    ASSERT_TRUE(first.valid());
    const std::vector<UniqueHandle> descendants = started_tree(first, "replaced tree started");
    UniqueHandle second = launch_sleeping_child();
    EXPECT_TRUE(ended_with_code_one(first));
    for (const UniqueHandle& process : descendants) EXPECT_TRUE(ended_with_code_one(process));
    EXPECT_TRUE(is_running(second));
}

TEST_F(WindowsLaunch, ChildThatEndsByItselfLeavesItsTreeUntilTheNextStop) {
    ASSERT_EQ(test::launch_sample_child("@grandchild:60000,escape:60000,exit:0"), "");
    UniqueHandle child = held_process();
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(WaitForSingleObject(child.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    const std::vector<UniqueHandle> descendants = created_by(process_id(child));
    ASSERT_EQ(descendants.size(), 2u);
    Sleep(200);
    for (const UniqueHandle& process : descendants) EXPECT_TRUE(is_running(process));
    EXPECT_EQ(stop_child(), "");
    for (const UniqueHandle& process : descendants) EXPECT_TRUE(ended_with_code_one(process));
}

TEST_F(WindowsLaunch, StoppedChildEndsWithExitCodeOne) {
    UniqueHandle child = launch_sleeping_child();
    ASSERT_TRUE(child.valid());
    ASSERT_TRUE(is_running(child));
    EXPECT_EQ(stop_child(), "");
    // stop_child waited: the child has ended when it returns.
    EXPECT_EQ(WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.get(), &exit_code));
    EXPECT_EQ(exit_code, 1u);
}

TEST_F(WindowsLaunch, ReplacedChildEndsWithExitCodeOneBeforeTheNewOneRuns) {
    UniqueHandle first = launch_sleeping_child();
    ASSERT_TRUE(first.valid());
    UniqueHandle second = launch_sleeping_child();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(first.get(), &exit_code));
    EXPECT_EQ(exit_code, 1u);
    EXPECT_TRUE(is_running(second));
}

TEST_F(WindowsLaunch, ChildThatEndedByItselfKeepsItsExitCode) {
    ASSERT_EQ(test::launch_sample_child("@exit:7"), "");
    UniqueHandle child = held_process();
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(WaitForSingleObject(child.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(stop_child(), "");
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.get(), &exit_code));
    EXPECT_EQ(exit_code, 7u);
}

TEST_F(WindowsLaunch, LongestCommandLineRunsAndALongerOneIsRefused) {
    // 32767 characters with the terminator is the most Windows takes; the argument must never
    // arrive cut (Wine would cut it).
    const std::string path = test::sample_child_path();
    const std::size_t head = to_utf16(child_command_line(path, "x"))->size() - 1;
    const std::string longest(32766 - head, 'x');
    ASSERT_EQ(to_utf16(child_command_line(path, longest))->size(), 32766u);
    ASSERT_EQ(test::launch_sample_child(longest), "");
    const std::string echoed = "arg1=" + test::to_hex(longest);
    EXPECT_TRUE(test::eventually([&] { return test::last_logged_line() == echoed; }))
        << test::last_logged_line().size();
    EXPECT_EQ(test::launch_sample_child(longest + "x"), os_error_text(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(WindowsLaunch, ManyCyclesLeakNoHandle) {
    // One cycle first, so that what is created once per process (slot, ring, threads' pools)
    // is there before counting.
    ASSERT_EQ(test::launch_sample_child("@sleep:60000"), "");
    stop_child();
    const DWORD before = settled_handle_count();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(test::launch_sample_child("@sleep:60000"), "");
        stop_child();
    }
    // Reader threads close their pipe end once the stopped child's stream has ended.
    EXPECT_TRUE(test::eventually([&] { return handle_count() <= before + 3; })) << handle_count() << " vs " << before;
}

// ---- the program run is the file that was hashed ----

// A new, empty directory of this test run.
std::wstring make_temp_directory() {
    wchar_t base[MAX_PATH + 1];
    const std::wstring temp(base, GetTempPathW(MAX_PATH + 1, base));
    for (unsigned serial = 0;; ++serial) {
        std::wstring path = temp + L"zerlo-launch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(serial);
        if (CreateDirectoryW(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
}

// A directory junction `link` -> `target` (an absolute path), made as the mount manager does.
bool make_junction(const std::wstring& link, const std::wstring& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    UniqueHandle directory(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!directory) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    const std::wstring substitute = L"\\??\\" + target;
    const auto substitute_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then the mount-point header and both names, each NUL-ended.
    const std::size_t data_bytes = 8 + substitute_bytes + 2 + print_bytes + 2;
    std::vector<unsigned char> buffer(8 + data_bytes, 0);
    auto put16 = [&](std::size_t at, USHORT value) { std::memcpy(&buffer[at], &value, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, 4);
    put16(4, static_cast<USHORT>(data_bytes));
    put16(8, 0);
    put16(10, substitute_bytes);
    put16(12, static_cast<USHORT>(substitute_bytes + 2));
    put16(14, print_bytes);
    std::memcpy(&buffer[16], substitute.data(), substitute_bytes);
    std::memcpy(&buffer[16 + substitute_bytes + 2], target.data(), print_bytes);
    DWORD returned = 0;
    if (!DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                         nullptr, 0, &returned, nullptr)) {
        directory.reset();
        RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine 8 makes neither junctions nor symbolic links through the Windows API, but it starts Unix
// programs: there the link is a Unix symbolic link, made and removed with ln and rm.
std::wstring unix_path(const std::wstring& path) {
    using UnixName = char*(__cdecl*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = unix_name != nullptr ? unix_name(path.c_str()) : nullptr;
    if (name == nullptr) return {};
    std::wstring result = *to_utf16(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs a Unix tool under Wine; true once `done` holds (Wine gives no exit code of such a program).
template <class Done>
bool run_unix_tool(const wchar_t* program, std::wstring command_line, Done done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created))
        return false;
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    return test::eventually(done);
}

// Points the Unix symbolic link `link` at `target`, a name beside it.
template <class Done>
bool unix_link(const std::wstring& link, const std::wstring& target, Done done) {
    const std::wstring name = unix_path(link);
    return !name.empty() && run_unix_tool(L"Z:\\bin\\ln", L"/bin/ln -sfn " + target + L" " + name, done);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void remove_link(const std::wstring& link) {
    if (RemoveDirectoryW(link.c_str()) || DeleteFileW(link.c_str()) || !exists(link)) return;
    const std::wstring name = unix_path(link);
    if (!name.empty()) run_unix_tool(L"Z:\\bin\\rm", L"/bin/rm -f " + name, [&] { return !exists(link); });
}

std::uint64_t file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring process_image(const UniqueHandle& process) {
    wchar_t name[4096];
    DWORD size = 4096;
    if (!QueryFullProcessImageNameW(process.get(), 0, name, &size)) return {};
    return std::wstring(name, size);
}

TEST_F(WindowsLaunch, LinkSwappedAfterTheHashCannotChangeWhatRuns) {
    const std::wstring base = make_temp_directory();
    ASSERT_FALSE(base.empty());
    struct Cleanup {
        std::wstring base;
        ~Cleanup() {
            stop_child();
            remove_link(base + L"\\link");
            for (const wchar_t* dir : {L"\\hashed", L"\\other"}) {
                DeleteFileW((base + dir + L"\\child.exe").c_str());
                RemoveDirectoryW((base + dir).c_str());
            }
            RemoveDirectoryW(base.c_str());
        }
    } cleanup{base};
    const std::wstring hashed_dir = base + L"\\hashed";
    const std::wstring other_dir = base + L"\\other";
    const std::wstring link = base + L"\\link";
    const std::wstring hashed_program = hashed_dir + L"\\child.exe";
    const std::wstring other_program = other_dir + L"\\child.exe";
    const std::wstring linked_program = link + L"\\child.exe";
    ASSERT_TRUE(CreateDirectoryW(hashed_dir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(other_dir.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(to_utf16(test::sample_child_path())->c_str(), hashed_program.c_str(), FALSE));
    const std::string not_a_program = "not a program\n";
    {
        // What the swapped link leads to: not a program at all, so running it would fail.
        UniqueHandle other(
            CreateFileW(other_program.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(other.valid());
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(other.get(), not_a_program.data(), static_cast<DWORD>(not_a_program.size()), &written, nullptr));
    }
    const std::uint64_t hashed_size = file_size(hashed_program);
    const bool wine = running_under_wine();
    if (wine) {
        ASSERT_TRUE(unix_link(link, L"hashed", [&] { return file_size(linked_program) == hashed_size; }));
    } else {
        ASSERT_TRUE(make_junction(link, hashed_dir)) << GetLastError();
    }

    const std::string request_path = to_utf8(linked_program);
    auto image = open_admitted_file(request_path);
    ASSERT_TRUE(image);

    // The link itself is not held open: it can be pointed elsewhere.
    if (wine) {
        ASSERT_TRUE(unix_link(link, L"other", [&] { return file_size(linked_program) == not_a_program.size(); }));
    } else {
        ASSERT_TRUE(RemoveDirectoryW(link.c_str()));
        ASSERT_TRUE(make_junction(link, other_dir));
        // The folders of the final path cannot be renamed while the file is open. (Wine allows
        // it: there the guarantee is only as good as the host's file system.)
        EXPECT_FALSE(MoveFileW(hashed_dir.c_str(), (base + L"\\moved").c_str())) << "a held file's folder was renamed";
    }
    ASSERT_EQ(file_size(linked_program), not_a_program.size());

    ASSERT_EQ(launch_child(request_path, "@sleep:60000", *image), "");
    image.reset();
    UniqueHandle child = held_process();
    ASSERT_TRUE(child.valid());
    const std::wstring ran = lower(process_image(child));
    EXPECT_NE(ran.find(L"\\hashed\\child.exe"), std::wstring::npos) << to_utf8(ran);
}

}  // namespace
}  // namespace zerlo
