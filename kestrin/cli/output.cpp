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
    std::vector<Cell> row(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (::cli::isPlainAscii(cells[i])) { // as it is, one cell a byte
            row[i].width = cells[i].size();
            row[i].text = std::move(cells[i]);
        } else {
            row[i].text = ::cli::printable(cells[i]);
            row[i].width = ::cli::displayWidth(row[i].text);
        }
        widths_[i] = std::max(widths_[i], row[i].width);
    }
    rows_.push_back(std::move(row));
}

void Table::print() const
{
    std::string line;
    for (const auto& row : rows_) {
        line.clear();
        std::size_t end = 0; // padding after the last cell with text is left off
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i].text;
            if (!row[i].text.empty()) end = line.size();
            if (i + 1 < row.size()) line.append(widths_[i] + 2 - row[i].width, ' ');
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
