#pragma once
// The catalog cells of the list's rows and the catalogs the window matches
// against. Plain C++: the lookup runs wherever the scan runs, on a job's
// worker too. A row is never hashed here: its cells come from hashes the cache
// already holds, else from the header's candidate.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/cache/cache.h"
#include "kestrin/engine/rom.h"
#include "kestrin/settings/settings.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin {

class Notices;

// The three cells a catalog's answer makes. When the image's hashes matched
// nothing, the header's candidate (if any) keeps its name and save type there,
// still marked as a candidate (not confirmed), beside the Unknown status.
RowCatalog rowCatalogOf(const catalog::Match& match, const catalog::Match& candidate = {});

// The cells of rows whose hashes Verify has just matched (matches beside rows).
std::vector<RowCatalog> verifiedRowCatalogs(const std::vector<RomEntry>& rows,
                                            const std::vector<catalog::Match>& matches,
                                            const catalog::CatalogSet& catalogs);

// Per row: the match of the hashes the cache holds for it (confirmed), else
// the header's candidate. `cache` may be null (candidates only).
std::vector<RowCatalog> lookUpRowCatalogs(const std::vector<RomEntry>& rows, const catalog::CatalogSet& catalogs,
                                          cache::Database* cache);

// Whether a file reads as a catalog: nothing when it does, else the message
// that names the file and the line where it is damaged.
std::optional<std::string> checkCatalogFile(const std::string& path);

// The DAT files of the settings, in their order, and the emulator catalog: the
// system's when `emulatorCatalog` is none (if installed), none for an empty
// path, else that file. A file that does not read is told (its file and line)
// and left out; the others still count.
std::shared_ptr<const catalog::CatalogSet> loadWindowCatalogs(
    const Settings& settings, Notices& notices, const std::optional<std::filesystem::path>& emulatorCatalog = {});

} // namespace kestrin
