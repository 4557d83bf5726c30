#pragma once
// Results on stdout: aligned text for people, JSON for scripts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrin::cmdline {

// Names are bytes; a name that is not UTF-8 is printed with U+FFFD for its
// bad bytes rather than failing the whole listing, and controls are escaped
// (cli::jsonText, the one serializer of both command lines).
void printJson(const nlohmann::ordered_json& value);

// Beside a name that is not UTF-8 (so JSON shows it with U+FFFD), its exact
// bytes as `<key>Bytes`, percent-encoded: what a script needs to reopen it.
void addNameBytes(nlohmann::ordered_json& item, const std::string& key, const std::string& bytes);

// One result line on stdout, names escaped for the terminal.
void printLine(const std::string& text);

// Columns padded to their widest cell in screen cells, two blanks apart; the
// last unpadded. Cells are escaped for the terminal, so a name never splits
// a row or reaches the terminal as a control sequence.
class Table {
public:
    explicit Table(std::size_t columns) : widths_(columns, 0) {}
    void add(std::vector<std::string> cells);
    // The same from views: the text is copied, so it need not outlive the call.
    void add(std::span<const std::string_view> cells);
    void print() const;

private:
    // A cell's escaped text (at `at` in text_) and its width on the terminal,
    // worked out once. Rows of thousands of cells share one buffer.
    struct Cell {
        std::size_t at = 0;
        std::size_t size = 0;
        std::size_t width = 0;
    };
    std::vector<std::size_t> widths_;
    std::string text_;
    std::vector<Cell> cells_; // row after row, widths_.size() a row
};

// "Label:" padded so the values line up, one pair a line; values escaped.
void printFields(const std::vector<std::pair<std::string, std::string>>& fields, const char* indent = "");

} // namespace kestrin::cmdline
