// The emulator catalog: an INI file with one section per image, named by the
// MD5 of the big-endian image. RefMD5 points at another section whose fields
// this one takes where it states none of its own.
#include <unordered_map>

#include "common/catalog/catalog_parsers.h"

namespace catalog::detail {
namespace {

std::string_view trim(std::string_view s)
{
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// The file writes its CRC words without leading zeros ("272EA8C").
bool parseCrcWord(std::string_view text, std::uint32_t& out)
{
    if (text.empty() || text.size() > 8) return false;
    const std::string padded = std::string(8 - text.size(), '0') + std::string(text);
    return parseCrc(padded, out);
}

std::optional<bool> yesNo(std::string_view value)
{
    if (value == "Yes") return true;
    if (value == "No") return false;
    return std::nullopt;
}

struct Pending {
    std::optional<Md5> ref;
    std::size_t line = 0;
};

} // namespace

bool parseEmulatorCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error)
{
    Catalog result;
    result.kind = CatalogKind::Emulator;
    result.path = path;
    result.name = fileNameOf(path);
    std::vector<Pending> pending;
    std::unordered_map<std::string, std::size_t> byMd5; // raw 16 bytes -> entry
    // Room for every section at once: grown step by step, the entries would be
    // copied and their memory touched twice over.
    std::size_t sections = text.substr(0, 1) == "[" ? 1 : 0;
    for (std::size_t at = text.find("\n["); at != std::string_view::npos; at = text.find("\n[", at + 2)) ++sections;
    result.entries.reserve(sections);
    pending.reserve(sections);
    byMd5.reserve(sections);
    auto fail = [&](std::size_t line, std::string message) {
        error = {path, line, std::move(message)};
        return false;
    };

    std::size_t lineNumber = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            Md5 md5;
            if (line.back() != ']' || !fromHex(trim(line.substr(1, line.size() - 2)), md5.data(), md5.size()))
                return fail(lineNumber, "a section must be named by the 32-digit MD5 of an image");
            const std::string key(reinterpret_cast<const char*>(md5.data()), md5.size());
            if (byMd5.count(key)) return fail(lineNumber, "this MD5 has a section already");
            byMd5.emplace(key, result.entries.size());
            CatalogEntry entry;
            entry.md5 = md5;
            result.entries.push_back(std::move(entry));
            pending.push_back({std::nullopt, lineNumber});
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail(lineNumber, "expected a section or a KEY=VALUE line");
        if (result.entries.empty()) return fail(lineNumber, "a value before the first section");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        CatalogEntry& entry = result.entries.back();
        if (key == "GoodName") {
            entry.game = std::string(value);
            entry.romName = entry.game;
            entry.status = statusFromTags(value).value_or(DumpStatus::Listed);
        } else if (key == "CRC") {
            std::array<std::uint32_t, 2> pair{};
            const auto blank = value.find(' ');
            if (blank == std::string_view::npos || !parseCrcWord(value.substr(0, blank), pair[0])
                || !parseCrcWord(trim(value.substr(blank + 1)), pair[1]))
                return fail(lineNumber, "CRC must be two hex numbers of up to 8 digits");
            entry.headerCrc = pair;
        } else if (key == "SaveType") {
            if (value == "None") entry.saveType = SaveType::None;
            else if (value == "Eeprom 4KB") entry.saveType = SaveType::Eeprom4K;
            else if (value == "Eeprom 16KB") entry.saveType = SaveType::Eeprom16K;
            else if (value == "SRAM") entry.saveType = SaveType::Sram;
            else if (value == "Flash RAM") entry.saveType = SaveType::FlashRam;
            // Another word is a save type this reader does not know: not stated.
        } else if (key == "Players") {
            int players = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || players > 99) return fail(lineNumber, "Players must be a number");
                players = players * 10 + (c - '0');
            }
            entry.players = players;
        } else if (key == "Rumble") {
            entry.rumble = yesNo(value);
        } else if (key == "Mempak") {
            entry.controllerPak = yesNo(value);
        } else if (key == "Transferpak") {
            entry.transferPak = yesNo(value);
        } else if (key == "RefMD5") {
            Md5 ref;
            if (!fromHex(value, ref.data(), ref.size())) return fail(lineNumber, "RefMD5 must be a 32-digit MD5");
            pending.back().ref = ref;
        }
        // Emulator settings (CountPerOp, Status, ...) are not catalog facts.
    }
    if (result.entries.empty()) return fail(lineNumber, "no image is listed");

    // Inherit what an entry does not state from the entry it names, following
    // chains; a chain that loops or names nothing stops there.
    for (std::size_t i = 0; i < result.entries.size(); ++i) {
        std::size_t at = i;
        for (std::size_t steps = 0; pending[at].ref && steps < result.entries.size(); ++steps) {
            const auto found = byMd5.find(std::string(reinterpret_cast<const char*>(pending[at].ref->data()), 16));
            if (found == byMd5.end() || found->second == i) break;
            at = found->second;
            const CatalogEntry& from = result.entries[at];
            CatalogEntry& entry = result.entries[i];
            if (!entry.headerCrc) entry.headerCrc = from.headerCrc;
            if (entry.saveType == SaveType::NotStated) entry.saveType = from.saveType;
            if (entry.players == 0) entry.players = from.players;
            if (!entry.rumble) entry.rumble = from.rumble;
            if (!entry.controllerPak) entry.controllerPak = from.controllerPak;
            if (!entry.transferPak) entry.transferPak = from.transferPak;
        }
    }
    result.games.reserve(result.entries.size());
    for (const CatalogEntry& entry : result.entries) {
        result.gameOf.push_back(result.games.size());
        result.games.push_back(entry.game);
    }
    out = std::move(result);
    return true;
}

} // namespace catalog::detail
