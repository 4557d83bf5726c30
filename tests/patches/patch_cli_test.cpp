// kestrin-cli patch info, apply and make run as a user runs them: files
// written and left alone, exit codes, messages, JSON, hostile names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/archives/fixtures.h"
#include "tests/support/catalog_fixtures.h"
#include "tests/support/run_process.h"

namespace {

using archtest::Bytes;
using archtest::MiB;
using archtest::Scratch;
namespace fs = std::filesystem;

// Each test runs in its own scratch folder holding game.v64, a byteswapped generated image, plus
// original.z64 and modified.z64, a big-endian pair the patches are made from. The CLI runs as a
// child process with that folder as its working directory.
class PatchCli : public ::testing::Test {
protected:
    // The XDG variables are set before any run, so the CLI's config, cache and catalog search all
    // land inside the scratch folder instead of the user's own.
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", scratch.file("cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", scratch.file("nodata").c_str(), 1); // only the DATs given
        // game.v64 and original.z64 come from one spec that differs only in byte order, so
        // game.v64 is the same image byteswapped. That is why a patch made from original.z64 fits
        // game.v64 once its big-endian form is found.
        romgen::RomSpec spec;
        spec.size = 2 * MiB;
        spec.order = romgen::Order::Byteswapped;
        ASSERT_TRUE(romgen::writeRom(scratch.file("game.v64"), spec));
        spec.order = romgen::Order::BigEndian;
        original = romgen::makeRom(spec);
        modified = original;
        // Every 777th byte from 0x3000 on is flipped (0x3000, 0x3309, 0x3612, ...), so the patches
        // carry many small changes.
        for (std::size_t i = 0x3000; i < modified.size(); i += 777) modified[i] ^= 0x81;
        archtest::writeFile(scratch.file("original.z64"), original);
        archtest::writeFile(scratch.file("modified.z64"), modified);
    }
    // KESTRIN_CLI is the program's path, given by the build. Relative names in args resolve inside
    // the scratch folder because it is the working directory.
    testsupport::ProcessResult cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), KESTRIN_CLI);
        return testsupport::runProcess(args, scratch.path().string());
    }
    // Swaps each pair of bytes, which turns a big-endian image into its byteswapped form and back:
    // {1,2,3,4} becomes {2,1,4,3}. An odd last byte stays where it is.
    static Bytes swapped(Bytes b)
    {
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
        return b;
    }
    Scratch scratch;
    Bytes original, modified;
};

TEST_F(PatchCli, MakeThenApplyInEveryFormat)
{
    // Each format's output files are removed at the end of the pass, so the second pass's default
    // output hack.v64 does not already exist.
    for (const std::string format : {"bps", "ips"}) {
        const std::string patch = "hack." + format;
        auto made = cli({"patch", "make", "--format", format, "original.z64", "modified.z64", "-o", patch});
        ASSERT_EQ(made.code, 0) << made.err;
        EXPECT_NE(made.out.find("Patch Size:"), std::string::npos) << made.out;
        // The byteswapped image: the patch finds its big-endian form, the
        // result keeps the image's order and the patch's name.
        auto applied = cli({"patch", "apply", patch, "game.v64"});
        ASSERT_EQ(applied.code, 0) << applied.err;
        EXPECT_NE(applied.err.find("game.v64: this image is byteswapped; the patch was applied to its big-endian form"),
                  std::string::npos)
            << applied.err;
        EXPECT_EQ(archtest::readFile(scratch.file("hack.v64")), swapped(modified)) << format;
        // Another order on request, with its extension.
        applied = cli({"patch", "apply", patch, "game.v64", "--to", "z64", "--rename", "--json"});
        ASSERT_EQ(applied.code, 0) << applied.err;
        const auto json = nlohmann::json::parse(applied.out);
        EXPECT_EQ(json["ok"], true);
        EXPECT_EQ(json["output"], "hack.z64");
        EXPECT_EQ(json["appliedTo"], "z64");
        EXPECT_EQ(json["outputOrder"], "z64");
        EXPECT_EQ(json["format"], format == "bps" ? "BPS" : "IPS");
        EXPECT_EQ(archtest::readFile(scratch.file("hack.z64")), modified);
        // Removed so the next format's applies are not refused with "exists already".
        fs::remove(scratch.file("hack.v64"));
        fs::remove(scratch.file("hack.z64"));
    }
}

