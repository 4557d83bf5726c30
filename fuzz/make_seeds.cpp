// Writes the fuzz targets' seed corpora, one folder per target, with the
// program's own writers: generated images (never game data), the ZIP adapter,
// the settings store. Small on purpose: the fuzzer grows them.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "common/platform/files.h"
#include "fuzz/patch_source.h"
#include "kestrin/archives/zip_archive.h"
#include "kestrin/patches/patch.h"
#include "kestrin/settings/settings.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Set once by main from its argument; every seed path is built under it, so it must be set before
// any seed function runs.
std::string outDir;
// Counts the seeds that could not be made; main exits with 1 when it is not zero.
int failures = 0;

// Writes one seed into the target's own folder, creating the folder on demand; a failed write is
// reported and counted, not fatal.
void put(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const std::string folder = outDir + "/" + target;
    fs::create_directories(folder);
    if (!fuzzsupport::writeFile(folder + "/" + name, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "cannot write seed %s/%s\n", folder.c_str(), name.c_str());
        ++failures;
    }
}

// A whole-MiB image whose body is zeros, so that it packs into a few bytes.
Bytes image(romgen::Order order, std::uint32_t mib, const std::string& name = "SAMPLE IMAGE")
{
    romgen::RomSpec romSpec;
    romSpec.order = order;
    romSpec.name = name;
    Bytes bytes = romgen::makeHeader(romSpec);
    // The header from romgen, then zero bytes up to exactly mib MiB; a mib of 1 gives 1048576
    // bytes.
    bytes.resize(std::size_t(mib) << 20);
    return bytes;
}

struct Member {
    std::string name;
    Bytes data;
    // The compression level passed to ZipArchive::addBuffer for this member.
    int level;
};

void archiveSeed(const std::string& name, const std::vector<Member>& members)
{
    const std::string path = outDir + "/zip-work.zip";
    fs::remove(path);
    platform::files::TempFile file;
    kestrin::ZipArchive zip;
    // Each step runs only while every step before it has succeeded, so the first failure stops the
    // rest.
    bool ok = file.create(path, 0644) && zip.create(file) == kestrin::ZipOpen::Ok;
    for (const auto& m : members)
        ok = ok && zip.addBuffer(m.name, m.data.data(), m.data.size(), m.level, 1700000000, 0100644);
    ok = ok && zip.close() && file.linkNoReplace(path);
    if (!ok) {
        std::fprintf(stderr, "cannot build archive seed %s\n", name.c_str());
        ++failures;
    }
    // This runs even after a failure; readFile gives an empty vector for a missing file, so an
    // empty seed is written.
    put("archive", name, fuzzsupport::readFile(path));
    fs::remove(path);
}

