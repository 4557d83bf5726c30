#pragma once
// The cells of one line of a command line's aligned table: from `name` (the
// first place it stands) to the end of its line, split where two blanks or
// more stand (the padding between cells is at least two).
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> tableRow(const std::string& out, const std::string& name)
{
    const auto at = out.find(name);
    if (at == std::string::npos) return {};
    const std::string line = out.substr(at, out.find('\n', at) - at);
    std::vector<std::string> cells;
    for (std::size_t from = 0; from < line.size();) {
        const auto gap = line.find("  ", from);
        cells.push_back(line.substr(from, gap - from));
        if (gap == std::string::npos) break;
        from = line.find_first_not_of(' ', gap);
    }
    return cells;
}

} // namespace testsupport
