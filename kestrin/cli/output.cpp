#include "kestrin/cli/output.h"

#include <algorithm>
#include <cstdio>

#include "common/cli/json_text.h"
#include "common/cli/terminal_text.h"

namespace kestrin::cmdline {

void printJson(const nlohmann::ordered_json& value)
{
    const std::string text = ::cli::jsonText(value);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void addNameBytes(nlohmann::ordered_json& item, const std::string& key, const std::string& bytes)
{
    if (!::cli::isValidUtf8(bytes)) item[key + "Bytes"] = ::cli::percentEncoded(bytes);
}

void printLine(const std::string& text)
{
    const std::string shown = ::cli::printable(text) + '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

void Table::add(std::vector<std::string> cells)
{
    cells.resize(widths_.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i] = ::cli::printable(cells[i]);
        widths_[i] = std::max(widths_[i], ::cli::displayWidth(cells[i]));
    }
    rows_.push_back(std::move(cells));
}

void Table::print() const
{
    std::string line;
    for (const auto& row : rows_) {
        line.clear();
        std::size_t end = 0; // padding after the last cell with text is left off
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += i + 1 < row.size() ? ::cli::padded(row[i], widths_[i] + 2) : row[i];
            if (!row[i].empty()) end = line.size() - (i + 1 < row.size() ? widths_[i] + 2 - ::cli::displayWidth(row[i]) : 0);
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
        const std::string line = indent + ::cli::padded(label + ":", width) + "  " + ::cli::printable(value) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

} // namespace kestrin::cmdline
