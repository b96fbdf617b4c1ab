// The launch and capture path through a real child process (the sample child).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "allowed_digest.h"
#include "service/hub/admission/admission.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/launch/launch.h"
#include "service/hub/state/log_ring.h"
#include "service/hub/platform/os_error.h"
#include "sample_child_support.h"
#include "test_support.h"

namespace zerlo {
namespace {

using test::eventually;
using test::last_logged_line;
using test::launch_sample_child;
using test::logged_lines;
using test::sample_child_path;
using test::to_hex;

// Runs the sample child with `script` between two unique marker lines and returns the lines it
// logged between them (the ring is shared by every test of the process).
std::vector<std::string> capture(const std::string& script) {
    // Numbers the markers, so that those of an earlier capture, still in the ring, are not taken
    // for this one's.
    static std::atomic<int> serial{0};
    const std::string id = std::to_string(++serial);
    const std::string begin = "begin-of-capture-" + id, end = "end-of-capture-" + id;
    // A leading "@" marks a script, commas part its commands, and hex keeps commas and line ends
    // in the text from being read as syntax. The script "lines:3" becomes
    // "@err:<begin>,lines:3,err:<end>"; an empty one leaves out its comma and gives
    // "@err:<begin>,err:<end>".
    const std::string arg =
        "@err:" + to_hex(begin + "\n") + (script.empty() ? "" : ",") + script + ",err:" + to_hex(end + "\n");
    EXPECT_EQ(launch_sample_child(arg), "");
    // Lines reach the ring through the reader thread, some time after the launch has returned. The
    // end marker as last line shows that all before it has arrived.
    EXPECT_TRUE(eventually([&] { return last_logged_line() == end; })) << "no end marker for " << script;
    auto lines = logged_lines();
    auto first = std::find(lines.begin(), lines.end(), begin);
    // The ring drops its oldest lines, so a script may log at most LOG_CAPACITY - 2 lines before
    // the begin marker is pushed out.
    if (first == lines.end()) return {"begin marker missing"};
    // Leaves out both markers. With nothing between them the range is empty, which is what a
    // script that writes to standard output only must give.
    return std::vector<std::string>(first + 1, lines.end() - 1);
}

TEST(Launch, ArgumentArrivesUnchangedThroughTheCommandLine) {
    // On Windows the arguments travel as one string, so these values aim at its quoting rules: an
    // empty argument, blanks, quotes, and backslashes before a quote or at the end. Two
    // backslashes at the end of a quoted argument, for example, must be sent as four, or the
    // closing quote would be read as part of the text. The non-ASCII value has UTF-8 sequences of
    // two, three and four bytes.
    const std::string args[] = {
        "",
        "plain",
        "two words",
        "  leading and trailing  ",
        "tab\tinside",
        "say \"hi\"",
        "\"",
        "\"\"",
        "a\\b",
        "a\\\\\"b",
        "trailing\\",
        "trailing with space\\\\",
        "\\\\server\\share\\dir\\",
        "\\\"",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "--option=C:\\Program Files\\x y\\",
    };
    for (const std::string& arg : args) {
        ASSERT_EQ(launch_sample_child(arg), "");
        // An argument without "@" is echoed by the child in hex, so blanks, tabs and quotes
        // compare byte for byte. The empty argument must come back as "arg1=" with nothing behind
        // it.
        const std::string expected = "arg1=" + to_hex(arg);
        EXPECT_TRUE(eventually([&] { return last_logged_line() == expected; }, std::chrono::seconds(5)))
            << "sent " << to_hex(arg) << ", last line " << last_logged_line();
        stop_child();
    }
}

TEST(Launch, CapturesStandardErrorLineByLine) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
    };
    // Only the one CR directly before LF belongs to the line end, so "x\r\r\n" keeps its first CR.
    // In the invalid text 0xFF, 0xFE and the cut-off 0xC3 each become one replacement character,
    // written here as EF BF BD, and the line after it must still arrive.
    const Case cases[] = {
        {"crlf", "err:" + to_hex("a\r\nb\n"), {"a", "b"}},
        {"cr cr lf keeps one cr", "err:" + to_hex("x\r\r\n"), {"x\r"}},
        {"empty line", "err:" + to_hex("A\n\nB\n"), {"A", "", "B"}},
        {"stdout only", "out:" + to_hex("to stdout\n"), {}},
        {"invalid utf-8 is kept lossily and reading goes on",
         "err:" + to_hex("before\n\xFF\xFEx\xC3\nafter\n"),
         {"before", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", "after"}},
        {"long line across many reads", "bulk:1:20000", {std::string(20000, 'x')}},
    };
    for (const Case& c : cases) EXPECT_EQ(capture(c.script), c.lines) << c.name;

    // A last line without LF counts once the stream ends (here: the child exits).
    ASSERT_EQ(launch_sample_child("@err:" + to_hex("first\nlast")), "");
    EXPECT_TRUE(eventually([] { return last_logged_line() == "last"; }));
    auto lines = logged_lines();
    EXPECT_EQ(lines[lines.size() - 2], "first");
    stop_child();
}

TEST(Launch, RingKeepsTheLatestHundredLines) {
    ASSERT_EQ(launch_sample_child("@lines:101"), "");
    ASSERT_TRUE(eventually([] {
        auto lines = logged_lines();
        return !lines.empty() && lines.back() == "line 101";
    }));
    auto lines = logged_lines();
    ASSERT_EQ(lines.size(), LOG_CAPACITY);
    for (std::size_t i = 0; i < LOG_CAPACITY; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i + 2));
    stop_child();
}

TEST(Launch, NulByteInArgumentIsRefusedAndLogged) {
    ASSERT_EQ(launch_sample_child("@sleep:30000"), "");
    // The length is given because a string built from the plain literal would end at the NUL. The
    // child started above makes the empty slot below meaningful: the refused launch has stopped it
    // without putting another in its place.
    EXPECT_EQ(launch_sample_child(std::string("a\0b", 3)), "nul byte found in provided data");
    EXPECT_EQ(last_logged_line(), "nul byte found in provided data");
    std::lock_guard lock(child_slot().mutex);
    EXPECT_FALSE(child_slot().child.has_value());
}

TEST(Launch, FileThatIsNotAProgramGivesTheSystemError) {
    const std::string name = ::testing::TempDir() + "not_a_program.exe";
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // and the file closed before it is opened again.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << "just text\n";
    auto image = open_admitted_file(name);
    // Opening does not judge the content. Calling launch_child directly goes past the digest
    // comparison of handle_start, so the system itself gets to refuse the file.
    ASSERT_TRUE(image);
    std::string text = launch_child(name, "x", *image);
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
    EXPECT_EQ(last_logged_line(), text);
    std::lock_guard lock(child_slot().mutex);
    EXPECT_FALSE(child_slot().child.has_value());
}

// The reader thread starts before the child: a thread the system refuses is a launch failure
// with the system's text, the old child is stopped all the same, and no new child exists.
TEST(Launch, ReaderThreadThatCannotStartIsALaunchFailureWithoutChild) {
#ifdef _WIN32
    constexpr std::uint32_t refused = 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
    constexpr std::uint32_t refused = 11;  // EAGAIN
#endif
    ASSERT_EQ(launch_sample_child("@sleep:60000"), "");
    auto image = open_admitted_file(sample_child_path());
    ASSERT_TRUE(image);
    // A static can be used in the lambda without a capture. It is set back to 0 for a test that
    // runs more than once in a process.
    static std::atomic<int> attempts{0};
    attempts = 0;
    // Stands in for the thread start: it never runs the body and returns an error number, which
    // the launch must turn into its reply.
    const std::string text = launch_child_with(sample_child_path(), "@sleep:60000", *image, [](ThreadBody, void*) {
        ++attempts;
        return refused;
    });
    // A refused thread is not tried again.
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(text, os_error_text(refused));
    EXPECT_EQ(last_logged_line(), text);
    {
        std::lock_guard lock(child_slot().mutex);
        EXPECT_FALSE(child_slot().child.has_value());
    }
    // The next launch works as usual.
    EXPECT_EQ(capture("err:" + to_hex("after\n")), std::vector<std::string>{"after"});
    stop_child();
}

TEST(Stop, WithoutChildAndAfterTheChildEndedByItself) {
    EXPECT_EQ(stop_child(), "");
    EXPECT_EQ(stop_child(), "");
    ASSERT_EQ(launch_sample_child("@err:" + to_hex("exiting by itself\n") + ",exit:3"), "");
    ASSERT_TRUE(eventually([] { return last_logged_line() == "exiting by itself"; }));
    // The line is logged before the child exits, so this pause lets it end by itself and the stop
    // then meets a process that is already gone. Its exit code 3 must not show up as an error of
    // the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stop_child(), "");
    std::lock_guard lock(child_slot().mutex);
    EXPECT_FALSE(child_slot().child.has_value());
}

TEST(Stop, TwoConcurrentStopsBothReturnEmpty) {
    ASSERT_EQ(launch_sample_child("@sleep:60000"), "");
    // A value that stop_child is not expected to return, so a thread that assigned nothing would
    // be noticed. Each thread writes its own string, and both are read only after the joins.
    std::string first = "unset", second = "unset";
    std::thread a([&] { first = stop_child(); });
    std::thread b([&] { second = stop_child(); });
    a.join();
    b.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
    std::lock_guard lock(child_slot().mutex);
    EXPECT_FALSE(child_slot().child.has_value());
}

TEST(Launch, OverlappingLaunchesLeaveOnlyTheSlotsChild) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> launches;
        for (int i = 0; i < 4; ++i) launches.emplace_back([] { EXPECT_EQ(launch_sample_child("@sleep:60000"), ""); });
        for (auto& t : launches) t.join();
        // Taken after the joins and released at the end of each round, before the next four
        // launches change the slot.
        std::lock_guard lock(child_slot().mutex);
        EXPECT_TRUE(child_slot().child.has_value());
    }
    stop_child();
}

