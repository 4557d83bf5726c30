// Hash indexes over the loaded catalogs, matching, and the per-DAT tally of
// present and missing games.
#include <functional>
#include <sstream>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/catalog/catalog.h"

namespace catalog {

namespace {

std::string bytesKey(const std::uint8_t* data, std::size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::uint64_t crcSizeKey(std::uint32_t crc, std::uint64_t size) { return std::uint64_t(crc) << 32 ^ size; }
std::uint64_t pairKey(std::uint32_t crc1, std::uint32_t crc2) { return std::uint64_t(crc1) << 32 | crc2; }

} // namespace

struct CatalogSet::Indexes {
    struct One {
        std::unordered_map<std::string, std::size_t> sha1, md5; // first entry with that hash
        std::unordered_multimap<std::uint64_t, std::size_t> crcSize;
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> headerPair;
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
    one.sha1.reserve(catalog.entries.size());
    one.md5.reserve(catalog.entries.size());
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        const CatalogEntry& e = catalog.entries[i];
        if (e.sha1) one.sha1.emplace(bytesKey(e.sha1->data(), e.sha1->size()), i);
        if (e.md5) one.md5.emplace(bytesKey(e.md5->data(), e.md5->size()), i);
        if (e.crc32 && e.size != 0) one.crcSize.emplace(crcSizeKey(*e.crc32, e.size), i);
        if (catalog.kind == CatalogKind::Emulator && e.headerCrc)
            one.headerPair[pairKey((*e.headerCrc)[0], (*e.headerCrc)[1])].push_back(i);
    }
}

bool CatalogSet::addEmulatorCatalog(CatalogError& error)
{
    const auto file = findEmulatorCatalog();
    if (!file) return false;
    Catalog catalog;
    if (!loadCatalogFile(*file, catalog, error)) return false;
    add(std::move(catalog));
    return true;
}

std::optional<std::size_t> CatalogSet::findIn(std::size_t catalogIndex, const ImageHashes& hashes, MatchedBy* by) const
{
    if (catalogIndex >= catalogs_.size()) return std::nullopt;
    const Indexes::One& one = indexes_->perCatalog[catalogIndex];
    const Catalog& catalog = catalogs_[catalogIndex];
    auto sized = [&](std::size_t i) {
        // A catalog that states a size must agree with it.
        return catalog.entries[i].size == 0 || catalog.entries[i].size == hashes.size;
    };
    if (auto f = one.sha1.find(bytesKey(hashes.sha1.data(), hashes.sha1.size())); f != one.sha1.end() && sized(f->second)) {
        if (by) *by = MatchedBy::Sha1;
        return f->second;
    }
    if (auto f = one.md5.find(bytesKey(hashes.md5.data(), hashes.md5.size())); f != one.md5.end() && sized(f->second)) {
        if (by) *by = MatchedBy::Md5;
        return f->second;
    }
    auto [begin, end] = one.crcSize.equal_range(crcSizeKey(hashes.crc32, hashes.size));
    for (auto it = begin; it != end; ++it) {
        const CatalogEntry& e = catalog.entries[it->second];
        // Only where the catalog gives no stronger hash to disagree with.
        if (*e.crc32 == hashes.crc32 && e.size == hashes.size && !e.sha1 && !e.md5) {
            if (by) *by = MatchedBy::Crc32AndSize;
            return it->second;
        }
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
        const auto& md5 = indexes_->perCatalog[c].md5;
        if (auto f = md5.find(bytesKey(hashes.md5.data(), hashes.md5.size())); f != md5.end()) {
            result.emulatorEntry = catalogs_[c].entries[f->second];
            break;
        }
    }
    if (!bestCatalog) return result;
    const CatalogEntry& entry = catalogs_[*bestCatalog].entries[*bestEntry];
    result.status = entry.status;
    result.by = best;
    result.entry = entry;
    result.catalogName = catalogs_[*bestCatalog].name;
    result.catalogIndex = *bestCatalog;
    result.entryIndex = *bestEntry;
    return result;
}

Match CatalogSet::candidate(std::uint32_t crc1, std::uint32_t crc2) const
{
    Match result;
    for (std::size_t c = 0; c < catalogs_.size(); ++c) {
        const auto& pairs = indexes_->perCatalog[c].headerPair;
        const auto found = pairs.find(pairKey(crc1, crc2));
        if (found == pairs.end()) continue;
        std::size_t chosen = found->second.front();
        for (std::size_t i : found->second)
            if (catalogs_[c].entries[i].status == DumpStatus::Verified) {
                chosen = i;
                break;
            }
        result.by = MatchedBy::HeaderCrc;
        result.entry = catalogs_[c].entries[chosen];
        result.emulatorEntry = result.entry;
        result.catalogName = catalogs_[c].name;
        result.catalogIndex = c;
        result.entryIndex = chosen;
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
