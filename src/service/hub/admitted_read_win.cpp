#include <windows.h>

#include "service/hub/admitted_file.h"

namespace zerlo {

std::ptrdiff_t read_admitted_file(const AdmittedFile& file, void* buffer, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(file.handle.get(), buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace zerlo
