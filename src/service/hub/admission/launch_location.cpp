#include "service/hub/admission/launch_location.h"

#include <algorithm>
#include <string_view>

namespace zerlo {
namespace {

using namespace file_rights;

// SDDL's "WD": the world. A NULL DACL gives it everything.
constexpr std::string_view EVERYONE = "S-1-1-0";

bool is_trusted(std::string_view sid, std::span<const std::string> trusted) {
    return !sid.empty() && std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
}

struct NamedRight {
    std::uint32_t bit;
    std::string_view on_folder;
    std::string_view on_file;
};

// In the order a verdict names them.
constexpr NamedRight NAMED_RIGHTS[] = {
    {write_data, "add files", "write data"},
    {append_data, "add folders", "append data"},
    {delete_child, "delete children", "delete children"},
    {delete_object, "delete", "delete"},
    {write_dac, "change permissions", "change permissions"},
    {write_owner, "take ownership", "take ownership"},
};

std::string_view right_name(std::uint32_t granted, LocationRole role) {
    for (const NamedRight& right : NAMED_RIGHTS) {
        if ((granted & right.bit) != 0) return role == LocationRole::file ? right.on_file : right.on_folder;
    }
    return "write";
}

LocationVerdict offending(std::size_t part, std::string sid, std::string_view right) {
    return {false, part, false, std::move(sid), std::string(right)};
}

}  // namespace

std::uint32_t map_generic_file_rights(std::uint32_t mask) noexcept {
    std::uint32_t mapped = mask & ~(generic_all | generic_execute | generic_write | generic_read);
    if ((mask & generic_all) != 0) mapped |= all_access;
    if ((mask & generic_write) != 0) mapped |= file_generic_write;
    // Reading and executing change nothing the loader finds: their mappings hold no write right.
    return mapped;
}

std::uint32_t dangerous_rights(LocationRole role) noexcept {
    // Changing a component's permissions or owner is as good as writing to it, on every one.
    const std::uint32_t every_component = write_dac | write_owner;
    switch (role) {
        case LocationRole::file:
            // Its bytes. Deleting it alone changes nothing: a file to take its place needs a right
            // on the folder, which is judged there.
            return every_component | write_data | append_data;
        case LocationRole::program_folder:
            // What the loader finds beside the program: files and folders added, children deleted
            // or renamed, and the folder itself renamed away and replaced.
            return every_component | write_data | append_data | delete_child | delete_object;
        case LocationRole::folder_above:
            // Renaming or replacing the component below (delete-child here, delete on itself),
            // or files added here. Adding subfolders is harmless: a volume root lets users do it.
            return every_component | write_data | delete_child | delete_object;
    }
    return every_component;
}

std::vector<std::string> trusted_sids(const std::string& service_user) {
    std::vector<std::string> sids = {
        "S-1-5-18",                                                        // SYSTEM
        "S-1-5-32-544",                                                    // Administrators
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    };
    if (!service_user.empty()) sids.push_back(service_user);
    return sids;
}

LocationVerdict judge_launch_location(std::span<const LocationPart> parts, std::span<const std::string> trusted) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const LocationPart& part = parts[i];
        if (!part.security) {
            LocationVerdict verdict = offending(i, {}, {});
            verdict.unreadable = true;
            return verdict;
        }
        const SecurityView& security = *part.security;
        // The owner may always change the DACL, whatever it says.
        if (!is_trusted(security.owner, trusted)) return offending(i, security.owner, "owner");
        if (!security.dacl_present) return offending(i, std::string(EVERYONE), "every right (no DACL)");
        const std::uint32_t dangerous = dangerous_rights(part.role);
        for (const AccessEntry& entry : security.dacl) {
            if (!entry.allows || entry.inherit_only) continue;
            const std::uint32_t granted = map_generic_file_rights(entry.mask) & dangerous;
            if (granted == 0 || is_trusted(entry.sid, trusted)) continue;
            return offending(i, entry.sid, right_name(granted, part.role));
        }
    }
    return {};
}

std::string location_refusal_text(const LocationPart& part, const LocationVerdict& verdict) {
    if (verdict.unreadable) return "The file was not started: the permissions of " + part.path + " could not be read.";
    return "The file was not started: " + part.path + " can be changed by users other than administrators.";
}

std::string location_refusal_report(std::string_view file, const LocationPart& part, const LocationVerdict& verdict,
                                    std::string_view who_asked) {
    std::string text = "A start of ";
    text += file;
    text += " was refused: ";
    if (verdict.unreadable) {
        text += "the permissions of " + part.path + " could not be read";
    } else {
        text += part.path + " can be changed by " + (verdict.sid.empty() ? "an unnamed trustee" : verdict.sid) + " (" +
                verdict.right + ")";
    }
    text += ". Asked by ";
    text += who_asked;
    text += '.';
    return text;
}

}  // namespace zerlo
