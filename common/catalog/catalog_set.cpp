// Hash indexes over the loaded catalogs, matching, and the per-DAT tally of
// present and missing games.
#include <algorithm>
#include <functional>

#include "common/catalog/catalog.h"
#include "common/catalog/catalog_text.h"
#include "common/catalog/emulator_catalog.h"
#include "common/catalog/sorted_index.h"

namespace catalog {

namespace {

using detail::pairKey;
using detail::prefixOf;
using detail::SortedIndex;

// The CRC goes in the high half and the size is XOR-ed in: CRC 0x1 with size 8 gives 0x100000008.
// A size of 2^32 or more also changes CRC bits, so two pairs can share a key, which is why every
// lookup's predicate checks the entry itself.
std::uint64_t crcSizeKey(std::uint32_t crc, std::uint64_t size) { return std::uint64_t(crc) << 32 ^ size; }

} // namespace

// One set of indexes per catalog, kept in step with catalogs_ so that perCatalog[i] belongs to
// catalogs_[i]. A compact emulator catalog leaves its four indexes empty and answers through
// emulator.
struct CatalogSet::Indexes {
    struct One {
        // Each index maps a key to entry positions within its own catalog; headerPair is filled
        // only for an emulator-kind catalog held as plain entries.
        SortedIndex sha1, md5, crcSize, headerPair;
        // The system's emulator catalog, which answers from its own indexes.
        std::shared_ptr<const EmulatorCatalog> emulator;
    };
    std::vector<One> perCatalog;
};

// Indexes lives behind a unique_ptr so the header need not define it; after a move the source
// holds a null pointer and is only fit to be assigned or destroyed.
CatalogSet::CatalogSet() : indexes_(std::make_unique<Indexes>()) {}
// These are defined here, where Indexes is complete, as unique_ptr requires.
CatalogSet::~CatalogSet() = default;
CatalogSet::CatalogSet(CatalogSet&&) noexcept = default;
CatalogSet& CatalogSet::operator=(CatalogSet&&) noexcept = default;

// The catalog is indexed as soon as it is added, so lookups need no further call.
std::size_t CatalogSet::add(Catalog catalog)
{
    catalogs_.push_back(std::move(catalog));
    index(catalogs_.size() - 1);
    return catalogs_.size() - 1;
}

void CatalogSet::index(std::size_t catalogIndex)
{
    // Resizing also covers a slot for a catalog added through addEmulatorCatalog; existing slots
    // keep their contents.
    indexes_->perCatalog.resize(catalogs_.size());
    Indexes::One& one = indexes_->perCatalog[catalogIndex];
    const Catalog& catalog = catalogs_[catalogIndex];
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        const CatalogEntry& e = catalog.entries[i];
        if (e.sha1) one.sha1.add(prefixOf(e.sha1->data()), i);
        if (e.md5) one.md5.add(prefixOf(e.md5->data()), i);
        // An entry with no size stays out of this index, so a CRC-32 alone never matches.
        if (e.crc32 && e.size != 0) one.crcSize.add(crcSizeKey(*e.crc32, e.size), i);
        if (catalog.kind == CatalogKind::Emulator && e.headerCrc)
            one.headerPair.add(pairKey((*e.headerCrc)[0], (*e.headerCrc)[1]), i);
    }
    // Each index is finished once all adds are done and before any lookup.
    for (SortedIndex* index : {&one.sha1, &one.md5, &one.crcSize, &one.headerPair}) index->finish();
}

