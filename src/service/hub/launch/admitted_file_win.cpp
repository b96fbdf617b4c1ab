#include <windows.h>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {

std::optional<AdmittedFile> open_admitted_file(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::optional<std::wstring> wide = to_utf16(path);
    if (!wide) return std::nullopt;
    // Others may read but not write, rename or delete while the file is held. The security quality
    // of service keeps a named-pipe server given as `path` from impersonating the service.
    UniqueHandle handle(CreateFileW(
        wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (!handle) return std::nullopt;
    // Pipes, consoles and devices could block a reader forever or never end.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle.get(), &information)) return std::nullopt;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return AdmittedFile{std::move(handle)};
}

std::ptrdiff_t read_admitted_file(const AdmittedFile& file, void* buffer, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(file.handle.get(), buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace zerlo
