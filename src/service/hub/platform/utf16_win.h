#pragma once
// UTF-8 <-> UTF-16 for the Windows calls (per-platform files only).
#include <optional>
#include <string>
#include <string_view>

namespace zerlo {

// The UTF-16 form of `text`, NUL characters kept; nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> to_utf16(std::string_view text);

// The UTF-8 form of `text`; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace zerlo