// When no catalog is installed this returns false without touching error. The catalog found is
// held in compact form and never passes through index().
bool CatalogSet::addEmulatorCatalog(CatalogError& error, const std::filesystem::path& cacheFile)
{
    const auto file = findEmulatorCatalog();
    if (!file) return false;
    auto emulator = std::make_shared<EmulatorCatalog>();
    const bool read = cacheFile.empty() ? EmulatorCatalog::open(*file, *emulator, error)
                                        : EmulatorCatalog::openCached(*file, cacheFile, *emulator, error);
    if (!read) return false;
    Catalog record; // its name and kind; the entries stay with `emulator`
    record.kind = CatalogKind::Emulator;
    record.path = emulator->path();
    record.name = emulator->name();
    catalogs_.push_back(std::move(record));
    // Its slot holds the compact catalog, which entryCount, entry and every lookup check before
    // anything else.
    indexes_->perCatalog.resize(catalogs_.size());
    indexes_->perCatalog.back().emulator = std::move(emulator);
    return true;
}

std::size_t CatalogSet::entryCount(std::size_t catalogIndex) const
{
    // An out-of-range index gives 0 here, while entry() throws std::out_of_range through at().
    if (catalogIndex >= catalogs_.size()) return 0;
    if (const auto& emulator = indexes_->perCatalog[catalogIndex].emulator) return emulator->size();
    return catalogs_[catalogIndex].entries.size();
}

CatalogEntry CatalogSet::entry(std::size_t catalogIndex, std::size_t entryIndex) const
{
    if (const auto& emulator = indexes_->perCatalog.at(catalogIndex).emulator) return emulator->entry(entryIndex);
    return catalogs_.at(catalogIndex).entries.at(entryIndex);
}

namespace {

// Every hash and the size the entry lists agree with the image's.
bool agrees(const CatalogEntry& e, const ImageHashes& hashes)
{
    // A field the entry leaves unset (size 0, or no hash) never counts against it. Example: an
    // entry listing only a CRC and size 1024 agrees with any image of that CRC and size, whatever
    // its SHA-1.
    return (e.size == 0 || e.size == hashes.size) && (!e.sha1 || *e.sha1 == hashes.sha1)
        && (!e.md5 || *e.md5 == hashes.md5) && (!e.crc32 || *e.crc32 == hashes.crc32);
}

} // namespace

std::optional<std::size_t> CatalogSet::findIn(std::size_t catalogIndex, const ImageHashes& hashes, MatchedBy* by) const
{
    if (catalogIndex >= catalogs_.size()) return std::nullopt;
    const Indexes::One& one = indexes_->perCatalog[catalogIndex];
    // A compact catalog is asked by MD5 only, so agreement on SHA-1 or CRC alone never finds an
    // entry in it.
    if (one.emulator) { // MD5 is all it keys an image by
        const auto found = one.emulator->findMd5(hashes.md5);
        if (found && by) *by = MatchedBy::Md5;
        return found;
    }
    const Catalog& catalog = catalogs_[catalogIndex];
    auto fits = [&](std::size_t i) { return agrees(catalog.entries[i], hashes); };
    // Every lookup keeps only entries that agree on every listed field, so an entry whose SHA-1
    // matches but whose MD5 differs is passed over in all three indexes.
    if (auto f = one.sha1.find(prefixOf(hashes.sha1.data()), fits)) {
        if (by) *by = MatchedBy::Sha1;
        return f;
    }
    if (auto f = one.md5.find(prefixOf(hashes.md5.data()), fits)) {
        if (by) *by = MatchedBy::Md5;
        return f;
    }
    // Only entries that list nothing stronger get here: one that did and
    // agreed was found above.
    if (auto f = one.crcSize.find(crcSizeKey(hashes.crc32, hashes.size), fits)) {
        if (by) *by = MatchedBy::Crc32AndSize;
        return f;
    }
    return std::nullopt;
}

