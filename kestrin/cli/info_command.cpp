// info: the Properties fields of each image named (or of each image an archive
// holds), then its Integrity group, read once per image as the dialog's worker does.
#include <cstdio>
#include <deque>
#include <optional>

#include "common/cli/terminal_text.h"
#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "common/cli/exit_codes.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/engine/rom_properties.h"
#include "kestrin/verify/verify.h"

namespace kestrin::cmdline {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Header words are stored most significant byte first.
std::uint32_t word(const std::array<std::uint8_t, 4>& b)
{
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Header characters without the blanks and zero bytes that pad them.
std::string trimmedText(std::string_view bytes) { return std::string(::cli::trimmedBlanks(bytes)); }

const char* orderKey(std::uint32_t order)
{
    switch (order) {
    case BigEndian: return "BigEndian";
    case Byteswapped: return "Byteswapped";
    case LittleEndian: return "LittleEndian";
    case Wordswapped: return "Wordswapped";
    default: return nullptr;
    }
}

// For scripts: values, not the dialog's texts. Sizes and the clock rate are
// numbers, header words hex codes, names trimmed; the dialog's texts follow
// under "display", exactly as the text output shows them.
nlohmann::ordered_json valuesOf(const RomEntry& row, const RomIntegrity& integrity, const Fields& shown,
                                const Fields& checks)
{
    const RomHeader& h = row.header;
    nlohmann::ordered_json item;
    const std::string& path = row.inArchive ? row.archivePath : row.path;
    item["path"] = path;
    addNameBytes(item, "path", path);
    if (row.inArchive) {
        item["entry"] = row.path;
        addNameBytes(item, "entry", row.path);
    }
    item["fileName"] = std::string(romFileName(row));
    item["fileSize"] = row.fileSize;
    if (const char* order = orderKey(row.byteOrder)) item["byteOrder"] = order;
    else item["byteOrder"] = nullptr;
    const std::string name = trimmedText(h.name);
    item["romName"] = name;
    addNameBytes(item, "romName", name);
    item["romId"] = trimmedText(std::string_view(reinterpret_cast<const char*>(h.cartridgeId.data()), 2));
    item["regionCode"] = h.countryCode;
    item["region"] = regionName(h.countryCode);
    item["crc1"] = hex32(word(h.crc1));
    item["crc2"] = hex32(word(h.crc2));
    item["manufacturerId"] =
        trimmedText(std::string_view(reinterpret_cast<const char*>(h.manufacturerId.data()) + 2, 2));
    item["release"] = hex32(word(h.release));
    // The dialog reads the clock-rate bytes least significant first; so do we.
    const auto& c = h.clockRate;
    item["clockRate"] = static_cast<std::int32_t>(std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 |
                                                  std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24);
    item["programCounter"] = hex32(word(h.programCounter));

    if (integrity.result == RomIntegrity::Result::Done) {
        const BootCheck& boot = integrity.boot;
        nlohmann::ordered_json check;
        check["bootChip"] = boot.chip == BootChip::Unknown ? nlohmann::ordered_json() : nlohmann::ordered_json(bootChipName(boot.chip));
        // No verdict without a known chip: null, as the dialog says "Not Checked".
        check["crc1Right"] = boot.expected ? nlohmann::ordered_json(boot.crc1Right()) : nlohmann::ordered_json();
        check["crc2Right"] = boot.expected ? nlohmann::ordered_json(boot.crc2Right()) : nlohmann::ordered_json();
        check["crc1Expected"] = boot.expected ? nlohmann::ordered_json(hex32(boot.expected->crc1)) : nlohmann::ordered_json();
        check["crc2Expected"] = boot.expected ? nlohmann::ordered_json(hex32(boot.expected->crc2)) : nlohmann::ordered_json();
        const ContentHashes& hashes = integrity.hashes;
        check["crc32"] = hex32(hashes.crc32).substr(2);
        check["md5"] = upper(hexDigits(hashes.md5.data(), hashes.md5.size()));
        check["sha1"] = upper(hexDigits(hashes.sha1.data(), hashes.sha1.size()));
        item["integrity"] = std::move(check);
    } else {
        item["integrity"] = nullptr; // the check failed; stderr says why
    }

    nlohmann::ordered_json display;
    for (const auto& [label, text] : shown) display[label] = text;
    // The integrity labels repeat two header labels, so they form a group of their own.
    nlohmann::ordered_json group = nlohmann::ordered_json::object();
    for (const auto& [label, text] : checks) group[label] = text;
    display["Integrity"] = checks.empty() ? nlohmann::ordered_json() : group;
    item["display"] = std::move(display);
    return item;
}

} // namespace

int runInfo(Session& session, const InfoOptions& options)
{
    catalog::CatalogSet catalogs;
    Tally tally;
    if (!loadCatalogs(session, options.dats, options.storedDats, catalogs, tally)) return ::cli::Usage;
    EngineContext context{session.settings, session.notices, session.progress, nullptr};
    ZipArchivedRomIo archives(context);
    context.archives = &archives;
    session.catchInterrupt();

    // Rows listed first, then read in one pass per archive; but a 7z not
    // listed before is listed and read in the same pass (listing it first
    // would decompress it twice). Printed in the order asked for.
    std::vector<RomEntry> rows;
    std::deque<RomEntry> lateRows;
    std::deque<std::optional<RomIntegrity>> lateResults;
    std::vector<std::pair<bool, std::size_t>> order; // (late, index) of each row to print
    std::size_t notReached = 0;
    for (const std::string& path : options.paths) {
        const auto images = options.entries.empty() ? unlistedImages(path) : std::nullopt;
        if (!images || !session.firstMention(path)) {
            const std::size_t before = rows.size();
            findImages(session, path, options.entries, rows, tally);
            for (std::size_t i = before; i < rows.size(); ++i) order.emplace_back(false, i);
            continue;
        }
        if (session.stop.load() == 1) {
            notReached += images->count;
            continue;
        }
        const std::size_t before = lateRows.size();
        const UnlistedPass pass = readUnlistedArchive(path, lateRows, [&](RomEntry& row, ImageStream& stream) {
            session.notices.setItem(itemName(row));
            order.emplace_back(true, lateResults.size());
            const RomIntegrity integrity = checkImageStream(row, stream, context, &session.stop);
            lateResults.push_back(integrity.result == RomIntegrity::Result::Stopped ? std::nullopt
                                                                                     : std::optional(integrity));
        }, &session.stop);
        notReached += pass.notReached;
        if (pass.stopped) continue;
        if (!pass.done) {
            session.complain(path + ": changed while it was read; nothing checked");
            ++tally.failed;
        } else if (lateRows.size() == before) {
            tellNoImage(session, path, tally);
        } else if (pass.damaged) {
            session.complain(path + ": its data is damaged after the images below; the rest was not reached");
            ++tally.failed;
        }
    }

    // A row not reached before Ctrl+C has no result.
    std::vector<std::optional<RomIntegrity>> results(rows.size());
    checkRomsIntegrity(
        rows, context, &session.stop, [&](std::size_t i) { session.notices.setItem(itemName(rows[i])); },
        [&](std::size_t i, const RomIntegrity& integrity) { results[i] = integrity; });

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    bool first = true;
    for (const auto& [late, index] : order) {
        const RomEntry& row = late ? lateRows[index] : rows[index];
        const std::optional<RomIntegrity>& result = late ? lateResults[index] : results[index];
        if (!result) {
            tally.stopped = true;
            break;
        }
        Fields fields;
        fields.emplace_back("Path", itemName(row));
        for (RomField& field : romProperties(row)) fields.emplace_back(field.label, std::move(field.text));

        const RomIntegrity& integrity = *result;
        Fields checks;
        for (RomField& field : integrityFields(integrity)) checks.emplace_back(field.label, std::move(field.text));
        // What the catalogs say: by hash once read; by the header's CRC pair,
        // as a candidate, where no hash matched or none was read.
        catalog::Match match = headerCandidate(row, catalogs);
        if (integrity.result == RomIntegrity::Result::Done) {
            catalog::Match byHash = catalogs.match(catalogHashes(integrity.hashes, row.fileSize));
            if (!byHash.emulatorEntry) byHash.emulatorEntry = match.emulatorEntry;
            match = shownMatch(row, byHash, catalogs);
        }
        const Fields catalogGroup = catalogFields(match);

        if (options.json) {
            nlohmann::ordered_json item = valuesOf(row, integrity, fields, checks);
            // The catalog's facts as values for scripts, and as the text output shows them.
            nlohmann::ordered_json catalogJson = nlohmann::ordered_json::object();
            nlohmann::ordered_json catalogDisplay = nlohmann::ordered_json::object();
            const catalog::CatalogEntry* facts = match.emulatorEntry ? &*match.emulatorEntry : nullptr;
            auto optionalBool = [](const std::optional<bool>& v) {
                return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
            };
            catalogJson["game"] = match.entry ? nlohmann::ordered_json(match.entry->game) : nlohmann::ordered_json();
            catalogJson["status"] = std::string(catalog::statusName(match.status));
            catalogJson["candidateByHeader"] = match.by == catalog::MatchedBy::HeaderCrc;
            catalogJson["catalog"] = match.entry ? nlohmann::ordered_json(match.catalogName) : nlohmann::ordered_json();
            catalogJson["saveType"] = facts ? nlohmann::ordered_json(std::string(catalog::saveTypeName(facts->saveType)))
                                            : nlohmann::ordered_json();
            catalogJson["players"] = facts && facts->players ? nlohmann::ordered_json(facts->players) : nlohmann::ordered_json();
            catalogJson["rumble"] = facts ? optionalBool(facts->rumble) : nlohmann::ordered_json();
            catalogJson["controllerPak"] = facts ? optionalBool(facts->controllerPak) : nlohmann::ordered_json();
            catalogJson["transferPak"] = facts ? optionalBool(facts->transferPak) : nlohmann::ordered_json();
            for (const auto& [label, text] : catalogGroup) catalogDisplay[label] = text;
            item["catalog"] = std::move(catalogJson);
            item["display"]["Catalog"] = std::move(catalogDisplay);
            list.push_back(std::move(item));
        } else {
            if (!first) std::fputc('\n', stdout);
            printFields(fields);
            if (!checks.empty()) {
                std::puts("Integrity");
                printFields(checks, "  ");
            }
            std::puts("Catalog");
            printFields(catalogGroup, "  ");
        }
        first = false;
        if (integrity.result == RomIntegrity::Result::Done)
            ++tally.done;
        else
            ++tally.failed; // the loader has said why
    }
    session.reportStop(tally, static_cast<int>(order.size() + notReached), "checked");
    if (options.json) printJson(list);
    return tally.exitCode();
}

} // namespace kestrin::cmdline
