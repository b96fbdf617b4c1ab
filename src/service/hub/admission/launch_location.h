#pragma once
// Where an admitted program may be started from. The digest pins the file's bytes, not the code
// it loads: Windows' loader looks in the program's own folder first (DLLs, `<name>.exe.local`, a
// manifest or config beside it), so a copy of the approved program in a folder that a user can
// write would run that user's code with the service's rights. The program is started only when
// the file and every folder from its own up to the volume root can be changed by trusted
// principals alone. The judgement is pure: the security of each component in, a verdict out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerlo {

// What a component is to the loader, which decides the rights that matter on it.
enum class LocationRole : std::uint8_t {
    file,            // the program: its bytes, and who may change its permissions or owner
    program_folder,  // the folder holding it: whatever is added there is what the loader finds
    folder_above,    // each folder above: who may rename or replace the folder below it
};

// One access-control entry as it applies to the object itself.
struct AccessEntry {
    bool allows = true;         // an allow entry; deny entries are not counted (they never make an allow safe)
    bool inherit_only = false;  // applies to children only, never to the object
    std::uint32_t mask = 0;     // access rights, generic ones unmapped
    std::string sid;            // its trustee, in string form ("S-1-5-18"); empty when it could not be read
};

// A component's owner and DACL. `dacl_present` false is a NULL DACL: everyone has every right.
struct SecurityView {
    std::string owner;  // string SID
    bool dacl_present = true;
    std::vector<AccessEntry> dacl;
};

struct LocationPart {
    std::string path;  // as shown to people: "C:\Program Files\App"
    LocationRole role = LocationRole::folder_above;
    std::optional<SecurityView> security;  // nullopt: could not be read, which counts as unsafe
};

struct LocationVerdict {
    bool safe = true;
    std::size_t part = 0;  // the first offending component, when not safe
    bool unreadable = false;
    std::string sid;    // who could change it (the owner, or the entry's trustee)
    std::string right;  // what they could do ("add files", "owner", ...)
};

// Rights as Windows numbers them for files and folders.
namespace file_rights {
inline constexpr std::uint32_t write_data = 0x2;   // a folder: add files
inline constexpr std::uint32_t append_data = 0x4;  // a folder: add subfolders
inline constexpr std::uint32_t write_ea = 0x10;
inline constexpr std::uint32_t delete_child = 0x40;
inline constexpr std::uint32_t write_attributes = 0x100;
inline constexpr std::uint32_t delete_object = 0x10000;
inline constexpr std::uint32_t read_control = 0x20000;
inline constexpr std::uint32_t write_dac = 0x40000;
inline constexpr std::uint32_t write_owner = 0x80000;
inline constexpr std::uint32_t synchronize = 0x100000;
inline constexpr std::uint32_t all_access = 0x1F01FF;
inline constexpr std::uint32_t generic_all = 0x10000000;
inline constexpr std::uint32_t generic_execute = 0x20000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t generic_read = 0x80000000;
// What GENERIC_WRITE means for a file (FILE_GENERIC_WRITE).
inline constexpr std::uint32_t file_generic_write =
    read_control | write_data | write_attributes | write_ea | append_data | synchronize;
}  // namespace file_rights

// Generic rights turned into the file rights they stand for.
std::uint32_t map_generic_file_rights(std::uint32_t mask) noexcept;

// The rights on a component of `role` that let their holder change what the loader finds.
std::uint32_t dangerous_rights(LocationRole role) noexcept;

// SYSTEM, Administrators, TrustedInstaller and `service_user` (the service's own account).
std::vector<std::string> trusted_sids(const std::string& service_user);

// Judges the components in order (the file first, then its folder, then each one above) and
// names the first that anyone outside `trusted` owns or can change.
LocationVerdict judge_launch_location(std::span<const LocationPart> parts, std::span<const std::string> trusted);

// The `start` reply when the location is refused, naming the offending component.
std::string location_refusal_text(const LocationPart& part, const LocationVerdict& verdict);

// The administrator's report of the same refusal: the file, the component with who could change
// it and how, and `who_asked` (the client as the system names it).
std::string location_refusal_report(std::string_view file, const LocationPart& part, const LocationVerdict& verdict,
                                    std::string_view who_asked);

}  // namespace zerlo
