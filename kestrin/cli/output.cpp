/*
 * Writes results to stdout: JSON via cli::jsonText, single escaped lines, aligned label-value
 * fields, and Table. Table::add escapes each cell as it arrives, measures its screen width once,
 * appends its text to one shared buffer and widens its column's maximum. print later walks the
 * cells a row at a time and pads each cell to that maximum. Since widths grow with every add, all
 * rows must be added before print is called.
 */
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
    // Only invalid UTF-8 gets a key, named by appending Bytes to the given one: path becomes
    // pathBytes.
    if (!::cli::isValidUtf8(bytes)) item[key + "Bytes"] = ::cli::percentEncoded(bytes);
}

void printLine(const std::string& text)
{
    const std::string shown = ::cli::printable(text) + '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

void Table::add(std::vector<std::string> cells)
{
    // The views point into this call's own vector, which the span overload copies from before it
    // returns.
    std::vector<std::string_view> views(cells.begin(), cells.end());
    add(std::span<const std::string_view>(views));
}

void Table::add(std::span<const std::string_view> cells)
{
    for (std::size_t i = 0; i < widths_.size(); ++i) {
        // Columns beyond the cells given are filled empty; cells beyond the column count are
        // ignored.
        const std::string_view cell = i < cells.size() ? cells[i] : std::string_view();
        Cell c;
        c.at = text_.size();
        if (::cli::isPlainAscii(cell)) { // as it is, one cell a byte
            text_.append(cell);
            c.width = cell.size();
        } else {
            const std::string shown = ::cli::printable(cell);
            text_.append(shown);
            c.width = ::cli::displayWidth(shown);
        }
        // size is the byte length stored, which differs from width for escaped or wide text.
        c.size = text_.size() - c.at;
        widths_[i] = std::max(widths_[i], c.width);
        cells_.push_back(c);
    }
}

void Table::print() const
{
    // Written in large pieces: a listing of thousands of rows is one stream.
    constexpr std::size_t Piece = 1 << 16;
    const std::size_t columns = widths_.size();
    std::string out;
    out.reserve(Piece + 1024);
    // The columns check keeps a zero-column table from looping forever, since row would never
    // advance.
    for (std::size_t row = 0; columns > 0 && row < cells_.size(); row += columns) {
        const std::size_t start = out.size();
        std::size_t end = start; // padding after the last cell with text is left off
        for (std::size_t i = 0; i < columns; ++i) {
            const Cell& c = cells_[row + i];
            out.append(text_, c.at, c.size);
            if (c.size > 0) end = out.size();
            // Pads to the column's width plus two blanks: with a widest cell of 10 and this cell
            // 4, that gives 8 spaces. The last column gets none.
            if (i + 1 < columns) out.append(widths_[i] + 2 - c.width, ' ');
        }
        // Cuts the trailing padding after the last non-empty cell; a row of empty cells becomes an
        // empty line.
        out.resize(end);
        out += '\n';
        if (out.size() >= Piece) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void printFields(const std::vector<std::pair<std::string, std::string>>& fields, const char* indent)
{
    std::size_t width = 0;
    // Width is the longest label plus one for its colon: labels Size and Format give 7.
    for (const auto& [label, value] : fields) width = std::max(width, label.size() + 1);
    for (const auto& [label, value] : fields) {
        const std::string line = indent + ::cli::padded(label + ":", width) + "  " + ::cli::printable(value) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

} // namespace kestrin::cmdline
