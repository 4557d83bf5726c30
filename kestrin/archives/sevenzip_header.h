#pragma once
// What libarchive reads from a 7z header but keeps to itself, read by hand:
// each file's CRC-32 and the compression method (see methodOf in
// sevenzip_archive.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::sevenzip {

struct FileData {
    bool hasData = false; // false for folders and empty files
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// One record per entry, in the header's order, which is the order libarchive
// gives the entries in. Nothing when the header cannot be read or holds what
// no writer makes (a split set is read from its first volume only).
std::optional<std::vector<FileData>> readFileData(const std::string& path);

} // namespace kestrin::sevenzip
