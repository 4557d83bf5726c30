#pragma once
// What libarchive reads from a 7z header but keeps to itself, read by hand:
// each file's CRC-32 and the compression method (see methodOf in
// sevenzip_archive.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::sevenzip {

struct FileData {
    bool hasData = false; // false for folders and empty files
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::size_t folder = 0;   // the block its data is in
    std::uint64_t offset = 0; // where in the block's unpacked data it starts
};

// A block of packed data (a "folder" in the format's words).
struct FolderData {
    std::uint64_t packOffset = 0; // in the file
    std::uint64_t packSize = 0;
    std::uint64_t unpackSize = 0;
    std::optional<std::uint32_t> lzma2Dictionary; // set when packed with LZMA2 alone
};

struct Layout {
    std::vector<FolderData> folders;
    std::vector<FileData> files; // one per entry, in the header's order
};
// Where every entry's data lies. Nothing when the header cannot be read.
std::optional<Layout> readLayout(const std::string& path);
// The same from an open file (read with pread only).
std::optional<Layout> readLayout(int fd);

// One record per entry, in the header's order, which is the order libarchive
// gives the entries in. Nothing when the header cannot be read or holds what
// no writer makes (a split set is read from its first volume only).
std::optional<std::vector<FileData>> readFileData(const std::string& path);

} // namespace kestrin::sevenzip
