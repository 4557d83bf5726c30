// Hash indexes over the loaded catalogs, matching, and the per-DAT tally of
// present and missing games.
#include <algorithm>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "common/catalog/catalog.h"
#include "common/catalog/emulator_catalog.h"
#include "common/catalog/sorted_index.h"

namespace catalog {

namespace {

using detail::pairKey;
using detail::prefixOf;
using detail::SortedIndex;

std::uint64_t crcSizeKey(std::uint32_t crc, std::uint64_t size) { return std::uint64_t(crc) << 32 ^ size; }

} // namespace

struct CatalogSet::Indexes {
    struct One {
        SortedIndex sha1, md5, crcSize, headerPair;
        // The system's emulator catalog, which answers from its own indexes.
        std::shared_ptr<const EmulatorCatalog> emulator;
    };
    std::vector<One> perCatalog;
};

CatalogSet::CatalogSet() : indexes_(std::make_unique<Indexes>()) {}
CatalogSet::~CatalogSet() = default;
CatalogSet::CatalogSet(CatalogSet&&) noexcept = default;
CatalogSet& CatalogSet::operator=(CatalogSet&&) noexcept = default;

std::size_t CatalogSet::add(Catalog catalog)
{
    catalogs_.push_back(std::move(catalog));
    index(catalogs_.size() - 1);
    return catalogs_.size() - 1;
}

void CatalogSet::index(std::size_t catalogIndex)
{
    indexes_->perCatalog.resize(catalogs_.size());
    Indexes::One& one = indexes_->perCatalog[catalogIndex];
    const Catalog& catalog = catalogs_[catalogIndex];
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        const CatalogEntry& e = catalog.entries[i];
        if (e.sha1) one.sha1.add(prefixOf(e.sha1->data()), i);
        if (e.md5) one.md5.add(prefixOf(e.md5->data()), i);
        if (e.crc32 && e.size != 0) one.crcSize.add(crcSizeKey(*e.crc32, e.size), i);
        if (catalog.kind == CatalogKind::Emulator && e.headerCrc)
            one.headerPair.add(pairKey((*e.headerCrc)[0], (*e.headerCrc)[1]), i);
    }
    for (SortedIndex* index : {&one.sha1, &one.md5, &one.crcSize, &one.headerPair}) index->finish();
}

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
    indexes_->perCatalog.resize(catalogs_.size());
    indexes_->perCatalog.back().emulator = std::move(emulator);
    return true;
}

std::size_t CatalogSet::entryCount(std::size_t catalogIndex) const
{
    if (catalogIndex >= catalogs_.size()) return 0;
    if (const auto& emulator = indexes_->perCatalog[catalogIndex].emulator) return emulator->size();
    return catalogs_[catalogIndex].entries.size();
}

CatalogEntry CatalogSet::entry(std::size_t catalogIndex, std::size_t entryIndex) const
{
    if (const auto& emulator = indexes_->perCatalog.at(catalogIndex).emulator) return emulator->entry(entryIndex);
    return catalogs_.at(catalogIndex).entries.at(entryIndex);
}

std::optional<std::size_t> CatalogSet::findIn(std::size_t catalogIndex, const ImageHashes& hashes, MatchedBy* by) const
{
    if (catalogIndex >= catalogs_.size()) return std::nullopt;
    const Indexes::One& one = indexes_->perCatalog[catalogIndex];
    if (one.emulator) { // MD5 is all it keys an image by
        const auto found = one.emulator->findMd5(hashes.md5);
        if (found && by) *by = MatchedBy::Md5;
        return found;
    }
    const Catalog& catalog = catalogs_[catalogIndex];
    auto sized = [&](std::size_t i) {
        // A catalog that states a size must agree with it.
        return catalog.entries[i].size == 0 || catalog.entries[i].size == hashes.size;
    };
    if (auto f = one.sha1.find(prefixOf(hashes.sha1.data()),
                               [&](std::size_t i) { return *catalog.entries[i].sha1 == hashes.sha1 && sized(i); })) {
        if (by) *by = MatchedBy::Sha1;
        return f;
    }
    if (auto f = one.md5.find(prefixOf(hashes.md5.data()),
                              [&](std::size_t i) { return *catalog.entries[i].md5 == hashes.md5 && sized(i); })) {
        if (by) *by = MatchedBy::Md5;
        return f;
    }
    // Only where the catalog gives no stronger hash to disagree with.
    if (auto f = one.crcSize.find(crcSizeKey(hashes.crc32, hashes.size), [&](std::size_t i) {
            const CatalogEntry& e = catalog.entries[i];
            return *e.crc32 == hashes.crc32 && e.size == hashes.size && !e.sha1 && !e.md5;
        })) {
        if (by) *by = MatchedBy::Crc32AndSize;
        return f;
    }
    return std::nullopt;
}