TEST_F(PatchCli, ExitCodesAndNothingReplaced)
{
    // A second make to the same -o exits 1 and leaves the first patch in place.
    ASSERT_EQ(cli({"patch", "make", "--format", "bps", "original.z64", "modified.z64", "-o", "hack.bps"}).code, 0);
    // The patch file is not replaced either.
    auto again = cli({"patch", "make", "--format", "bps", "original.z64", "modified.z64", "-o", "hack.bps"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

    // taken.v64 holds four known bytes. After the refused apply (no --force) it must still hold
    // them; with --force it holds the patched image in game.v64's byteswapped order.
    archtest::writeFile(scratch.file("taken.v64"), Bytes{'k', 'e', 'e', 'p'});
    auto taken = cli({"patch", "apply", "hack.bps", "game.v64", "-o", "taken.v64"});
    EXPECT_EQ(taken.code, 1);
    EXPECT_EQ(archtest::readFile(scratch.file("taken.v64")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(cli({"patch", "apply", "hack.bps", "game.v64", "-o", "taken.v64", "--force"}).code, 0);
    EXPECT_EQ(archtest::readFile(scratch.file("taken.v64")), swapped(modified));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    // One bit flipped mid-file breaks the BPS patch's own CRC-32, so the patch is refused on
    // reading, before any output exists.
    Bytes damaged = archtest::readFile(scratch.file("hack.bps"));
    damaged[damaged.size() / 2] ^= 1;
    archtest::writeFile(scratch.file("damaged.bps"), damaged);
    // Exit code 3 means a missing input file, 1 a refused patch or image, and 2 a bad command
    // line. The "no subcommand" case expects an empty text, which every error contains, so only
    // its exit code is really checked. "wrong image" applies hack.bps to modified.z64, whose
    // CRC-32 is not the patch's source CRC-32.
    const Case cases[] = {
        {"no image", {"patch", "apply", "hack.bps", "missing.z64"}, 3, "missing.z64"},
        {"damaged patch", {"patch", "apply", "damaged.bps", "game.v64"}, 1, "own CRC-32"},
        {"not a patch", {"patch", "apply", "game.v64", "game.v64"}, 1, "not a patch"},
        {"bad order", {"patch", "apply", "hack.bps", "game.v64", "--to", "x64"}, 2, "--to"},
        {"wrong image", {"patch", "apply", "hack.bps", "modified.z64", "-o", "wrong.z64"}, 1, "This patch is for an image of"},
        {"no subcommand", {"patch"}, 2, ""},
    };
    for (const Case& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    }
    // damaged.v64 is the default output name the damaged patch would have had; neither refusal may
    // leave a file behind.
    EXPECT_FALSE(fs::exists(scratch.file("damaged.v64")));
    EXPECT_FALSE(fs::exists(scratch.file("wrong.z64")));
}

TEST_F(PatchCli, InfoNamesWhatThePatchIsForFromTheCatalogs)
{
    // rev0 repeats game.v64's spec (default seed, 2 MiB, byteswapped). So the catalog's "Example
    // Game (USA)" entry, built from rev0's big-endian sums, matches the user's image. rev1 takes
    // another seed, so it is a different image.
    romgen::RomSpec rev0, rev1;
    rev0.size = rev1.size = 2 * MiB;
    rev0.order = romgen::Order::Byteswapped; // the image the user has: game.v64
    rev1.seed = 9;
    const Bytes rev1Image = romgen::makeRom(rev1);
    archtest::writeFile(scratch.file("rev1.z64"), rev1Image);
    std::ofstream(scratch.file("gen.dat"))
        << catalogtest::logiqxDat("Generated",
                                  catalogtest::logiqxGame(catalogtest::bigEndianSums(rev0), "Example Game (USA)") +
                                      catalogtest::logiqxGame(catalogtest::bigEndianSums(rev1),
                                                              "Example Game (USA) (Rev 1)"));
    // The patch is made from rev1, so its source CRC-32 is the one in the "(Rev 1)" entry.
    ASSERT_EQ(cli({"patch", "make", "--format", "bps", "rev1.z64", "modified.z64", "-o", "rev1.bps"}).code, 0);
    auto info = cli({"patch", "info", "rev1.bps", "--dat", "gen.dat"});
    ASSERT_EQ(info.code, 0) << info.err;
    // With only the DAT, the source is named from the catalog, followed by its status and the
    // DAT's own name, "Generated".
    EXPECT_NE(info.out.find("Made For Image:  Example Game (USA) (Rev 1) (Verified, Generated)"), std::string::npos)
        << info.out;
    // With the user's image: it does not fit, and both are named.
    info = cli({"patch", "info", "rev1.bps", "game.v64", "--dat", "gen.dat", "--json"});
    EXPECT_EQ(info.code, 1);
    const auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["format"], "BPS");
    EXPECT_EQ(json["source"]["game"], "Example Game (USA) (Rev 1)");
    EXPECT_EQ(json["imageCheck"]["fits"], false);
    EXPECT_EQ(json["imageCheck"]["why"], "This patch is for Example Game (USA) (Rev 1); this image is Example Game (USA)");
    auto applied = cli({"patch", "apply", "rev1.bps", "game.v64", "--dat", "gen.dat"});
    EXPECT_EQ(applied.code, 1);
    EXPECT_NE(applied.err.find("This patch is for Example Game (USA) (Rev 1); this image is Example Game (USA)"),
              std::string::npos)
        << applied.err;
    // The fitting image: yes, in its big-endian form.
    info = cli({"patch", "info", "rev1.bps", "rev1.z64", "--json"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["imageCheck"]["fits"], true);
}

TEST_F(PatchCli, VcdiffFromXdelta3)
{
    if (!archtest::haveTool("xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
    // The patch is made inside the scratch folder with xdelta3's defaults. The checks below expect
    // these defaults to give LZMA secondary compression and per-window checksums.
    ASSERT_EQ(archtest::run("cd '" + scratch.path().string() + "' && xdelta3 -e -s original.z64 modified.z64 hack.vcdiff"), 0);
    auto info = cli({"patch", "info", "hack.vcdiff", "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["format"], "VCDIFF");
    EXPECT_EQ(json["secondaryCompression"], "LZMA");
    EXPECT_EQ(json["windowChecksums"], true);
    // The VCDIFF is applied to the byteswapped image; as with BPS and IPS, the output keeps the
    // image's order.
    auto applied = cli({"patch", "apply", "hack.vcdiff", "game.v64"});
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(archtest::readFile(scratch.file("hack.v64")), swapped(modified));
}

TEST_F(PatchCli, HostileTextIsEscaped)
{
    // A BPS whose metadata holds an escape sequence and bytes that are not UTF-8.
    std::string bytes = "BPS1";
    // BPS numbers use seven bits per byte, low group first, with the high bit marking the last
    // byte. One is taken off after each non-final byte, so each value has only one encoding.
    // Example: 128 gives 0x00, then v becomes 1, minus 1 is 0, so it ends with 0x80.
    auto number = [&](std::uint64_t v) {
        for (;;) {
            const std::uint8_t x = v & 0x7F;
            v >>= 7;
            if (v == 0) {
                bytes.push_back(char(0x80 | x));
                return;
            }
            bytes.push_back(char(x));
            --v;
        }
    };
    // Eleven bytes: an ANSI colour sequence, two bytes that are not valid UTF-8, and a newline.
    const std::string metadata = "\x1b[31mred\xff\xfe\n";
    // Source and result are both 4 bytes long.
    number(4);
    number(4);
    number(metadata.size());
    bytes += metadata;
    // The action word is (length - 1) << 2 | kind, where kind 0 is SourceRead: (4 - 1) << 2 = 12,
    // written as the single byte 0x8C. The result is therefore the source itself.
    number((4 - 1) << 2 | 0); // SourceRead 4
    const Bytes source = {1, 2, 3, 4};
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i)));
    };
    // Because the result equals the source, one CRC-32 serves for both fields.
    const auto crc = std::uint32_t(::crc32(0, source.data(), 4));
    put(crc);
    put(crc);
    // The patch's own CRC-32 covers every byte before it, the two CRCs just written included.
    put(std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()))));
    // The file name itself carries an OSC sequence ending in BEL, so the name info prints must be
    // escaped as well.
    const std::string name = "evil\x1b]0;x\x07.bps";
    archtest::writeFile(scratch.file(name), Bytes(bytes.begin(), bytes.end()));
    auto info = cli({"patch", "info", name});
    ASSERT_EQ(info.code, 0) << info.err;
    // The text output must hold no raw ESC byte; ESC is shown as \033 instead.
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\\033[31mred"), std::string::npos) << info.out;
    info = cli({"patch", "info", name, "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const auto json = nlohmann::json::parse(info.out);
    // In JSON, the metadata bytes that are not printable are percent-encoded: ESC as %1B, 0xFF
    // 0xFE as %FF%FE, and the newline as %0A.
    EXPECT_EQ(json["metadataBytes"], "%1B[31mred%FF%FE%0A");
}

// IPS offsets are three bytes, so nothing at or past 0x1000000 (16 MiB) can be addressed.
TEST_F(PatchCli, IpsRefusesChangesPast16MiB)
{
    romgen::RomSpec spec;
    spec.size = 20 * MiB;
    ASSERT_TRUE(romgen::writeRom(scratch.file("big.z64"), spec));
    Bytes big = romgen::makeRom(spec);
    // 18 MiB + 5 bytes: a single change beyond IPS's reach.
    big[(18u << 20) + 5] ^= 1;
    archtest::writeFile(scratch.file("big-mod.z64"), big);
    auto made = cli({"patch", "make", "--format", "ips", "big.z64", "big-mod.z64", "-o", "big.ips"});
    EXPECT_EQ(made.code, 1);
    EXPECT_NE(made.err.find("past 16 MiB"), std::string::npos) << made.err;
    // The refused make must leave no partial big.ips behind.
    EXPECT_FALSE(fs::exists(scratch.file("big.ips")));
    // BPS numbers have no fixed width, so the same pair makes a BPS patch.
    EXPECT_EQ(cli({"patch", "make", "--format", "bps", "big.z64", "big-mod.z64", "-o", "big.bps"}).code, 0);
}

} // namespace
