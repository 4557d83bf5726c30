#pragma once
// The three readers behind parseCatalog; each fills `out` only on success.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/catalog/catalog.h"
#include "common/platform/memory.h"

namespace catalog::detail {

bool parseEmulatorCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);
bool parseLogiqxDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);
bool parseClrMameProDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);

// The file's bytes in memory whose pages are all made at once: touched page by
// page, a buffer costs one fault per page, a cost that dominates a short run
// (and a virtual machine makes each fault dear). Page-aligned, so a cache
// file's records may be used where they lie.
class FileText {
public:
    // False (errno set) when the file cannot be read; a file that grows
    // meanwhile is read as far as it was at the open, one that shrinks as far
    // as it goes.
    bool read(int fd, std::size_t size);
    std::string_view text() const { return {static_cast<const char*>(pages_.data()), size_}; }

private:
    platform::memory::PageBuffer pages_;
    std::size_t size_ = 0;
};

// Opens a catalog file for reading and gives its size; -1 with `error` set
// ("cannot be read", "not a file") otherwise.
int openCatalogFile(const std::string& path, std::uint64_t& size, CatalogError& error);
// 1-based line of a byte offset.
std::size_t lineAt(std::string_view text, std::size_t offset);
// The file-name part of a path (a catalog's name when it has none of its own).
std::string fileNameOf(const std::string& path);
// Reads hex of exactly the field's width into it; false otherwise.
bool parseCrc(std::string_view text, std::uint32_t& out);
// The status of a DAT rom: its name's tags, else its status words, else Verified.
DumpStatus datStatus(std::string_view romOrGameName, std::string_view statusWords);

} // namespace catalog::detail
