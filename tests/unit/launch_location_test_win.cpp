// The launch location as Windows (and Wine) shows it: descriptors read from held handles, and a
// start refused from a folder that others can write, with nothing stopped or launched.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "allowed_digest.h"
#include "service/hub/admission/admission.h"
#include "service/hub/admission/held_location_win.h"
#include "service/hub/admission/refusal_report.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/state/log_ring.h"
#include "location_support_win.h"
#include "sample_child_support.h"

namespace zerlo {
namespace {

bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The folders of one test: C:\zerlo-location-<pid>\<name>, removed afterwards.
class LaunchLocationWin : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder sits directly below the drive root, so the chain from program to root has
        // exactly four parts. The process id keeps test runs at the same time apart.
        base_ = L"C:\\zerlo-location-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(test::make_folder_with_dacl(base_, test::owner_only_dacl()));
    }
    void TearDown() override {
        // The child goes first, since Windows does not delete the file of a running program.
        // RemoveDirectoryW takes only empty folders, hence file, folder, base in that order.
        stop_child();
        for (const std::wstring& folder : made_) {
            DeleteFileW((folder + L"\\child.exe").c_str());
            RemoveDirectoryW(folder.c_str());
        }
        RemoveDirectoryW(base_.c_str());
    }

    // A copy of the sample child in a new folder with `sddl` as its DACL; its path.
    std::wstring program_in(const std::wstring& name, const std::string& sddl) {
        const std::wstring folder = base_ + L"\\" + name;
        EXPECT_TRUE(test::make_folder_with_dacl(folder, sddl));
        // Noted before the copy, so that TearDown removes the folder even when copying fails.
        made_.push_back(folder);
        const std::wstring program = folder + L"\\child.exe";
        EXPECT_TRUE(CopyFileW(to_utf16(test::sample_child_path())->c_str(), program.c_str(), FALSE));
        return program;
    }

    std::wstring base_;
    std::vector<std::wstring> made_;
};

// What was read, for a failure's message.
std::string shown(const HeldLocation& held) {
    std::string text;
    for (const LocationPart& part : held.parts) {
        text += "\n  " + part.path + ": ";
        if (!part.security) {
            text += "unreadable";
            continue;
        }
        // A NULL DACL grants everyone full access while an empty one grants nobody any, so the two
        // must not look alike. An allowing entry with mask 0x2 for S-1-1-0 prints as "
        // (A;;0x2;S-1-1-0)".
        text += "owner " + part.security->owner + (part.security->dacl_present ? "" : ", NULL DACL");
        for (const AccessEntry& entry : part.security->dacl) {
            char mask[16];
            std::snprintf(mask, sizeof mask, "0x%x", entry.mask);
            text += std::string(" (") + (entry.allows ? "A" : "D") + (entry.inherit_only ? ";IO;" : ";;") + mask + ";" +
                    entry.sid + ")";
        }
    }
    return text;
}

LocationVerdict judge_held(const HeldLocation& held) {
    const auto trusted = trusted_sids(service_user_sid());
    return judge_launch_location(held.parts, trusted);
}

TEST_F(LaunchLocationWin, AFolderOnlyTheServiceCanChangeIsSafeAndHeldUntilTheLaunch) {
    const std::wstring program = program_in(L"safe", test::owner_only_dacl());
    auto file = open_admitted_file(to_utf8(program));
    ASSERT_TRUE(file);
    {
        const HeldLocation held = hold_launch_location(*file);
        const std::string base = to_utf8(base_);
        // Fatal on a mismatch, because the lines below index up to 3. The order runs from the
        // program up to the root.
        ASSERT_EQ(held.parts.size(), 4u);
        EXPECT_EQ(held.parts[0].path, to_utf8(program));
        EXPECT_EQ(held.parts[1].path, base + "\\safe");
        EXPECT_EQ(held.parts[2].path, base);
        EXPECT_EQ(held.parts[3].path, "C:\\");
        EXPECT_EQ(held.parts[1].role, LocationRole::program_folder);
        EXPECT_EQ(held.parts[3].role, LocationRole::folder_above);
        for (const LocationPart& part : held.parts) {
            ASSERT_TRUE(part.security) << part.path;
            EXPECT_EQ(part.security->owner, service_user_sid()) << part.path;
        }
        EXPECT_TRUE(judge_held(held).safe) << shown(held);
        // Held without delete sharing: the folder cannot be renamed away and replaced meanwhile.
        // (Wine allows it: there the guarantee is only as good as the host's file system.)
        if (!running_under_wine()) {
            EXPECT_FALSE(MoveFileW((base_ + L"\\safe").c_str(), (base_ + L"\\moved").c_str()));
        }
    }
}

TEST_F(LaunchLocationWin, AFolderEveryoneMayAddFilesToIsNamed) {
    const std::wstring program = program_in(L"open", test::everyone_may_write_dacl());
    auto file = open_admitted_file(to_utf8(program));
    ASSERT_TRUE(file);
    const HeldLocation held = hold_launch_location(*file);
    const LocationVerdict verdict = judge_held(held);
    ASSERT_FALSE(verdict.safe) << shown(held);
    // Part 1 is the program's own folder, as part 0 is the file. S-1-1-0 is the well-known SID of
    // Everyone.
    EXPECT_EQ(verdict.part, 1u);
    EXPECT_EQ(verdict.sid, "S-1-1-0");
    EXPECT_EQ(verdict.right, "add files");
}

std::mutex reports_mutex;
std::vector<std::string> reports;
void keep_report(std::string_view report) noexcept {
    std::lock_guard lock(reports_mutex);
    // The view is copied into a string, so the list does not depend on the caller's buffer.
    reports.emplace_back(report);
}

TEST_F(LaunchLocationWin, AStartFromThereIsRefusedAndTheRunningChildKeepsRunning) {
    if (!test::is_approved_program(test::sample_child_path())) GTEST_SKIP() << "built with another ALLOWED_SHA256";
    set_refusal_reporter(keep_report);
    ASSERT_EQ(handle_start({test::launchable_sample_child_path(), "@sleep:60000"}), "");
    const std::string logs_before = logs_text();
    const std::wstring program = program_in(L"open", test::everyone_may_write_dacl());
    const std::string folder = to_utf8(base_) + "\\open";

    // The reply names the folder only; the SID and the right appear in the report alone.
    EXPECT_EQ(handle_start({to_utf8(program), "refused"}),
              "The file was not started: " + folder + " can be changed by users other than administrators.");
    {
        std::lock_guard lock(child_slot().mutex);
        ASSERT_TRUE(child_slot().child.has_value());
        // A wait of zero only asks for the state: WAIT_TIMEOUT means that the process has not
        // ended.
        EXPECT_EQ(WaitForSingleObject(child_slot().child->process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(logs_text(), logs_before);
    std::lock_guard lock(reports_mutex);
    // Nothing clears the list, so another test that installs keep_report would have to empty it
    // first.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "A start of " + to_utf8(program) + " was refused: " + folder +
                              " can be changed by S-1-1-0 (add files). Asked by a client the service cannot name.");
    set_refusal_reporter(nullptr);
}

}  // namespace
}  // namespace zerlo