// A 7z seed needs a 7z writer; the 7z program makes one where it is installed
// (the build machines have it), so the reader's own structures are reached.
void sevenZipSeed()
{
    // Without a 7z program the seed is skipped quietly and is not counted as a failure.
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) return;
    const std::string work = outDir + "/7z-work";
    fs::remove_all(work);
    fs::create_directories(work);
    const Bytes rom = image(romgen::Order::BigEndian, 1);
    if (!fuzzsupport::writeFile(work + "/Sample.z64", rom.data(), rom.size()) ||
        std::system(("cd '" + work + "' && 7z a -bd -mx=1 one.7z Sample.z64 >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "cannot build the 7z seed\n");
        ++failures;
    } else {
        put("archive", "one.7z", fuzzsupport::readFile(work + "/one.7z"));
        // The same archive seeds both the archive target and the sevenzip target.
        put("sevenzip", "one.7z", fuzzsupport::readFile(work + "/one.7z"));
    }
    fs::remove_all(work);
}

// Entry descriptions for our own 7z writer (see fuzz_sevenzip_writer.cpp):
// a setup byte, then per entry its kind, name, mode and length.
void sevenZipWriterSeeds()
{
    // The bytes are in the order the writer target reads them; file data follows the two length
    // bytes only for a file whose kind byte has its high bit clear.
    put("sevenzip_writer", "small-file.bin", Bytes{0x05, 0x00, 3, 'a', 'b', 'c', 0x01, 0xA4, 0x00, 0x08,
                                                   'N', '6', '4', ' ', 'd', 'a', 't', 'a'});
    put("sevenzip_writer", "pieces.bin", Bytes{0x1C, 0x80, 4, 'R', 'o', 'm', '1', 0x01, 0xA4, 0x80, 0x00,
                                               0x80, 4, 'R', 'o', 'm', '2', 0x01, 0x24, 0x10, 0x01});
    put("sevenzip_writer", "kinds.bin", Bytes{0x21, 0x01, 3, 'd', 'i', 'r', 0x01, 0xED, 0x00, 0x00,
                                              0x00, 2, 'e', 'm', 0x01, 0xA4, 0x00, 0x00,
                                              0x02, 4, 'l', 'i', 'n', 'k', 0x01, 0xFF, 0x00, 0x09,
                                              0x00, 5, 0xC3, 0xA9, 0xFF, 0xF0, 0x9F, 0x01, 0x80, 0x00, 0x02, 'h', 'i'});
    // Only a setup byte, so the writer target writes an archive with no entries.
    put("sevenzip_writer", "nothing.bin", Bytes{0x00});
}

void archiveSeeds()
{
    using romgen::Order;
    archiveSeed("one.zip", {{"Sample.z64", image(Order::BigEndian, 1), 0}});
    // Levels 9, 0 and 1, a name inside a folder, and a name with a backslash separator.
    archiveSeed("several.zip", {{"dir/Other.v64", image(Order::Byteswapped, 2, "OTHER"), 9},
                                {"notes.txt", Bytes{'h', 'i', '\n'}, 0},
                                {"sub\\Back.n64", image(Order::LittleEndian, 1), 1}});
    archiveSeed("words.zip", {{"Words.z64", image(Order::Wordswapped, 1, "\x83\x5C\x83\x74\x83\x67"), 1}});
    // Names that point above the folder they are unpacked into, one of them only '..'.
    archiveSeed("outside.zip", {{"../Up.z64", image(Order::BigEndian, 1), 0}, {"..", image(Order::BigEndian, 1), 0}});
    archiveSeed("not-image.zip", {{"Bad.z64", image(Order::Bad, 1), 0}});
}

void settingsSeeds()
{
    const std::string path = outDir + "/Kestrin.reg";
    // Saves through the program's own settings writer, counts a failed save, and gives back the
    // file's bytes; it removes the file so the next save starts afresh.
    auto saved = [&](const kestrin::Settings& s) {
        if (!kestrin::writeSettingsToRegistry(s, path)) ++failures;
        Bytes b = fuzzsupport::readFile(path);
        fs::remove(path);
        return b;
    };
    put("settings", "defaults.reg", saved(kestrin::Settings{}));
    kestrin::Settings s;
    s.RomsDir = "/home/user/Images";
    s.ViewSubdirectories = true;
    s.CreateBackups = false;
    s.ExtWordswapped = "w64";
    s.ExtBackup = "orig";
    const Bytes custom = saved(s);
    put("settings", "custom.reg", custom);
    // The same file as regedit saves it: UTF-16 with a byte-order mark.
    Bytes wide{0xFF, 0xFE};
    // Each byte becomes a little-endian 16-bit unit whose high byte is 0, placed after the FF FE
    // mark.
    for (std::uint8_t c : custom) wide.insert(wide.end(), {c, 0});
    put("settings", "utf16.reg", wide);
    // Written by hand to reach what the writer never makes: a comment, a value under another key,
    // a name in another case, a dword, a hex value continued over two lines, and a value removed
    // with =-.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; written by hand\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"RomsDir\"=\"/elsewhere\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin]\r\n"
        "\"romsdir\"=\"/srv/roms\"\r\n"
        "\"ViewBackups\"=dword:00000001\r\n"
        "\"ExtBigEndian\"=hex:7a,36,34,\\\r\n  00\r\n"
        "\"ExtBackup\"=-\r\n";
    put("settings", "by-hand.reg", Bytes(text.begin(), text.end()));
}

void headerSeeds()
{
    using romgen::Order;
    const Order orders[] = {Order::BigEndian, Order::Byteswapped, Order::LittleEndian, Order::Wordswapped,
                            Order::Bad};
    const char* names[] = {"BE", "BS", "LE", "WS", "BAD"};
    // Five seeds, one per entry of orders and names, so those two arrays must stay the same
    // length.
    for (int i = 0; i < 5; ++i) {
        romgen::RomSpec romSpec;
        romSpec.order = orders[i];
        // One country letter from "EJPDU" per seed, at the same index as its byte order.
        romSpec.countryCode = std::uint8_t("EJPDU"[i]);
        if (i == 1) romSpec.name = "\x83\x5C\x83\x74\x83\x67 NAME";
        // Exactly 24 characters long.
        if (i == 2) romSpec.name = "A NAME OF TWENTY-FOUR CH";
        Bytes bytes = romgen::makeHeader(romSpec);
        bytes.push_back(std::uint8_t(i * 3)); // the capacity the names are cut to
        put("header", std::string(names[i]) + ".bin", bytes);
    }
}

// Control bytes (see fuzz_cart_link.cpp), then the cart's stream.
Bytes cartInput(std::uint8_t flags, std::uint8_t file, std::uint8_t failAt, const std::vector<Bytes>& stream)
{
    // Four control bytes, the fourth always 0, followed by the stream's blocks joined in order.
    Bytes out{flags, file, failAt, 0};
    for (const auto& s : stream) out.insert(out.end(), s.begin(), s.end());
    return out;
}

void cartSeeds()
{
    // The first block as the cart sends it: the cart keeps images byteswapped.
    Bytes first = image(romgen::Order::Byteswapped, 1, "CART NAME");
    // A 1 MiB image cut down to one block of vandrel::BlockSize bytes.
    first.resize(vandrel::BlockSize);
    Bytes empty(vandrel::BlockSize, 0xFF);
    Bytes block(vandrel::BlockSize, 0x3C);
    // Operations take the low two bits (0 to 3), memory kinds take bits 2 and 3, and each option
    // takes one bit from 0x10 to 0x80, so they combine with | without overlapping.
    const std::uint8_t Detect = 0, Read = 1, Write = 2, Erase = 3, Sram = 1 << 2, Flash = 2 << 2, AutoErase = 0x10,
                       OnSize = 0x20, Echo = 0x40, Unplug = 0x80, NoFile = 0x0F, NoFail = 0xFF;
    put("cart_link", "detect", cartInput(Detect | Echo, NoFile, NoFail, {Bytes(64, 0), first}));
    put("cart_link", "detect-empty", cartInput(Detect | Echo, NoFile, NoFail, {empty}));
    put("cart_link", "detect-no-echo", cartInput(Detect, NoFile, NoFail, {Bytes(64, 1), first}));
    put("cart_link", "read-rom-dry", cartInput(Read | Unplug, NoFile, NoFail, {first, block, block}));
    put("cart_link", "read-sram", cartInput(Read | Sram, NoFile, NoFail, {first, Bytes(0x8000, 0x11)}));
    // One write seed for each file byte from 0 to 7, each with no stream.
    for (std::uint8_t f = 0; f < 8; ++f)
        put("cart_link", "write-" + std::to_string(f), cartInput(Write, f, NoFail, {}));
    put("cart_link", "write-erase", cartInput(Write | AutoErase | OnSize, 4, NoFail, {empty}));
    put("cart_link", "write-sram", cartInput(Write | Sram, 5, NoFail, {}));
    // The same write, but with failAt set to 5 instead of NoFail.
    put("cart_link", "write-fails", cartInput(Write, 6, 5, {}));
    // File 7 with the bits 0x90 set on top of it, so the file byte reads 0x97.
    put("cart_link", "write-cancel", cartInput(Write, 7 | 0x90, NoFail, {}));
    put("cart_link", "erase-rom", cartInput(Erase, NoFile, NoFail, {block, empty}));
    put("cart_link", "erase-flash", cartInput(Erase | Flash, NoFile, NoFail, {}));
}

// Catalog texts of the three formats (games made up here), then damage to the
// emulator catalog's cache file (see fuzz_catalog.cpp for the first byte).
void catalogSeeds()
{
    // A catalog input is one mode byte followed by the text.
    auto text = [](char mode, const std::string& body) {
        Bytes bytes{std::uint8_t(mode)};
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // Two entries, the second pointing at the first through RefMD5, and a last line that ends in
    // CRLF.
    put("catalog", "emulator.ini",
        text(0, "; made up\n[0123456789ABCDEF0123456789ABCDEF]\nGoodName=Alpha (U) [!]\nCRC=1A2B3C 5E6F7081\n"
                "SaveType=Flash RAM\nPlayers=4\nRumble=Yes\nTransferpak=No\n\n"
                "[fedcba9876543210fedcba9876543210]\nGoodName=Alpha (U) [h1C]\n"
                "RefMD5=0123456789ABCDEF0123456789ABCDEF\r\n"));
    put("catalog", "logiqx.dat",
        text(0, "<?xml version=\"1.0\"?>\n<datafile><header><name>Made Up</name></header>\n"
                "<game name=\"Beta (Europe)\"><description>Beta</description><rom name=\"Beta.z64\" size=\"8388608\" "
                "crc=\"1a2b3c4d\" md5=\"0123456789abcdef0123456789abcdef\" "
                "sha1=\"0123456789abcdef0123456789abcdef01234567\" status=\"verified\"/></game>\n</datafile>\n"));
    put("catalog", "clrmamepro.dat",
        text(0, "clrmamepro (\n\tname \"Made Up\"\n)\n\ngame (\n\tname \"Gamma (Japan)\"\n"
                "\trom ( name \"Gamma.z64\" size 4194304 crc 1a2b3c4d md5 0123456789abcdef0123456789abcdef )\n)\n"));
    put("catalog", "cache-name", Bytes{1, 0x68, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    put("catalog", "cache-count", Bytes{1, 20, 0, 0, 0, 0x40});
    put("catalog", "cache-cut", Bytes{0x81, 0x90, 0, 0, 0});
}

// Patches against the patch target's image: made by our makers (BPS, IPS)
// and written here from the formats (APS, VCDIFF, IPS runs and truncation).
void patchSeeds()
{
    const Bytes source = fuzzpatch::source();
    Bytes modified = source;
    // Flips every 1500th byte from 100 on, which is 44 bytes across 64 KiB (100 + 1500 * 43 =
    // 64600 is the last), then adds 300 bytes, so the patch both changes and lengthens the image.
    for (std::size_t i = 100; i < modified.size(); i += 1500) modified[i] ^= 0x5A;
    modified.resize(modified.size() + 300, 0x11);
    // A format whose patch cannot be made is reported and counted, and the other format is still
    // tried.
    for (const auto format : {kestrin::patches::MakeFormat::Bps, kestrin::patches::MakeFormat::Ips}) {
        std::string patch, error;
        if (!kestrin::patches::makePatch(format, source.data(), source.size(), modified.data(), modified.size(),
                                         patch, error)) {
            std::fprintf(stderr, "cannot make a patch seed: %s\n", error.c_str());
            ++failures;
            continue;
        }
        put("patch", format == kestrin::patches::MakeFormat::Bps ? "made.bps" : "made.ips",
            Bytes(patch.begin(), patch.end()));
    }
    // The bytes of a string, without its terminating NUL.
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    Bytes ips = text("PATCH");
    ips.insert(ips.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x41}); // a run of 16 'A' at 0x100
    ips.insert(ips.end(), {0x00, 0x02, 0x00, 0x00, 0x02, 'h', 'i'});
    Bytes eof = text("EOF");
    ips.insert(ips.end(), eof.begin(), eof.end());
    ips.insert(ips.end(), {0x00, 0x80, 0x00}); // cut to 32 KiB
    put("patch", "run-and-cut.ips", ips);
    Bytes aps = text("APS10");
    aps.push_back(1);
    aps.push_back(0);
    std::string description = "seed";
    // The description is padded with spaces to exactly 50 bytes.
    description.resize(50, ' ');
    aps.insert(aps.end(), description.begin(), description.end());
    aps.push_back(1);
    // Three bytes from 0x3C and eight from 0x10 of the source image, copied so the seed follows
    // any change to fuzzpatch::source().
    aps.insert(aps.end(), source.begin() + 0x3C, source.begin() + 0x3F);
    aps.insert(aps.end(), source.begin() + 0x10, source.begin() + 0x18);
    aps.insert(aps.end(), 5, 0);
    aps.insert(aps.end(), {0x00, 0x00, 0x01, 0x00}); // 64 KiB
    aps.insert(aps.end(), {0x40, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'});
    aps.insert(aps.end(), {0x50, 0x00, 0x00, 0x00, 0x00, 0x77, 0x09});
    put("patch", "n64.aps", aps);
    // VCDIFF: one source window (32 KiB from 0): a COPY of 32766 bytes, an
    // ADD and a RUN of one byte each; xdelta3's application header before it.
    Bytes vcd = {0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x05, 'b', '/', '/', 'a', '/'};
    const Bytes delta = {0x82, 0x80, 0x00,                          // target window 32768
                         0x00, 0x02, 0x07, 0x01,                    // no compression; section sizes
                         'x', 'Q',                                  // data
                         19, 0x81, 0xFF, 0x7E, 0x02, 0x00, 0x01,    // COPY 32766, ADD 1, RUN 1
                         0x00};                                     // the COPY's address
    // The delta's length is written as one byte; VCDIFF integers mark continuation with the high
    // bit, so delta must stay under 128 bytes (it is 17).
    vcd.insert(vcd.end(), {0x01, 0x82, 0x80, 0x00, 0x00, std::uint8_t(delta.size())});
    vcd.insert(vcd.end(), delta.begin(), delta.end());
    put("patch", "source-window.vcdiff", vcd);
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; anything else is a usage error with
    // exit code 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds OUTDIR\n");
        return 2;
    }
    outDir = argv[1];
    fs::create_directories(outDir);
    archiveSeeds();
    sevenZipSeed();
    sevenZipWriterSeeds();
    settingsSeeds();
    headerSeeds();
    cartSeeds();
    catalogSeeds();
    patchSeeds();
    // Every generator runs even after a failure; the exit code only tells whether any seed was
    // lost.
    return failures == 0 ? 0 : 1;
}
