// ROM catalogs from any bytes: the three text formats, and the emulator
// catalog's cache file.
// The first byte chooses:
//   even: the rest is catalog text. Whatever it is, a read either fails with
//         a line inside the text or gives entries that each belong to a game;
//         text the emulator reader takes is read the same from memory and from
//         a file in pieces, and its compact form equals the whole parse. A DAT
//         read is written out as a fixdat of all its games (and of the games
//         its first ROM leaves incomplete): well-formed XML 1.0 that our
//         reader reads back to the same games and ROMs.
//   odd:  the rest damages a good cache file (a 4-byte offset, then bytes
//         written there; with the first byte's 0x80 bit the file is cut at the
//         offset instead). Reading it back must either refuse it and read the
//         catalog again, or give entries whose every field is in range.
#include <cstring>
#include <string>
#include <string_view>

#include "common/catalog/catalog.h"
#include "common/catalog/catalog_text.h"
#include "common/catalog/emulator_catalog.h"
#include "common/text/utf8.h"
#include "fuzz/fuzz_support.h"

using namespace catalog;

namespace {

std::size_t linesOf(std::string_view text)
{
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

bool xmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character level of XML 1.0 well-formedness, which a lenient parser
// lets by: UTF-8 throughout, only characters XML allows, and every reference
// a known entity or a character XML allows.
void checkXmlCharacters(std::string_view xml)
{
    for (std::size_t i = 0; i < xml.size();) {
        char32_t c = 0;
        const std::size_t n = common::decodeUtf8(xml.substr(i), c);
        FUZZ_CHECK(n > 0 && xmlChar(c));
        if (c == '&') {
            const std::size_t end = xml.find(';', i);
            FUZZ_CHECK(end != std::string_view::npos);
            const std::string_view name = xml.substr(i + 1, end - i - 1);
            if (name.substr(0, 2) == "#x") {
                FUZZ_CHECK(name.size() > 2 && name.size() <= 8);
                char32_t value = 0;
                for (char h : name.substr(2)) {
                    const bool digit = (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F') || (h >= 'a' && h <= 'f');
                    FUZZ_CHECK(digit);
                    value = value * 16 + char32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                FUZZ_CHECK(xmlChar(value));
            } else {
                FUZZ_CHECK(name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos");
            }
        }
        i += n;
    }
}

// What a fixdat keeps of an entry read from a DAT.
CatalogEntry asWritten(CatalogEntry entry)
{
    entry.game = fixdatText(entry.game);
    entry.romName = fixdatText(entry.romName);
    return entry;
}

void checkFixdat(const Catalog& dat)
{
    CatalogSet set;
    set.add(dat);
    const std::vector<GameTally> none = tallyGames(set, {});
    FUZZ_CHECK(none.size() == 1 && none[0].presentCount() == 0);
    const std::string xml = fixdatXml(set, none);
    checkXmlCharacters(xml);
    Catalog back;
    CatalogError error;
    FUZZ_CHECK(parseCatalog(xml, "fix.dat", back, error));
    FUZZ_CHECK(back.kind == CatalogKind::LogiqxXml);
    FUZZ_CHECK(back.name == fixdatText("Fix - " + dat.name));
    FUZZ_CHECK(back.games.size() == dat.games.size());
    for (std::size_t g = 0; g < dat.games.size(); ++g) FUZZ_CHECK(back.games[g] == fixdatText(dat.games[g]));
    FUZZ_CHECK(back.gameOf == dat.gameOf);
    FUZZ_CHECK(back.entries.size() == dat.entries.size());
    for (std::size_t i = 0; i < dat.entries.size(); ++i) FUZZ_CHECK(back.entries[i] == asWritten(dat.entries[i]));

    // Holding what the first ROM lists: a game missing none of its ROMs is
    // left out, the others keep only their missing ROMs.
    const CatalogEntry& first = dat.entries[0];
    ImageHashes image;
    image.size = first.size;
    if (first.crc32) image.crc32 = *first.crc32;
    if (first.md5) image.md5 = *first.md5;
    if (first.sha1) image.sha1 = *first.sha1;
    const std::vector<GameTally> one = tallyGames(set, {image});
    const std::string partial = fixdatXml(set, one);
    checkXmlCharacters(partial);
    Catalog rest;
    FUZZ_CHECK(parseCatalog(partial, "fix.dat", rest, error));
    std::size_t missingRoms = 0;
    for (std::size_t i = 0; i < dat.entries.size(); ++i) missingRoms += one[0].romPresent[i] ? 0 : 1;
    FUZZ_CHECK(rest.entries.size() == missingRoms);
    FUZZ_CHECK(rest.games.size() == one[0].missingCount());
    for (const CatalogEntry& e : rest.entries) {
        const bool findable = e.sha1 || e.md5 || (e.crc32 && e.size != 0);
        const bool agrees = (e.size == 0 || e.size == image.size) && (!e.crc32 || *e.crc32 == image.crc32)
            && (!e.md5 || *e.md5 == image.md5) && (!e.sha1 || *e.sha1 == image.sha1);
        FUZZ_CHECK(!(findable && agrees));
    }
}

void checkText(std::string_view text)
{
    Catalog whole;
    CatalogError error;
    if (!parseCatalog(text, "fuzz.dat", whole, error)) {
        FUZZ_CHECK(error.file == "fuzz.dat");
        FUZZ_CHECK(error.line <= linesOf(text));
        FUZZ_CHECK(whole.entries.empty());
    } else {
        FUZZ_CHECK(whole.gameOf.size() == whole.entries.size());
        for (std::size_t g : whole.gameOf) FUZZ_CHECK(g < whole.games.size());
        if (whole.kind != CatalogKind::Emulator && !whole.entries.empty()) checkFixdat(whole);
    }

    EmulatorCatalog fromText;
    CatalogError textError;
    const bool readText = EmulatorCatalog::fromText(text, "fuzz.ini", fromText, textError);
    const std::string file = fuzzsupport::scratchDir() + "/fuzz.ini";
    if (!fuzzsupport::writeFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return;
    EmulatorCatalog fromFile;
    CatalogError fileError;
    const bool readFile = EmulatorCatalog::open(file, fromFile, fileError);
    FUZZ_CHECK(readText == readFile);
    if (!readText) {
        FUZZ_CHECK(textError.line == fileError.line && textError.message == fileError.message);
        return;
    }
    FUZZ_CHECK(fromText.size() == fromFile.size());
    const bool emulatorKind = whole.kind == CatalogKind::Emulator && !whole.entries.empty();
    for (std::size_t i = 0; i < fromText.size(); ++i) {
        const CatalogEntry entry = fromText.entry(i);
        FUZZ_CHECK(entry == fromFile.entry(i));
        if (emulatorKind) FUZZ_CHECK(entry == whole.entries[i]);
        const auto found = fromText.findMd5(*entry.md5);
        FUZZ_CHECK(found && fromText.entry(*found).md5 == entry.md5);
        if (entry.headerCrc) FUZZ_CHECK(fromText.findHeaderPair((*entry.headerCrc)[0], (*entry.headerCrc)[1]));
    }
}

void checkCacheFile(const std::uint8_t* data, std::size_t size, bool cut)
{
    static const std::string dir = fuzzsupport::scratchDir();
    static const std::string ini = dir + "/emulator.ini";
    static const std::string cacheFile = dir + "/emulator.index";
    static std::vector<std::uint8_t> good;
    if (good.empty()) {
        const std::string text = "; catalog\n"
                                 "[0123456789abcdef0123456789abcdef]\nGoodName=First Game (U) [!]\n"
                                 "CRC=1A2B3C4D 5E6F7081\nSaveType=SRAM\nPlayers=2\nRumble=Yes\n\n"
                                 "[fedcba9876543210fedcba9876543210]\nGoodName=Second Game (E) [b1]\n"
                                 "RefMD5=0123456789abcdef0123456789abcdef\nMempak=No\n\n"
                                 "[00000000000000000000000000000001]\nGoodName=Third\nCRC=1 2\n";
        fuzzsupport::writeFile(ini, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EmulatorCatalog made;
        CatalogError error;
        FUZZ_CHECK(EmulatorCatalog::openCached(ini, cacheFile, made, error));
        good = fuzzsupport::readFile(cacheFile);
        FUZZ_CHECK(!good.empty());
    }
    if (size < 4) return;
    std::uint32_t at = 0;
    std::memcpy(&at, data, 4);
    std::vector<std::uint8_t> damaged = good;
    at %= std::uint32_t(good.size() + 1);
    if (cut) {
        damaged.resize(at);
    } else {
        for (std::size_t i = 4; i < size; ++i) {
            if (at + i - 4 < damaged.size()) damaged[at + i - 4] = data[i];
            else damaged.push_back(data[i]);
        }
    }
    if (!fuzzsupport::writeFile(cacheFile, damaged.data(), damaged.size())) return;
    EmulatorCatalog read;
    CatalogError error;
    FUZZ_CHECK(EmulatorCatalog::openCached(ini, cacheFile, read, error));
    if (!read.fromCache()) {
        FUZZ_CHECK(read.size() == 3);
        return;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        const CatalogEntry e = read.entry(i);
        FUZZ_CHECK(e.saveType >= SaveType::NotStated && e.saveType <= SaveType::FlashRam);
        FUZZ_CHECK(e.status >= DumpStatus::Verified && e.status <= DumpStatus::NotChecked);
        read.findMd5(*e.md5);
        if (e.headerCrc) read.findHeaderPair((*e.headerCrc)[0], (*e.headerCrc)[1]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 1)
        checkCacheFile(data + 1, size - 1, data[0] & 0x80);
    else
        checkText({reinterpret_cast<const char*>(data + 1), size - 1});
    return 0;
}
