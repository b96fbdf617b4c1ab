#pragma once
#include <string>
#include <string_view>

namespace zerlo {

// A well-formed UTF-8 text in double quotes, the way "invalid type" messages show a string:
// \" \\ \n \r \t and \0 for those characters, \u{hex} (lowercase, no leading zeros) for every
// other character that is not printable, every printable character as it is.
std::string display_quoted(std::string_view utf8);

}  // namespace zerlo
