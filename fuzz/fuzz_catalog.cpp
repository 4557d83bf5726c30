// ROM catalogs from any bytes: the three text formats, and the emulator
// catalog's cache file.
// The first byte chooses:
//   even: the rest is catalog text. Whatever it is, a read either fails with
//         a line inside the text or gives entries that each belong to a game;
//         text the emulator reader takes is read the same from memory and from
//         a file in pieces, and its compact form equals the whole parse.
//   odd:  the rest damages a good cache file (a 4-byte offset, then bytes
//         written there; with the first byte's 0x80 bit the file is cut at the
//         offset instead). Reading it back must either refuse it and read the
//         catalog again, or give entries whose every field is in range.
#include <cstring>
#include <string>
#include <string_view>

#include "common/catalog/catalog.h"
#include "common/catalog/emulator_catalog.h"
#include "fuzz/fuzz_support.h"

using namespace catalog;

namespace {

std::size_t linesOf(std::string_view text)
{
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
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
