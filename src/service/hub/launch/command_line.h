#pragma once
#include <string>
#include <string_view>

namespace zerlo {

// `arg` encoded for a Windows command line so that the C runtime's parser and CommandLineToArgvW
// give it back whole: quoted when empty or holding a space or tab, n backslashes before a quote
// doubled plus one, trailing backslashes doubled inside quotes.
std::string quote_windows_argument(std::string_view arg);

// The child's whole command line: "\"" path "\" " followed by the quoted argument.
std::string child_command_line(std::string_view path, std::string_view arg);

}  // namespace zerlo