std::vector<std::size_t> CatalogSet::findAllIn(std::size_t catalogIndex, const ImageHashes& hashes) const
{
    std::vector<std::size_t> found;
    if (catalogIndex >= catalogs_.size()) return found;
    const Indexes::One& one = indexes_->perCatalog[catalogIndex];
    if (one.emulator) {
        if (const auto f = one.emulator->findMd5(hashes.md5)) found.push_back(*f);
        return found;
    }
    const Catalog& catalog = catalogs_[catalogIndex];
    auto take = [&](std::size_t i) {
        if (agrees(catalog.entries[i], hashes)) found.push_back(i);
    };
    one.sha1.forEach(prefixOf(hashes.sha1.data()), take);
    one.md5.forEach(prefixOf(hashes.md5.data()), take);
    one.crcSize.forEach(crcSizeKey(hashes.crc32, hashes.size), take);
    // An entry listing several hashes is in several indexes.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

Match CatalogSet::match(const ImageHashes& hashes) const
{
    Match result;
    result.status = DumpStatus::Unknown;
    // The strongest hash first; among equals, DATs before the emulator catalog.
    std::vector<std::size_t> order;
    // Two passes put the DATs first, in the order they were added, and then the emulator-kind
    // catalogs.
    for (std::size_t c = 0; c < catalogs_.size(); ++c)
        if (catalogs_[c].kind != CatalogKind::Emulator) order.push_back(c);
    for (std::size_t c = 0; c < catalogs_.size(); ++c)
        if (catalogs_[c].kind == CatalogKind::Emulator) order.push_back(c);
    std::optional<std::size_t> bestCatalog, bestEntry;
    MatchedBy best = MatchedBy::Nothing;
    // Example: SHA-1 ranks 3, MD5 2, CRC-32 with size 1, and no match 0.
    auto rank = [](MatchedBy by) {
        return by == MatchedBy::Sha1 ? 3 : by == MatchedBy::Md5 ? 2 : by == MatchedBy::Crc32AndSize ? 1 : 0;
    };
    for (std::size_t c : order) {
        MatchedBy by = MatchedBy::Nothing;
        // Only a strictly stronger match replaces the best one, so among equal ranks the earliest
        // in order wins. A DAT matching by CRC and size yields to the emulator catalog matching by
        // MD5, but a DAT matching by MD5 beats it.
        if (auto found = findIn(c, hashes, &by); found && rank(by) > rank(best)) {
            best = by;
            bestCatalog = c;
            bestEntry = found;
        }
    }
    // Save facts come from the first emulator-kind catalog that has this MD5, whichever catalog
    // gave the name.
    for (std::size_t c : order) {
        if (catalogs_[c].kind != CatalogKind::Emulator) continue;
        const Indexes::One& one = indexes_->perCatalog[c];
        const auto& entries = catalogs_[c].entries;
        // Every entry in the md5 index has an MD5, so the predicate's dereference reads a set
        // value; only the MD5 is compared here, not size or other hashes.
        const auto f = one.emulator ? one.emulator->findMd5(hashes.md5)
                                    : one.md5.find(prefixOf(hashes.md5.data()),
                                                   [&](std::size_t i) { return *entries[i].md5 == hashes.md5; });
        if (f) {
            result.emulatorEntry = entry(c, *f);
            break;
        }
    }
    // With no match the status stays Unknown, yet the result may still carry emulatorEntry.
    if (!bestCatalog) return result;
    result.entry = entry(*bestCatalog, *bestEntry);
    result.status = result.entry->status;
    result.by = best;
    result.catalogName = catalogs_[*bestCatalog].name;
    result.catalogIndex = *bestCatalog;
    result.entryIndex = *bestEntry;
    return result;
}

Match CatalogSet::named(std::uint32_t crc32, std::uint64_t size) const
{
    Match result;
    // Catalogs are asked in the order they were added and the first hit wins; compact emulator
    // catalogs are skipped. The entry's status is its own and nothing is verified.
    for (std::size_t c = 0; c < catalogs_.size(); ++c) {
        const Indexes::One& one = indexes_->perCatalog[c];
        if (one.emulator) continue;
        const auto found = one.crcSize.find(crcSizeKey(crc32, size), [&](std::size_t i) {
            const CatalogEntry& e = catalogs_[c].entries[i];
            // The pair is checked again because different CRC and size pairs can share a key.
            return *e.crc32 == crc32 && e.size == size;
        });
        if (!found) continue;
        result.entry = entry(c, *found);
        result.status = result.entry->status;
        result.by = MatchedBy::Crc32AndSize;
        result.catalogName = catalogs_[c].name;
        result.catalogIndex = c;
        result.entryIndex = *found;
        return result;
    }
    return result;
}

Match CatalogSet::candidate(std::uint32_t crc1, std::uint32_t crc2) const
{
    Match result;
    // The first catalog with any entry for the pair answers; the status stays NotChecked and the
    // entry also fills emulatorEntry.
    for (std::size_t c = 0; c < catalogs_.size(); ++c) {
        const Indexes::One& one = indexes_->perCatalog[c];
        std::optional<std::size_t> chosen;
        if (one.emulator) {
            chosen = one.emulator->findHeaderPair(crc1, crc2);
        } else if (auto first = one.headerPair.find(pairKey(crc1, crc2), [](std::size_t) { return true; })) {
            const auto verified = one.headerPair.find(pairKey(crc1, crc2), [&](std::size_t i) {
                return catalogs_[c].entries[i].status == DumpStatus::Verified;
            });
            chosen = verified ? verified : first;
        }
        if (!chosen) continue;
        result.by = MatchedBy::HeaderCrc;
        result.entry = entry(c, *chosen);
        result.emulatorEntry = result.entry;
        result.catalogName = catalogs_[c].name;
        result.catalogIndex = c;
        result.entryIndex = *chosen;
        return result;
    }
    return result;
}

std::optional<CatalogEntry> CatalogSet::emulatorEntryFor(std::uint32_t crc1, std::uint32_t crc2) const
{
    const Match found = candidate(crc1, crc2);
    // Only the entry is kept from the candidate, so a compact catalog and plain entries follow the
    // same rule.
    return found.entry;
}

std::size_t GameTally::presentCount() const
{
    std::size_t count = 0;
    for (bool p : present) count += p ? 1 : 0;
    return count;
}

std::vector<GameTally> tallyGames(const CatalogSet& set, const std::vector<ImageHashes>& images)
{
    std::vector<GameTally> tallies;
    // Emulator-kind catalogs are skipped, so a tally's position differs from its catalog's index;
    // catalogIndex records which catalog it is.
    for (std::size_t c = 0; c < set.catalogs().size(); ++c) {
        const Catalog& catalog = set.catalogs()[c];
        if (catalog.kind == CatalogKind::Emulator) continue;
        GameTally tally;
        tally.catalogIndex = c;
        tally.romPresent.assign(catalog.entries.size(), false);
        for (const ImageHashes& image : images)
            for (std::size_t i : set.findAllIn(c, image)) tally.romPresent[i] = true;
        // A game is whole when every one of its ROMs is held.
        tally.present.assign(catalog.games.size(), true);
        std::vector<bool> listed(catalog.games.size(), false);
        // Both bounds skip entries past the end of gameOf, and any whose game index is out of
        // range. Example: a game with ROMs 3 and 4 where only 3 is held ends not whole.
        for (std::size_t i = 0; i < catalog.entries.size() && i < catalog.gameOf.size(); ++i) {
            const std::size_t g = catalog.gameOf[i];
            if (g >= catalog.games.size()) continue;
            listed[g] = true;
            if (!tally.romPresent[i]) tally.present[g] = false;
        }
        for (std::size_t g = 0; g < listed.size(); ++g)
            if (!listed[g]) tally.present[g] = false; // a game of no ROM is never held
        tallies.push_back(std::move(tally));
    }
    return tallies;
}

namespace {

// Writes a leading space, the name and the escaped value in quotes, so calls can be chained to
// build an element's attributes.
void attribute(std::string& out, const char* name, std::string_view value)
{
    out += ' ';
    out += name;
    out += "=\"";
    detail::appendXmlEscaped(out, value);
    out += '"';
}

// Writes one indented element on its own line, with its text escaped.
void element(std::string& out, const char* indent, const char* name, std::string_view text)
{
    out += indent;
    out += '<';
    out += name;
    out += '>';
    detail::appendXmlEscaped(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

// The games of one catalog that are not whole, each with its missing ROMs, as
// DAT managers write a fixdat.
void appendMissing(std::string& out, const Catalog& catalog, const GameTally& tally)
{
    // Missing ROMs are grouped by game, so the output follows the catalog's game order and, within
    // a game, file order.
    std::vector<std::vector<std::size_t>> missing(catalog.games.size());
    for (std::size_t i = 0; i < catalog.entries.size() && i < catalog.gameOf.size(); ++i) {
        const std::size_t g = catalog.gameOf[i];
        // Whole games, games out of range and ROMs that are held are left out. A game with no ROMs
        // is not whole, yet it gets no element because its list stays empty.
        if (g >= catalog.games.size() || g >= tally.present.size() || tally.present[g]) continue;
        if (i < tally.romPresent.size() && tally.romPresent[i]) continue;
        missing[g].push_back(i);
    }
    for (std::size_t g = 0; g < missing.size(); ++g) {
        if (missing[g].empty()) continue;
        out += "\t<game";
        attribute(out, "name", catalog.games[g]);
        out += ">\n";
        element(out, "\t\t", "description", catalog.games[g]);
        for (std::size_t i : missing[g]) {
            const CatalogEntry& e = catalog.entries[i];
            out += "\t\t<rom";
            attribute(out, "name", e.romName);
            if (e.size) attribute(out, "size", std::to_string(e.size));
            if (e.crc32) {
                // The bytes go most significant first, so 0x0A1B2C3D prints as "0a1b2c3d".
                const std::uint8_t bytes[4] = {std::uint8_t(*e.crc32 >> 24), std::uint8_t(*e.crc32 >> 16),
                                               std::uint8_t(*e.crc32 >> 8), std::uint8_t(*e.crc32)};
                attribute(out, "crc", toHex(bytes, 4));
            }
            if (e.md5) attribute(out, "md5", toHex(e.md5->data(), e.md5->size()));
            if (e.sha1) attribute(out, "sha1", toHex(e.sha1->data(), e.sha1->size()));
            // Of all the verdicts, only a bad dump is written back as a status attribute.
            if (e.status == DumpStatus::BadDump) attribute(out, "status", "baddump");
            out += "/>\n";
        }
        out += "\t</game>\n";
    }
}

std::string fixdatOf(const std::string& name, const std::function<void(std::string&)>& fill)
{
    // The header names the fixdat and describes it with the same text; fill then appends the games
    // before the root element closes.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datafile>\n\t<header>\n";
    element(out, "\t\t", "name", name);
    element(out, "\t\t", "description", name);
    out += "\t</header>\n";
    fill(out);
    out += "</datafile>\n";
    return out;
}

} // namespace

std::string fixdatXml(const Catalog& catalog, const GameTally& tally)
{
    return fixdatOf("Fix - " + catalog.name, [&](std::string& out) { appendMissing(out, catalog, tally); });
}

std::string fixdatXml(const CatalogSet& set, const std::vector<GameTally>& tallies)
{
    // A single tally gives exactly the one-catalog fixdat. An empty list gives a header named "Fix
    // - " and no games.
    if (tallies.size() == 1) return fixdatXml(set.catalogs()[tallies[0].catalogIndex], tallies[0]);
    std::string names;
    // Names are joined with ", ", so two DATs named A and B give "Fix - A, B".
    for (const GameTally& t : tallies) names += (names.empty() ? "" : ", ") + set.catalogs()[t.catalogIndex].name;
    return fixdatOf("Fix - " + names, [&](std::string& out) {
        for (const GameTally& t : tallies) appendMissing(out, set.catalogs()[t.catalogIndex], t);
    });
}

} // namespace catalog
