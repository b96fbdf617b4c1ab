// The launch-location judgement, from descriptors written in a small SDDL dialect:
// "O:<owner>D:<entries>", each entry "(A|D;<flags>;<rights>;;;<trustee>)", "D:NO_ACCESS_CONTROL"
// for a NULL DACL. Rights are hex or SDDL's two-letter file codes (FA FR FX FW GA GR GW GX SD RC
// WD WO); trustees are SDDL aliases or SIDs. The descriptors are those Windows gives its usual
// folders, and those Wine shows for Unix mode bits.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/hub/admission/launch_location.h"

namespace zerlo {
namespace {

const std::string SERVICE_USER = "S-1-5-21-0-0-0-1000";  // the service's own account (Wine's user)
// The account that owns Program Files and has full access to it in the descriptors below, so the
// default chain is judged safe only if the trusted set holds this SID.
const std::string TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Turns a trustee into its SID. SV and U1 are this test's own additions to SDDL's aliases: the
// service's account and an ordinary user outside the trusted set. Text not in the table comes back
// unchanged, which lets a descriptor name a full SID, but also means a mistyped alias becomes a
// trustee of its own without an error.
std::string sid_of(const std::string& alias) {
    static const std::map<std::string, std::string> aliases = {
        {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"},
        {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
        {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},
        {"AC", "S-1-15-2-1"},   {"TI", TRUSTED_INSTALLER},
        {"SV", SERVICE_USER},   {"U1", "S-1-5-21-7-7-7-1001"},
    };
    const auto found = aliases.find(alias);
    return found != aliases.end() ? found->second : alias;
}

// Reads a mask as hex or as a run of two-letter codes: SDGXGWGR gives 0x10000 | 0x20000000 |
// 0x40000000 | 0x80000000 = 0xE0010000. Generic rights stay as generic bits here, so mapping them
// to file rights is left to the code under test. An unknown code throws from at(), which fails the
// test instead of dropping a right.
std::uint32_t rights_of(const std::string& text) {
    if (text.rfind("0x", 0) == 0) return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    static const std::map<std::string, std::uint32_t> codes = {
        {"FA", 0x1F01FF},   {"FR", 0x120089},   {"FX", 0x1200A0},   {"FW", 0x120116},
        {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000}, {"GR", 0x80000000},
        {"SD", 0x10000},    {"RC", 0x20000},    {"WD", 0x40000},    {"WO", 0x80000},
    };
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) mask |= codes.at(text.substr(i, 2));
    return mask;
}

// Keeps empty fields, since the entries are read by position: "A;;0x4;;;AU" gives six fields, with
// the mask at 2 and the trustee at 5.
std::vector<std::string> split(const std::string& text, char separator) {
    // Starting with one empty field keeps back() valid from the first character, and n separators
    // give n + 1 fields.
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == separator) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Builds the view the judge works on, without asking the system. The text must start with "O:" and
// hold "D:"; the owner is what lies between, so "O:U1D:" has its "D:" at 4 and the owner U1.
SecurityView parse_sddl(const std::string& sddl) {
    SecurityView view;
    const std::size_t dacl = sddl.find("D:");
    view.owner = sid_of(sddl.substr(2, dacl - 2));
    const std::string entries = sddl.substr(dacl + 2);
    // A NULL DACL lets everyone do everything, while an empty one ("D:" with nothing after it)
    // grants nothing. The first is marked by dacl_present, the second simply leaves the list of
    // entries empty, and the cases below expect opposite verdicts for them.
    if (entries == "NO_ACCESS_CONTROL") {
        view.dacl_present = false;
        return view;
    }
    // Entries are kept in the order written. Each one runs from its opening bracket to the next
    // closing one, and the search goes on just past the opening bracket.
    for (std::size_t open = entries.find('('); open != std::string::npos; open = entries.find('(', open + 1)) {
        const auto fields = split(entries.substr(open + 1, entries.find(')', open) - open - 1), ';');
        AccessEntry entry;
        entry.allows = fields.at(0) == "A";
        // Looks for the two letters anywhere in the flags, so OI has to be written before CI, as
        // in all the descriptors here: OICI does not contain IO, OICIIO does. ID, an inherited
        // entry, applies to the object itself and needs no mark.
        entry.inherit_only = fields.at(1).find("IO") != std::string::npos;
        entry.mask = rights_of(fields.at(2));
        entry.sid = sid_of(fields.at(5));
        view.dacl.push_back(entry);
    }
    return view;
}

// C:\ as Windows sets it up: users may add folders to it, and nothing else.
const char* const DRIVE_ROOT =
    "O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
// SYSTEM and Administrators have 0x1301bf here, which is full access (0x1f01ff) without deleting
// children (0x40), changing permissions (0x40000) or taking ownership (0x80000). Users have
// 0x1200a9, which is FR | FX. CREATOR OWNER's full access is inherit-only: it must not count
// against the folder itself.
const char* const PROGRAM_FILES =
    "O:TID:(A;;FA;;;TI)(A;CIIO;GA;;;TI)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
// A folder an installer made under Program Files: everything inherited, CREATOR OWNER inherit-only.
const char* const PROGRAM_SUBFOLDER =
    "O:BAD:(A;ID;FA;;;TI)(A;CIIOID;GA;;;TI)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
    "(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;AC)";
// A file has nothing to pass on, so its inherited entries carry ID alone and all of them apply to
// it.
const char* const PROGRAM_FILE = "O:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)";
// A folder an administrator made under C:\: it inherits Authenticated Users' modify.
const char* const FOLDER_UNDER_ROOT =
    "O:BAD:(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)";

// The components run from the file up to the drive's root, and a verdict's part is an index into
// this list. In the Program Files chain 0 is the file, 1 its folder, 2 Vendor, 3 Program Files and
// 4 the root.
struct Chain {
    std::vector<LocationPart> parts;

    // C:\Program Files\Vendor\App\app.exe, each component as given.
    static Chain program_files(const char* file = PROGRAM_FILE, const char* app = PROGRAM_SUBFOLDER,
                               const char* vendor = PROGRAM_SUBFOLDER, const char* program_files = PROGRAM_FILES,
                               const char* root = DRIVE_ROOT) {
        // The roles matter as much as the descriptors: the same right can be harmless on a folder
        // above and refused on the program's own folder.
        return {{
            {"C:\\Program Files\\Vendor\\App\\app.exe", LocationRole::file, parse_sddl(file)},
            {"C:\\Program Files\\Vendor\\App", LocationRole::program_folder, parse_sddl(app)},
            {"C:\\Program Files\\Vendor", LocationRole::folder_above, parse_sddl(vendor)},
            {"C:\\Program Files", LocationRole::folder_above, parse_sddl(program_files)},
            {"C:\\", LocationRole::folder_above, parse_sddl(root)},
        }};
    }
};

// Judges with the service's account among the trusted ones, which the Wine cases need because
// their owner is SV.
LocationVerdict judge(const Chain& chain) {
    const auto trusted = trusted_sids(SERVICE_USER);
    return judge_launch_location(chain.parts, trusted);
}

// One chain and the verdict expected of it. The part counts from the file upward, and the SID is
// written in full because aliases are resolved while parsing.
struct Case {
    const char* name;
    Chain chain;
    bool safe;
    std::size_t part;   // when not safe
    std::string sid;    // when not safe
    std::string right;  // when not safe
};

// Most cases start from the default chain, which is safe, and replace the descriptors from the
// file up to the component in question, so the verdict can be put down to that one change.
TEST(LaunchLocation, JudgesEachComponentByTheRightsThatChangeWhatTheLoaderFinds) {
    const Case cases[] = {
        {"the default ACLs under Program Files", Chain::program_files(), true, 0, "", ""},
        {"a folder an administrator made under C:\\",
         {{{"C:\\Tools\\app.exe", LocationRole::file, parse_sddl(PROGRAM_FILE)},
           {"C:\\Tools", LocationRole::program_folder, parse_sddl(FOLDER_UNDER_ROOT)},
           {"C:\\", LocationRole::folder_above, parse_sddl(DRIVE_ROOT)}}},
         false,
         1,
         "S-1-5-11",
         "add files"},
        {"CREATOR OWNER applying to the folder itself, not inherit-only",
         Chain::program_files(PROGRAM_FILE, "O:BAD:(A;;FA;;;SY)(A;;GA;;;CO)"), false, 1, "S-1-3-0", "add files"},
        {"Users may add files to the program's folder",
         Chain::program_files(PROGRAM_FILE, "O:BAD:(A;;FA;;;SY)(A;;0x2;;;BU)"), false, 1, "S-1-5-32-545", "add files"},
        {"Users may add folders to the program's folder",
         Chain::program_files(PROGRAM_FILE, "O:BAD:(A;;FA;;;SY)(A;;0x4;;;BU)"), false, 1, "S-1-5-32-545",
         "add folders"},
        {"Users may add folders to a folder above only",
         Chain::program_files(PROGRAM_FILE, PROGRAM_SUBFOLDER, "O:BAD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)(A;;0x4;;;BU)"),
         true, 0, "", ""},
        {"Users may delete children of a folder above (rename the folder below)",
         Chain::program_files(PROGRAM_FILE, PROGRAM_SUBFOLDER, "O:BAD:(A;;FA;;;SY)(A;;0x40;;;BU)"), false, 2,
         "S-1-5-32-545", "delete children"},
        {"Users may delete a folder above (rename it away)",
         Chain::program_files(PROGRAM_FILE, PROGRAM_SUBFOLDER, "O:BAD:(A;;FA;;;SY)(A;;SD;;;BU)"), false, 2,
         "S-1-5-32-545", "delete"},
        {"an owner outside the trusted set", Chain::program_files(PROGRAM_FILE, "O:U1D:(A;;FA;;;SY)"), false, 1,
         "S-1-5-21-7-7-7-1001", "owner"},
        {"WRITE_DAC on the file", Chain::program_files("O:BAD:(A;;FA;;;SY)(A;;FX;;;BU)(A;;WD;;;BU)"), false, 0,
         "S-1-5-32-545", "change permissions"},
        {"GENERIC_WRITE on the file, mapped", Chain::program_files("O:BAD:(A;;FA;;;SY)(A;;GW;;;BU)"), false, 0,
         "S-1-5-32-545", "write data"},
        {"deleting the file itself is judged on its folder", Chain::program_files("O:BAD:(A;;FA;;;SY)(A;;SD;;;BU)"),
         true, 0, "", ""},
        {"an empty DACL with a trusted owner", Chain::program_files("O:BAD:"), true, 0, "", ""},
        {"an empty DACL with another owner", Chain::program_files("O:U1D:"), false, 0, "S-1-5-21-7-7-7-1001", "owner"},
        {"a NULL DACL", Chain::program_files(PROGRAM_FILE, "O:BAD:NO_ACCESS_CONTROL"), false, 1, "S-1-1-0",
         "every right (no DACL)"},
        {"a deny entry does not make an allow safe",
         Chain::program_files(PROGRAM_FILE, "O:BAD:(D;;0x2;;;BU)(A;;FA;;;SY)(A;;0x2;;;BU)"), false, 1, "S-1-5-32-545",
         "add files"},
        {"the first offending component is named, the file before its folder",
         Chain::program_files("O:BAD:(A;;FW;;;WD)", "O:BAD:(A;;FA;;;WD)"), false, 0, "S-1-1-0", "write data"},
        // Wine: the Unix owner shows as the service's user with full access, "other" as Everyone.
        {"Wine, mode 755 all the way up",
         Chain::program_files(
             "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1200a9;;;WD)", "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1200a9;;;WD)",
             "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1200a9;;;WD)", "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1200a9;;;WD)",
             "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1200a9;;;WD)"),
         true, 0, "", ""},
        {"Wine, mode 777 on the program's folder",
         Chain::program_files(PROGRAM_FILE, "O:SVD:(A;;FA;;;SV)(A;;FA;;;SY)(A;;0x1301ff;;;WD)"), false, 1, "S-1-1-0",
         "add files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocationVerdict verdict = judge(c.chain);
        EXPECT_EQ(verdict.safe, c.safe);
        // The remaining fields mean something only for a refusal. If the verdict is safe against
        // expectation, the check above has already reported it.
        if (c.safe || verdict.safe) continue;
        // The refusal has to come from an owner or a right, not from a descriptor that could not
        // be read.
        EXPECT_FALSE(verdict.unreadable);
        EXPECT_EQ(verdict.part, c.part);
        EXPECT_EQ(verdict.sid, c.sid);
        EXPECT_EQ(verdict.right, c.right);
    }
}

TEST(LaunchLocation, AComponentWhoseSecurityCannotBeReadIsUnsafe) {
    Chain chain = Chain::program_files();
    // Takes the descriptor away from Program Files. The components before it are safe, so the
    // judgement has to get as far as index 3 and refuse there instead of passing over the gap.
    chain.parts[3].security.reset();
    const LocationVerdict verdict = judge(chain);
    EXPECT_FALSE(verdict.safe);
    EXPECT_TRUE(verdict.unreadable);
    EXPECT_EQ(verdict.part, 3u);
    EXPECT_EQ(location_refusal_text(chain.parts[3], verdict),
              "The file was not started: the permissions of C:\\Program Files could not be read.");
}

// The file is owned by SV and grants access to SV alone, and no other component mentions that
// account, so the two verdicts differ only through the trusted set.
TEST(LaunchLocation, TheServicesOwnAccountIsTrustedOnlyWhenNamed) {
    const Chain chain = Chain::program_files("O:SVD:(A;;FA;;;SV)");
    EXPECT_TRUE(judge(chain).safe);
    const auto without = trusted_sids("");
    const LocationVerdict verdict = judge_launch_location(chain.parts, without);
    EXPECT_FALSE(verdict.safe);
    // SV's full access would be a reason to refuse as well; expecting "owner" fixes that the owner
    // is judged before the entries.
    EXPECT_EQ(verdict.right, "owner");
}

// The two texts differ in detail: the reply names just the component, while the report adds the
// SID, the right and who asked.
TEST(LaunchLocation, TheReplyAndTheReportNameTheComponent) {
    const Chain chain = Chain::program_files(PROGRAM_FILE, "O:BAD:(A;;FA;;;SY)(A;;0x2;;;BU)");
    const LocationVerdict verdict = judge(chain);
    // The verdict's part picks the component for both texts below, so the test stops here if
    // nothing was refused.
    ASSERT_FALSE(verdict.safe);
    EXPECT_EQ(location_refusal_text(chain.parts[verdict.part], verdict),
              "The file was not started: C:\\Program Files\\Vendor\\App can be changed by users other than "
              "administrators.");
    // Takes both the file that was to start (part 0) and the component that caused the refusal
    // (part 1 here). BU shows up as S-1-5-32-545, and its 0x2 as "add files".
    EXPECT_EQ(location_refusal_report(chain.parts[0].path, chain.parts[verdict.part], verdict,
                                      "127.0.0.1:50000 (process 42, user S-1-5-21-7-7-7-1001)"),
              "A start of C:\\Program Files\\Vendor\\App\\app.exe was refused: C:\\Program Files\\Vendor\\App can be "
              "changed by S-1-5-32-545 (add files). Asked by 127.0.0.1:50000 (process 42, user "
              "S-1-5-21-7-7-7-1001).");
}

}  // namespace
}  // namespace zerlo
