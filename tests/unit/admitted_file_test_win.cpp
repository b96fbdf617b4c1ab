// Opening the file to admit on Windows: what others may do meanwhile, and what is not admitted.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {
namespace {

// Creates a file in the temporary directory and deletes it again when the object goes. DeleteFileW
// fails while a handle that does not share deletion is open, so a test declares its TempFile
// before such handles: locals are destroyed in reverse order, and the handles are closed first.
class TempFile {
public:
    explicit TempFile(const std::wstring& stem, std::string_view content = "content") {
        static std::atomic<int> serial{0};
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        // GetTempPathW returns a path that ends in a backslash, so the stem can follow directly.
        // The process id keeps test processes running side by side apart, the serial number the
        // files within one process.
        path_ = std::wstring(base, length) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++serial);
        // The handle shares nothing and is local to the constructor: it must be closed before a
        // test opens the file, or that open would fail with a sharing violation.
        UniqueHandle file(
            CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (file) WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    }
    ~TempFile() { DeleteFileW(path_.c_str()); }
    const std::wstring& path() const { return path_; }
    std::string utf8() const { return to_utf8(path_); }

private:
    std::wstring path_;
};

// OPEN_EXISTING never creates the file, so a missing one shows as an invalid handle. Windows
// checks sharing both ways: the access asked for must be allowed by the handles already open, and
// their access by the share mode given here.
UniqueHandle open_with(const std::wstring& path, DWORD access, DWORD share) {
    return UniqueHandle(
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Tolerates whatever access the other handles have, so a refusal comes from what the held handle
// shares, not from this side's own share mode.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(AdmittedFileWin, OthersMayReadButNotWriteRenameOrDelete) {
    TempFile file(L"zerlo-share");
    const std::wstring moved = file.path() + L".moved";
    {
        // The block ends the life of the held handle, so the same file can be tried again after
        // it.
        auto held = open_admitted_file(file.utf8());
        ASSERT_TRUE(held);
        EXPECT_TRUE(open_with(file.path(), GENERIC_READ, share_all).valid());
        EXPECT_FALSE(open_with(file.path(), GENERIC_WRITE, share_all).valid());
        // Tells a sharing conflict from other failures such as a missing file or denied access. It
        // has to come right after the failed open, before another call replaces the thread's last
        // error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(open_with(file.path(), DELETE, share_all).valid());
        EXPECT_FALSE(MoveFileW(file.path().c_str(), moved.c_str()));
        EXPECT_FALSE(DeleteFileW(file.path().c_str()));
        // A reader that would not let the service keep reading is refused too.
        EXPECT_FALSE(open_with(file.path(), GENERIC_READ, 0).valid());
    }
    // Released: everything works again.
    EXPECT_TRUE(open_with(file.path(), GENERIC_WRITE, 0).valid());
    // Moving the file away and back leaves it under its own name, which is the one the destructor
    // deletes.
    ASSERT_TRUE(MoveFileW(file.path().c_str(), moved.c_str()));
    EXPECT_TRUE(MoveFileW(moved.c_str(), file.path().c_str()));
}

TEST(AdmittedFileWin, HandleIsNotInheritable) {
    TempFile file(L"zerlo-inherit");
    auto held = open_admitted_file(file.utf8());
    ASSERT_TRUE(held);
    DWORD flags = 0;
    // An inheritable handle would pass to a child process that is created with handle inheritance
    // on.
    ASSERT_TRUE(GetHandleInformation(held->handle.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(AdmittedFileWin, RegularFilesOpenWhateverTheirNameOrSize) {
    TempFile empty(L"zerlo-empty", "");
    // The last character lies outside the basic plane: four bytes in UTF-8, a surrogate pair in
    // UTF-16, so the conversion has to work in both directions.
    TempFile unicode(L"zerlo-\u00fcn\u00efc\u00f6d\u00e9-\u20ac-\U0001F600");
    EXPECT_TRUE(open_admitted_file(empty.utf8()));
    EXPECT_TRUE(open_admitted_file(unicode.utf8()));
}

TEST(AdmittedFileWin, OnlyRegularDiskFilesAreOpened) {
    TempFile locked(L"zerlo-locked");
    UniqueHandle lock = open_with(locked.path(), GENERIC_READ, 0);
    ASSERT_TRUE(lock.valid());

    wchar_t temp[MAX_PATH + 1];
    const std::wstring temp_dir(temp, GetTempPathW(MAX_PATH + 1, temp));
    const std::wstring pipe_name = L"\\\\.\\pipe\\zerlo-admit-" + std::to_wstring(GetCurrentProcessId());
    // A pipe server that never writes: hashing it would block for ever.
    UniqueHandle pipe(
        CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, nullptr));
    // Without a live pipe the "named pipe" case below would be refused merely because the name
    // does not exist.
    ASSERT_TRUE(pipe.valid());

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", to_utf8(temp_dir) + "zerlo-no-such-file.exe"},
        {"directory", to_utf8(temp_dir)},
        {"directory without separator", to_utf8(temp_dir.substr(0, temp_dir.size() - 1))},
        {"empty path", ""},
        {"NUL inside", locked.utf8() + std::string("\0x", 2)},
        {"not UTF-8", std::string("C:\\\xff\xfe.exe")},
        {"locked file", locked.utf8()},
        {"named pipe", to_utf8(pipe_name)},
        {"NUL device", "NUL"},
        {"console input", "CONIN$"},
    };
    for (const Case& c : cases) EXPECT_FALSE(open_admitted_file(c.path)) << c.what;
}

}  // namespace
}  // namespace zerlo
