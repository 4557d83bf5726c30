#pragma once
// A program's arguments as the one UTF-16 command line CreateProcessW takes,
// quoted so that CommandLineToArgvW and the C run time read every argument
// back whole (blanks, quotes, backslashes, any Unicode text).
#include <optional>
#include <string>
#include <vector>

namespace platform::win32 {

// argv[0] is the program's path; nothing when an argument is not UTF-8.
std::optional<std::wstring> commandLine(const std::vector<std::string>& argv);

} // namespace platform::win32
