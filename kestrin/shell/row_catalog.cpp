/*
 * Turns catalog matches into the status, game and save-type cells of list rows, and builds the
 * catalog set a window matches against. rowCatalogOf does the shared work: verifiedRowCatalogs
 * feeds it Verify's matches, and lookUpRowCatalogs feeds it matches of hashes the cache already
 * holds. Both pass the header's candidate as the fallback. loadWindowCatalogs reads the settings'
 * DAT files in order, then the emulator catalog, and reports each file that fails to load without
 * stopping the rest.
 */
#include "kestrin/shell/row_catalog.h"

#include "kestrin/engine/notices.h"
#include "kestrin/verify/verify.h"

namespace kestrin {

RowCatalog rowCatalogOf(const catalog::Match& match, const catalog::Match& candidate)
{
    RowCatalog cells;
    cells.status = std::string(catalog::statusName(match.status));
    // A hash that matched nothing is no reason to forget what the header
    // suggests: the user still sees which game it may be.
    const catalog::Match& named = match.entry ? match : candidate;
    if (named.entry) cells.game = named.entry->game;
    // A DAT names the game; only the emulator catalog knows how it saves: by
    // the same image, else by the header, as Verify fills them in.
    const catalog::CatalogEntry* saves = match.emulatorEntry       ? &*match.emulatorEntry
                                         : candidate.emulatorEntry ? &*candidate.emulatorEntry
                                         : match.entry             ? &*match.entry
                                         : candidate.entry         ? &*candidate.entry
                                                                   : nullptr;
    if (saves) cells.saveType = std::string(catalog::saveTypeName(saves->saveType));
    // Only a match by SHA-1, MD5 or CRC32 and size counts as confirmed. Any other kind of match
    // stays unconfirmed even when it names a game.
    cells.confirmed = match.entry && (match.by == catalog::MatchedBy::Sha1 || match.by == catalog::MatchedBy::Md5 ||
                                      match.by == catalog::MatchedBy::Crc32AndSize);
    return cells;
}

std::vector<RowCatalog> verifiedRowCatalogs(const std::vector<RomEntry>& rows,
                                            const std::vector<catalog::Match>& matches,
                                            const catalog::CatalogSet& catalogs)
{
    std::vector<RowCatalog> cells;
    cells.reserve(matches.size());
    // Matches drive the loop: rows beyond the matches are ignored, and a match with no row beside
    // it gets no header candidate.
    for (std::size_t i = 0; i < matches.size(); ++i)
        cells.push_back(i < rows.size() ? rowCatalogOf(matches[i], headerCandidate(rows[i], catalogs))
                                        : rowCatalogOf(matches[i]));
    return cells;
}

std::vector<RowCatalog> lookUpRowCatalogs(const std::vector<RomEntry>& rows, const catalog::CatalogSet& catalogs,
                                          cache::Database* cache)
{
    std::vector<RowCatalog> cells;
    cells.reserve(rows.size());
    // Without a cache, both vectors hold one empty optional per row, so every row falls to the
    // header candidate below. found is indexed by row, so it must hold one entry per key.
    const std::vector<std::optional<cache::ImageKey>> keys =
        cache ? imageCacheKeys(rows) : std::vector<std::optional<cache::ImageKey>>(rows.size());
    const std::vector<std::optional<cache::HashRecord>> found =
        cache ? cache->findHashes(keys) : std::vector<std::optional<cache::HashRecord>>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& row = rows[i];
        const std::optional<cache::HashRecord>& known = found[i];
        if (known) {
            catalog::ImageHashes hashes;
            // The size is the row's own file size; the cache record supplies only the three
            // digests.
            hashes.size = row.fileSize;
            hashes.crc32 = known->crc32;
            hashes.md5 = known->md5;
            hashes.sha1 = known->sha1;
            cells.push_back(rowCatalogOf(catalogs.match(hashes), headerCandidate(row, catalogs)));
        } else {
            // With no cached hashes, the header candidate stands as the match itself, with no
            // further fallback.
            cells.push_back(rowCatalogOf(headerCandidate(row, catalogs)));
        }
    }
    return cells;
}

std::optional<std::string> checkCatalogFile(const std::string& path)
{
    catalog::Catalog read;
    catalog::CatalogError error;
    // The loaded catalog is thrown away; only whether it loads matters here.
    if (catalog::loadCatalogFile(path, read, error)) return std::nullopt;
    return error.text();
}

std::shared_ptr<const catalog::CatalogSet> loadWindowCatalogs(
    const Settings& settings, Notices& notices, const std::optional<std::filesystem::path>& emulatorCatalog)
{
    auto set = std::make_shared<catalog::CatalogSet>();
    // Each file loads into its own Catalog. A failed one is reported and skipped, so the others
    // still join the set.
    auto addFile = [&](const std::filesystem::path& file) {
        catalog::Catalog read;
        catalog::CatalogError error;
        if (catalog::loadCatalogFile(file, read, error))
            set->add(std::move(read));
        else
            showError(notices, error.text());
    };
    for (const std::string& file : settings.DatFiles) addFile(file);
    // A given path replaces the system emulator catalog; an empty path means no emulator catalog
    // at all.
    if (emulatorCatalog) {
        if (!emulatorCatalog->empty()) addFile(*emulatorCatalog);
        return set;
    }
    catalog::CatalogError error;
    // Not installed is no fault: the DAT files still work. A damaged one is told.
    if (!set->addEmulatorCatalog(error, cache::emulatorCatalogCacheFile()) && !error.file.empty())
        showError(notices, error.text());
    return set;
}

} // namespace kestrin
