#pragma once
// Results on stdout: aligned text for people, JSON for scripts.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrin::cmdline {

// Names are bytes; a name that is not UTF-8 is printed with U+FFFD for its
// bad bytes rather than failing the whole listing.
void printJson(const nlohmann::ordered_json& value);

// Columns padded to their widest cell, two blanks apart; the last unpadded.
class Table {
public:
    explicit Table(std::size_t columns) : widths_(columns, 0) {}
    void add(std::vector<std::string> cells);
    void print() const;

private:
    std::vector<std::size_t> widths_;
    std::vector<std::vector<std::string>> rows_;
};

// "Label:" padded so the values line up, one pair a line.
void printFields(const std::vector<std::pair<std::string, std::string>>& fields, const char* indent = "");

} // namespace kestrin::cmdline
