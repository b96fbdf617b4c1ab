// Error texts and UTF-16 conversion on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "service/hub/platform/os_error.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {
namespace {

// Each code is one for which Windows has a message text. FormatMessageW usually ends such a text
// with a line break, which would otherwise land in the middle of os_error_text's line, before "
// (os error 5)".
TEST(OsErrorWin, SystemMessageHasNoTrailingWhiteSpace) {
    for (std::uint32_t code : {2u, 5u, 32u, 193u, 1450u}) {
        const std::string message = system_message(code);
        // This must stop the test, since back() on an empty string is undefined.
        ASSERT_FALSE(message.empty()) << code;
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back()))) << code;
        EXPECT_EQ(os_error_text(code), message + " (os error " + std::to_string(code) + ")");
    }
}

TEST(OsErrorWin, CodeWithoutMessageNamesTheFormatFailure) {
    // 0x2000FFFF is 536936447 in decimal, the number the expected prefix spells out.
    const std::string text = system_message(0x2000FFFFu);
    const std::string prefix = "OS Error 536936447 (FormatMessageW() returned error ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.back(), ')');
    // At least one character has to stand between the prefix and the closing parenthesis, so the
    // inner error code cannot be missing.
    EXPECT_GT(text.size(), prefix.size() + 1);
}

TEST(OsErrorWin, LastOsErrorIsTheThreadsLastError) {
    SetLastError(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(last_os_error(), 32u);
}

TEST(Utf16, ConvertsBothWays) {
    const std::string text = "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80";  // a, u-umlaut, euro, emoji
    auto wide = to_utf16(text);
    ASSERT_TRUE(wide);
    // wchar_t has 16 bits here, so the emoji becomes a surrogate pair: 10 bytes of UTF-8 turn into
    // 5 units.
    EXPECT_EQ(*wide, std::wstring(L"a\u00fc\u20ac\U0001F600"));
    EXPECT_EQ(to_utf8(*wide), text);
    EXPECT_EQ(to_utf16("")->size(), 0u);
    EXPECT_EQ(to_utf8(L""), "");
    // The explicit length 3 keeps the zero byte and the b behind it; a conversion that stopped at
    // the zero would give one unit.
    EXPECT_EQ(*to_utf16(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(Utf16, RefusesInvalidUtf8AndReplacesLoneSurrogates) {
    // In order: a byte that UTF-8 does not use, a sequence cut short, an encoded surrogate
    // (U+D800), an overlong slash, and a value above U+10FFFF.
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(to_utf16(bad)) << bad;
    // UTF-16 to UTF-8 does not fail: the unpaired surrogate becomes U+FFFD (ef bf bd) and the x
    // after it survives.
    EXPECT_EQ(to_utf8(std::wstring(1, wchar_t(0xD800)) + L"x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace zerlo
