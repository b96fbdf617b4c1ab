#include "service/hub/admission/held_location_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>

#include "service/hub/platform/final_path_win.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {
namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// "" for a SID that is not valid: such a trustee is trusted by nobody.
std::string sid_text(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return to_utf8(text);
}

// The trustee's SID of an allow or deny entry, for each layout an entry can have.
PSID entry_sid(const ACE_HEADER* header) {
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
            // The GUIDs before the SID are there only when their flags say so.
            const auto* object = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
            const auto* at = reinterpret_cast<const unsigned char*>(&object->ObjectType);
            if ((object->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
            if ((object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
            return const_cast<unsigned char*>(at);
        }
        default: return nullptr;
    }
}

bool is_allow(BYTE type) {
    return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
           type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

std::optional<SecurityView> read_security(const UniqueHandle& handle) {
    PSID owner = nullptr;
    PACL unused = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &unused, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    SecurityView view;
    view.owner = sid_text(owner);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return std::nullopt;
    view.dacl_present = present && dacl != nullptr;
    if (!view.dacl_present) return view;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) return std::nullopt;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        AccessEntry entry;
        entry.allows = is_allow(header->AceType);
        entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        // Every allow and deny layout has its mask right after the header.
        entry.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
        entry.sid = sid_text(entry_sid(header));
        view.dacl.push_back(std::move(entry));
    }
    return view;
}

// How long the root is: "\\?\C:\" or "\\?\UNC\server\share\"; 0 for a form not known here.
std::size_t root_length(const std::wstring& path) {
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    if (path.starts_with(unc)) {
        const std::size_t server_end = path.find(L'\\', unc.size());
        if (server_end == std::wstring::npos) return 0;
        const std::size_t share_end = path.find(L'\\', server_end + 1);
        return share_end == std::wstring::npos ? 0 : share_end + 1;
    }
    if (path.size() >= 7 && path.starts_with(L"\\\\?\\") && path[5] == L':' && path[6] == L'\\') return 7;
    return 0;
}

LocationPart part_for(const std::wstring& path, LocationRole role) {
    return {to_utf8(displayed_path(path)), role, std::nullopt};
}

}  // namespace

HeldLocation hold_launch_location(const AdmittedFile& file) {
    HeldLocation held;
    const auto path = final_path(file.handle);
    if (!path) {
        held.parts.push_back({"the file", LocationRole::file, std::nullopt});
        return held;
    }
    held.parts.push_back(part_for(*path, LocationRole::file));
    const std::size_t root = root_length(*path);
    std::wstring folder = *path;
    LocationRole role = LocationRole::program_folder;
    bool moved = root == 0;
    while (!moved && folder.size() > root) {
        // The folder holding `folder`; the root keeps its backslash.
        const std::size_t cut = folder.rfind(L'\\');
        folder.resize(cut + 1 > root ? cut : root);
        held.parts.push_back(part_for(folder, role));
        role = LocationRole::folder_above;
        // No FILE_SHARE_DELETE: while held, nobody can rename or delete it. The reparse point
        // itself, were one put here after all: its path would no longer be the final one.
        UniqueHandle handle(CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
        if (!handle) continue;
        const auto opened = final_path(handle);
        if (!opened || *opened != folder) {
            moved = true;  // changed under us: this and the rest stay unread
            continue;
        }
        held.parts.back().security = read_security(handle);
        held.folders.push_back(std::move(handle));
    }
    // With every folder held, the file must still be where its path said.
    const auto again = final_path(file.handle);
    if (again && *again == *path && !moved) held.parts.front().security = read_security(file.handle);
    return held;
}

std::string service_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return {};
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return {};
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
}

}  // namespace zerlo
