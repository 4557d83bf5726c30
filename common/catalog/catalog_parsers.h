#pragma once
// The three readers behind parseCatalog; each fills `out` only on success.
#include <string>
#include <string_view>

#include "common/catalog/catalog.h"

namespace catalog::detail {

bool parseEmulatorCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);
bool parseLogiqxDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);
bool parseClrMameProDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);

// 1-based line of a byte offset.
std::size_t lineAt(std::string_view text, std::size_t offset);
// The file-name part of a path (a catalog's name when it has none of its own).
std::string fileNameOf(const std::string& path);
// Reads hex of exactly the field's width into it; false otherwise.
bool parseCrc(std::string_view text, std::uint32_t& out);
// The status of a DAT rom: its name's tags, else its status words, else Verified.
DumpStatus datStatus(std::string_view romOrGameName, std::string_view statusWords);

} // namespace catalog::detail