Match CatalogSet::match(const ImageHashes& hashes) const
{
    Match result;
    result.status = DumpStatus::Unknown;
    // The strongest hash first; among equals, DATs before the emulator catalog.
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < catalogs_.size(); ++c)
        if (catalogs_[c].kind != CatalogKind::Emulator) order.push_back(c);
    for (std::size_t c = 0; c < catalogs_.size(); ++c)
        if (catalogs_[c].kind == CatalogKind::Emulator) order.push_back(c);
    std::optional<std::size_t> bestCatalog, bestEntry;
    MatchedBy best = MatchedBy::Nothing;
    auto rank = [](MatchedBy by) {
        return by == MatchedBy::Sha1 ? 3 : by == MatchedBy::Md5 ? 2 : by == MatchedBy::Crc32AndSize ? 1 : 0;
    };
    for (std::size_t c : order) {
        MatchedBy by = MatchedBy::Nothing;
        if (auto found = findIn(c, hashes, &by); found && rank(by) > rank(best)) {
            best = by;
            bestCatalog = c;
            bestEntry = found;
        }
    }
    for (std::size_t c : order) {
        if (catalogs_[c].kind != CatalogKind::Emulator) continue;
        const Indexes::One& one = indexes_->perCatalog[c];
        const auto& entries = catalogs_[c].entries;
        const auto f = one.emulator ? one.emulator->findMd5(hashes.md5)
                                    : one.md5.find(prefixOf(hashes.md5.data()),
                                                   [&](std::size_t i) { return *entries[i].md5 == hashes.md5; });
        if (f) {
            result.emulatorEntry = entry(c, *f);
            break;
        }
    }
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
    for (std::size_t c = 0; c < catalogs_.size(); ++c) {
        const Indexes::One& one = indexes_->perCatalog[c];
        if (one.emulator) continue;
        const auto found = one.crcSize.find(crcSizeKey(crc32, size), [&](std::size_t i) {
            const CatalogEntry& e = catalogs_[c].entries[i];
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
    for (std::size_t c = 0; c < set.catalogs().size(); ++c) {
        const Catalog& catalog = set.catalogs()[c];
        if (catalog.kind == CatalogKind::Emulator) continue;
        GameTally tally;
        tally.catalogIndex = c;
        tally.present.assign(catalog.games.size(), false);
        for (const ImageHashes& image : images)
            if (auto found = set.findIn(c, image)) tally.present[catalog.gameOf[*found]] = true;
        tallies.push_back(std::move(tally));
    }
    return tallies;
}

namespace {

void appendMissing(pugi::xml_node root, const Catalog& catalog, const GameTally& tally)
{
    std::vector<pugi::xml_node> games(catalog.games.size());
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        const std::size_t g = catalog.gameOf[i];
        if (g >= tally.present.size() || tally.present[g]) continue;
        if (!games[g]) {
            games[g] = root.append_child("game");
            games[g].append_attribute("name") = catalog.games[g].c_str();
            games[g].append_child("description").text() = catalog.games[g].c_str();
        }
        const CatalogEntry& e = catalog.entries[i];
        pugi::xml_node rom = games[g].append_child("rom");
        rom.append_attribute("name") = e.romName.c_str();
        if (e.size) rom.append_attribute("size") = std::to_string(e.size).c_str();
        if (e.crc32) {
            const std::uint8_t bytes[4] = {std::uint8_t(*e.crc32 >> 24), std::uint8_t(*e.crc32 >> 16),
                                           std::uint8_t(*e.crc32 >> 8), std::uint8_t(*e.crc32)};
            rom.append_attribute("crc") = toHex(bytes, 4).c_str();
        }
        if (e.md5) rom.append_attribute("md5") = toHex(e.md5->data(), e.md5->size()).c_str();
        if (e.sha1) rom.append_attribute("sha1") = toHex(e.sha1->data(), e.sha1->size()).c_str();
    }
}

std::string fixdatOf(const std::string& name, const std::function<void(pugi::xml_node)>& fill)
{
    pugi::xml_document doc;
    auto declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("datafile");
    pugi::xml_node header = root.append_child("header");
    header.append_child("name").text() = name.c_str();
    header.append_child("description").text() = name.c_str();
    fill(root);
    std::ostringstream text;
    doc.save(text, "\t", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

} // namespace

std::string fixdatXml(const Catalog& catalog, const GameTally& tally)
{
    return fixdatOf("Fix - " + catalog.name, [&](pugi::xml_node root) { appendMissing(root, catalog, tally); });
}

std::string fixdatXml(const CatalogSet& set, const std::vector<GameTally>& tallies)
{
    if (tallies.size() == 1) return fixdatXml(set.catalogs()[tallies[0].catalogIndex], tallies[0]);
    std::string names;
    for (const GameTally& t : tallies) names += (names.empty() ? "" : ", ") + set.catalogs()[t.catalogIndex].name;
    return fixdatOf("Fix - " + names, [&](pugi::xml_node root) {
        for (const GameTally& t : tallies) appendMissing(root, set.catalogs()[t.catalogIndex], t);
    });
}

} // namespace catalog
