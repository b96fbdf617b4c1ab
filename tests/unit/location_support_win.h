#pragma once
// Folders for the launch-location tests under Windows and Wine: made under C:\ (Wine: the test
// prefix's drive_c, whose chain ends there), with the DACL each test asks for.
#include <windows.h>
#include <sddl.h>

#include <string>

#include "service/hub/admission/held_location_win.h"
#include "service/hub/platform/utf16_win.h"
#include "test_support.h"

namespace zerlo::test {

// A DACL that lets only this account and SYSTEM change the folder, and everyone read and run it.
inline std::string owner_only_dacl() {
    return "D:P(A;OICI;FA;;;" + service_user_sid() + ")(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)";
}

// The same, with everyone allowed to add and delete files and folders (Wine: mode 777).
inline std::string everyone_may_write_dacl() {
    return "D:P(A;OICI;FA;;;" + service_user_sid() + ")(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)";
}

// Creates `folder` with the DACL in SDDL; true when it exists afterwards (made now or before).
inline bool make_folder_with_dacl(const std::wstring& folder, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_utf16(sddl)->c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = CreateDirectoryW(folder.c_str(), &attributes);
    const DWORD error = GetLastError();
    // Wine makes a new folder's mode from the umask whatever it is given: the DACL again, which
    // it turns into mode bits.
    const BOOL set = made && SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return set || (!made && error == ERROR_ALREADY_EXISTS);
}

// The sample child where a start may launch it: C:\zerlo-tests\sample_child.exe, in a folder only
// this account can change. The build folder itself may lie anywhere (under /tmp, say, which Wine
// shows as writable by everyone). Copied under a name of this process's, then moved into place,
// so that tests running at once never see half a file.
inline std::string launchable_sample_child_path() {
    static const std::string path = [] {
        const std::wstring folder = L"C:\\zerlo-tests";
        const std::wstring target = folder + L"\\sample_child.exe";
        if (!make_folder_with_dacl(folder, owner_only_dacl())) return std::string();
        const std::wstring copy = folder + L"\\" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
        if (CopyFileW(to_utf16(sample_child_path())->c_str(), copy.c_str(), FALSE) &&
            !MoveFileExW(copy.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileW(copy.c_str());  // held by a test running now: the one there is this build's too
        }
        return to_utf8(target);
    }();
    return path;
}

}  // namespace zerlo::test
