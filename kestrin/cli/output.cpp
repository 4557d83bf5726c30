#include "kestrin/cli/output.h"

#include <algorithm>
#include <cstdio>

namespace kestrin::cmdline {

void printJson(const nlohmann::ordered_json& value)
{
    const std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void Table::add(std::vector<std::string> cells)
{
    cells.resize(widths_.size());
    for (std::size_t i = 0; i < cells.size(); ++i) widths_[i] = std::max(widths_[i], cells[i].size());
    rows_.push_back(std::move(cells));
}

void Table::print() const
{
    std::string line;
    for (const auto& row : rows_) {
        line.clear();
        std::size_t end = 0; // padding after the last cell with text is left off
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (!row[i].empty()) end = line.size();
            if (i + 1 < row.size()) line.append(widths_[i] - row[i].size() + 2, ' ');
        }
        line.resize(end);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

void printFields(const std::vector<std::pair<std::string, std::string>>& fields, const char* indent)
{
    std::size_t width = 0;
    for (const auto& [label, value] : fields) width = std::max(width, label.size() + 1);
    for (const auto& [label, value] : fields) {
        const std::string head = label + ":";
        std::printf("%s%-*s  %s\n", indent, static_cast<int>(width), head.c_str(), value.c_str());
    }
}

} // namespace kestrin::cmdline