// The child hands over to a process of its own and ends: that one runs on until the next stop or
// start, and its lines still reach the ring through the child's reader.
TEST(Launch, ChildThatEndsByItselfLeavesItsGrandchildRunning) {
    ASSERT_EQ(launch_sample_child("@grandchild:300,exit:0"), "");
    EXPECT_TRUE(eventually([] { return last_logged_line() == "grandchild done"; }));
    EXPECT_EQ(stop_child(), "");
}

TEST(Admission, ApprovedFileIsLaunchedAndOthersAreRejected) {
    auto sample = open_admitted_file(sample_child_path());
    ASSERT_TRUE(sample);
    auto digest = file_sha256_hex(*sample);
    ASSERT_TRUE(digest);
    ASSERT_EQ(digest->size(), 64u);

    const std::string missing = ::testing::TempDir() + "no such file.exe";
    const std::string prefix = "The SHA256 hash of the program requesting execution is: ";
    const std::string suffix = ". The helper program only allows execution of applications with the SHA256 hash: " +
                               std::string(ALLOWED_SHA256) + ".";
    // A file that cannot be hashed leaves the place of the digest empty, so the reply reads "...
    // is: . The helper program ...". The directory and the path with a NUL byte below get the same
    // text.
    EXPECT_EQ(handle_start({missing, "x"}), prefix + suffix);
    EXPECT_EQ(handle_start({::testing::TempDir(), "x"}), prefix + suffix);  // a directory
    EXPECT_EQ(handle_start({std::string("a\0b", 3), "x"}), prefix + suffix);

    const std::string empty_file = ::testing::TempDir() + "empty.exe";
    std::ofstream(empty_file, std::ios::binary | std::ios::trunc).flush();
    // The SHA-256 of zero bytes: an empty file is hashed like any other and not treated as
    // unreadable. The comparison below leaves this case out of a build that approves just this
    // digest.
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    if (empty_digest != ALLOWED_SHA256) {
        EXPECT_EQ(handle_start({empty_file, "x"}), prefix + empty_digest + suffix);
    }

    // The skip comes this late because the rejections above need no approved sample child.
    if (*digest != ALLOWED_SHA256) GTEST_SKIP() << "built with another ALLOWED_SHA256";
    // A mismatch leaves the running child alone and logs nothing.
    ASSERT_EQ(handle_start({test::launchable_sample_child_path(), "@sleep:60000"}), "");
    const std::string before = logs_text();
    // rfind with position 0 can match only at the start, so this asks whether the reply begins
    // with the prefix.
    EXPECT_EQ(handle_start({empty_file, "x"}).rfind(prefix, 0), 0u);
    EXPECT_EQ(logs_text(), before);
    {
        std::lock_guard lock(child_slot().mutex);
        EXPECT_TRUE(child_slot().child.has_value());
    }
    EXPECT_EQ(handle_start({test::launchable_sample_child_path(), "admitted"}), "");
    EXPECT_TRUE(eventually([] { return last_logged_line() == "arg1=" + to_hex("admitted"); }));
    stop_child();
}

}  // namespace
}  // namespace zerlo
