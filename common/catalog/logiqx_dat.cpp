// Logiqx XML DATs: datafile/header/name, then game (or machine) elements with
// rom children carrying name, size, crc, md5, sha1 and status.
#include <charconv>

#include <pugixml.hpp>

#include "common/catalog/catalog_parsers.h"

namespace catalog::detail {

// Builds the whole result in a local Catalog and assigns `out` only after every game has been
// read. Any failure therefore leaves `out` exactly as the caller passed it.
bool parseLogiqxDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error)
{
    pugi::xml_document doc;
    // No entity or DOCTYPE expansion: pugixml never fetches or expands external
    // entities. The text is UTF-8 by now, whatever its declaration says.
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        // pugixml reports where parsing stopped as a byte offset into the buffer, and lineAt turns
        // that offset into a line number for the message.
        error = {path, lineAt(text, std::size_t(parsed.offset)), std::string("damaged XML: ") + parsed.description()};
        return false;
    }
    auto lineOf = [&](const pugi::xml_node& node) { return lineAt(text, std::size_t(node.offset_debug())); };
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "datafile") {
        error = {path, root ? lineOf(root) : 1, "not a Logiqx DAT (its root element is not datafile)"};
        return false;
    }
    Catalog result;
    result.kind = CatalogKind::LogiqxXml;
    result.path = path;
    // If the header or its name is missing, child_value yields an empty string, and the file's
    // name is used instead.
    result.name = root.child("header").child_value("name");
    if (result.name.empty()) result.name = fileNameOf(path);

    for (pugi::xml_node game = root.first_child(); game; game = game.next_sibling()) {
        const std::string_view element = game.name();
        // Header and any other non-game children are skipped.
        if (element != "game" && element != "machine") continue;
        const std::string gameName = game.attribute("name").value();
        // A game's name is added to `games` only when its first kept rom is reached. A game whose
        // roms are all nodump never appears.
        bool any = false;
        for (pugi::xml_node rom = game.child("rom"); rom; rom = rom.next_sibling("rom")) {
            const std::string_view status = rom.attribute("status").value();
            if (status == "nodump") continue; // nothing was dumped: nothing can match it
            CatalogEntry entry;
            entry.game = gameName;
            entry.romName = rom.attribute("name").value();
            auto fail = [&](const char* message) {
                error = {path, lineOf(rom), message};
                return false;
            };
            const std::string_view size = rom.attribute("size").as_string();
            if (!size.empty()) {
                const auto r = std::from_chars(size.data(), size.data() + size.size(), entry.size);
                // The whole attribute must be consumed: "1024" passes, while "1024x" or "-1" fail.
                // An absent size leaves entry.size at its default.
                if (r.ec != std::errc() || r.ptr != size.data() + size.size()) return fail("size must be a number");
            }
            if (const std::string_view crc = rom.attribute("crc").as_string(); !crc.empty()) {
                std::uint32_t value;
                if (!parseCrc(crc, value)) return fail("crc must be 8 hex digits");
                entry.crc32 = value;
            }
            if (const std::string_view md5 = rom.attribute("md5").as_string(); !md5.empty()) {
                Md5 value;
                if (!fromHex(md5, value.data(), value.size())) return fail("md5 must be 32 hex digits");
                entry.md5 = value;
            }
            if (const std::string_view sha1 = rom.attribute("sha1").as_string(); !sha1.empty()) {
                Sha1 value;
                if (!fromHex(sha1, value.data(), value.size())) return fail("sha1 must be 40 hex digits");
                entry.sha1 = value;
            }
            // The raw status text goes to datStatus, with "game rom" as the label it is given.
            entry.status = datStatus(gameName + " " + entry.romName, status);
            if (!any) result.games.push_back(gameName);
            any = true;
            // gameOf runs in step with entries: entry i belongs to games[gameOf[i]]. The current
            // game is always the last one pushed.
            result.gameOf.push_back(result.games.size() - 1);
            result.entries.push_back(std::move(entry));
        }
    }
    out = std::move(result);
    return true;
}

} // namespace catalog::detail
