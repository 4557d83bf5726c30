#include "common/platform/win32/command_line.h"

#include "common/platform/win32/wide_text.h"

namespace platform::win32 {
namespace {

// Quoted when it holds a blank or a quote (or is empty), a quote escaped with a
// backslash, and backslashes doubled only where a quote follows them.
void appendArgument(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\'); // before the closing quote
            break;
        }
        line.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        line += arg[i];
    }
    line += L'"';
}

} // namespace

std::optional<std::wstring> commandLine(const std::vector<std::string>& argv)
{
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const auto arg = toWide(argv[i]);
        if (!arg)
            return std::nullopt;
        if (i == 0) {
            // The program's own name is read up to the next quote, without escapes.
            line += L'"' + *arg + L'"';
        } else {
            line += L' ';
            appendArgument(line, *arg);
        }
    }
    return line;
}

} // namespace platform::win32
