// The apply job on generated images in every byte order, plain and inside
// archives: the order found, the output's name, order and checksums, nothing
// written on a refusal, and the catalogs naming what a patch wants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/catalog/catalog.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/integrity.h"
#include "kestrin/patches/patch_job.h"
#include "tests/archives/fixtures.h"
#include "tests/support/catalog_fixtures.h"

namespace {

using archtest::Bytes;
using archtest::MiB;
using archtest::Scratch;
namespace fs = std::filesystem;
using namespace kestrin;
using namespace kestrin::patches;

constexpr std::uint32_t Codes[] = {BigEndian, Byteswapped, LittleEndian, Wordswapped};

Bytes inOrder(Bytes bytes, std::uint32_t from, std::uint32_t to)
{
    if (const auto p = conversionFor(from, to)) swapWords(bytes.data(), bytes.size() & ~std::size_t(3), *p);
    return bytes;
}

// The modified image: the original (big-endian) with changes in and after the
// checksummed area, and a new name.
Bytes modifiedOf(const Bytes& original)
{
    Bytes b = original;
    for (std::size_t i = 0x2000; i < b.size(); i += 1531) b[i] ^= 0x3C;
    const char name[] = "PATCHED IMAGE";
    std::copy(name, name + 13, b.begin() + 0x20);
    return b;
}

class PatchApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
        original = archtest::makeImage(2 * MiB, romgen::Order::BigEndian, 1);
        modified = modifiedOf(original);
    }
    RomEntry listed(const std::string& path)
    {
        RomEntry entry;
        entry.path = path;
        EXPECT_TRUE(probeRomFile(entry, context.notices)) << path;
        return entry;
    }
    // A BPS patch from the big-endian original to the modified image.
    std::string bps(const std::string& name)
    {
        std::string bytes, error;
        EXPECT_TRUE(makePatch(MakeFormat::Bps, original.data(), original.size(), modified.data(), modified.size(),
                              bytes, error));
        const std::string path = scratch.file(name);
        archtest::writeFile(path, Bytes(bytes.begin(), bytes.end()));
        return path;
    }
    std::string ips(const std::string& name)
    {
        std::string bytes, error;
        EXPECT_TRUE(makePatch(MakeFormat::Ips, original.data(), original.size(), modified.data(), modified.size(),
                              bytes, error));
        const std::string path = scratch.file(name);
        archtest::writeFile(path, Bytes(bytes.begin(), bytes.end()));
        return path;
    }
    std::string xdelta(const std::string& name, const std::string& options)
    {
        archtest::writeFile(scratch.file("be-original"), original);
        archtest::writeFile(scratch.file("be-modified"), modified);
        const std::string path = scratch.file(name);
        EXPECT_EQ(archtest::run("xdelta3 -e -f " + options + " -s '" + scratch.file("be-original") + "' '" +
                                scratch.file("be-modified") + "' '" + path + "'"),
                  0);
        return path;
    }
    // An N64 APS patch for the big-endian original, written from the format.
    std::string aps(const std::string& name)
    {
        Bytes p = {'A', 'P', 'S', '1', '0', 1, 0};
        std::string d = "generated";
        d.resize(50, ' ');
        p.insert(p.end(), d.begin(), d.end());
        p.push_back(1); // big-endian original
        p.insert(p.end(), original.begin() + 0x3C, original.begin() + 0x3F);
        p.insert(p.end(), original.begin() + 0x10, original.begin() + 0x18);
        p.insert(p.end(), 5, 0);
        const auto size = std::uint32_t(modified.size());
        for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(size >> (8 * i)));
        for (std::size_t at = 0; at < modified.size();) {
            if (modified[at] == original[at]) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < modified.size() && end - at < 255 && modified[end] != original[end]) ++end;
            for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(at >> (8 * i)));
            p.push_back(std::uint8_t(end - at));
            p.insert(p.end(), modified.begin() + long(at), modified.begin() + long(end));
            at = end;
        }
        const std::string path = scratch.file(name);
        archtest::writeFile(path, p);
        return path;
    }
    ApplyOutcome apply(const std::string& patchPath, const RomEntry& image, const ApplyRequest& request,
                       const catalog::CatalogSet* catalogs = nullptr)
    {
        LoadedPatch patch;
        std::string error;
        EXPECT_TRUE(loadPatchFile(patchPath, patch, error)) << error;
        ZipArchivedRomIo archives(context.engine);
        context.engine.archives = &archives;
        ApplyOutcome outcome = applyPatchToImage(patch, image, request, context.engine, catalogs);
        context.engine.archives = nullptr;
        return outcome;
    }
    Scratch scratch;
    archtest::Context context;
    Bytes original, modified;
};

TEST_F(PatchApply, EveryFormatOnEveryByteOrderOfTheSource)
{
    const bool xdelta3 = archtest::haveTool("xdelta3");
    std::vector<std::pair<std::string, std::string>> patches = {{"BPS", bps("hack.bps")}, {"APS", aps("hack.aps")},
                                                                {"IPS", ips("hack.ips")}};
    if (xdelta3) {
        patches.emplace_back("VCDIFF", xdelta("hack.xdelta", ""));
        patches.emplace_back("VCDIFF -S none", xdelta("plain.xdelta", "-S none"));
    }
    for (int o = 0; o < 4; ++o) {
        const std::string imagePath = scratch.file("game" + std::to_string(o) + ".rom");
        archtest::writeFile(imagePath, inOrder(original, BigEndian, Codes[o]));
        const RomEntry image = listed(imagePath);
        ASSERT_EQ(image.byteOrder, Codes[o]);
        for (const auto& [what, patchPath] : patches) {
            ApplyRequest request;
            request.output = scratch.file("out-" + std::to_string(o) + "-" + what);
            const ApplyOutcome outcome = apply(patchPath, image, request);
            ASSERT_TRUE(outcome.ok) << what << " on order " << o << ": " << outcome.error;
            EXPECT_EQ(outcome.appliedOrder, BigEndian) << what;
            EXPECT_EQ(outcome.outputOrder, Codes[o]) << what;
            // The result is in the source's own order.
            EXPECT_EQ(archtest::readFile(request.output), inOrder(modified, BigEndian, Codes[o])) << what << " " << o;
            const bool noted = !outcome.notes.empty() &&
                               outcome.notes[0].find("the patch was applied to its big-endian form") != std::string::npos;
            EXPECT_EQ(noted, o != 0) << what << " " << o;
            if (o == 1) {
                EXPECT_EQ(outcome.notes[0], "this image is byteswapped; the patch was applied to its big-endian form");
            }
        }
    }
    if (!xdelta3) GTEST_SKIP() << "xdelta3 is not installed: VCDIFF was not tried";
}

TEST_F(PatchApply, IpsFollowsTheOrderTheUserNames)
{
    // An IPS made against the byteswapped form applies to a big-endian file
    // only when the user says so.
    const Bytes swappedOriginal = inOrder(original, BigEndian, Byteswapped);
    const Bytes swappedModified = inOrder(modified, BigEndian, Byteswapped);
    std::string bytes, error;
    ASSERT_TRUE(makePatch(MakeFormat::Ips, swappedOriginal.data(), swappedOriginal.size(), swappedModified.data(),
                          swappedModified.size(), bytes, error));
    archtest::writeFile(scratch.file("v64.ips"), Bytes(bytes.begin(), bytes.end()));
    archtest::writeFile(scratch.file("game.z64"), original);
    const RomEntry image = listed(scratch.file("game.z64"));
    ApplyRequest request;
    request.patchOrder = Byteswapped;
    request.output = scratch.file("named.z64");
    ApplyOutcome outcome = apply(scratch.file("v64.ips"), image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(archtest::readFile(request.output), modified);
    // Without it the big-endian form is patched, which here makes another image.
    request.patchOrder.reset();
    request.output = scratch.file("default.z64");
    outcome = apply(scratch.file("v64.ips"), image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_NE(archtest::readFile(request.output), modified);
}

TEST_F(PatchApply, OutputNameOrderAndChecksums)
{
    romgen::RomSpec spec = romgen::specForChip(6102);
    spec.size = 2 * MiB;
    spec.order = romgen::Order::Byteswapped;
    const std::string imagePath = scratch.file("Game (USA).v64");
    ASSERT_TRUE(romgen::writeRom(imagePath, spec));
    spec.order = romgen::Order::BigEndian;
    original = romgen::makeRom(spec);
    modified = modifiedOf(original); // changes inside the checksummed area
    const std::string patchPath = bps("Game (USA) [T+Eng].bps");
    const RomEntry image = listed(imagePath);

    // Default: the patch's name with the image's extension, beside the image.
    ApplyRequest request;
    ApplyOutcome outcome = apply(patchPath, image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.outputPath, scratch.file("Game (USA) [T+Eng].v64"));
    EXPECT_EQ(archtest::readFile(outcome.outputPath), inOrder(modified, BigEndian, Byteswapped));
    // It is not replaced, unless forced.
    outcome = apply(patchPath, image, request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find("exists already"), std::string::npos) << outcome.error;
    request.force = true;
    EXPECT_TRUE(apply(patchPath, image, request).ok);

    // Another order, its extension by the rename rule, and the checksums fixed.
    request = {};
    request.outputOrder = BigEndian;
    request.renameExtension = true;
    request.fixChecksums = true;
    outcome = apply(patchPath, image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.outputPath, scratch.file("Game (USA) [T+Eng].z64"));
    ASSERT_EQ(outcome.fix, FixResult::Fixed);
    const Bytes written = archtest::readFile(outcome.outputPath);
    const BootCheck boot = checkBoot(written.data(), written.size());
    EXPECT_TRUE(boot.crc1Right() && boot.crc2Right());
    EXPECT_EQ(Bytes(written.begin() + 0x20, written.begin() + 0x2D), Bytes(modified.begin() + 0x20, modified.begin() + 0x2D));

    // A patch named like the image: "(patched)" keeps the image whole.
    const std::string same = bps("Game (USA).bps");
    request = {};
    outcome = apply(same, image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.outputPath, scratch.file("Game (USA) (patched).v64"));
    EXPECT_EQ(archtest::readFile(imagePath), inOrder(original, BigEndian, Byteswapped));
    // Naming the image itself as the output is refused.
    request.output = imagePath;
    request.force = true;
    outcome = apply(same, image, request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(archtest::readFile(imagePath), inOrder(original, BigEndian, Byteswapped));
}

TEST_F(PatchApply, WrongRevisionIsNamedFromTheCatalog)
{
    // Rev 1 is seed 2; the user has seed 1. The patch is for Rev 1.
    romgen::RomSpec first, rev1;
    first.size = rev1.size = 2 * MiB;
    rev1.seed = 2;
    const Bytes rev1Image = romgen::makeRom(rev1);
    catalog::Catalog dat;
    catalog::CatalogError datError;
    const std::string text = catalogtest::logiqxDat(
        "Generated", catalogtest::logiqxGame(catalogtest::bigEndianSums(first), "Example Game (USA)") +
                         catalogtest::logiqxGame(catalogtest::bigEndianSums(rev1), "Example Game (USA) (Rev 1)"));
    ASSERT_TRUE(catalog::parseCatalog(text, "gen.dat", dat, datError)) << datError.text();
    catalog::CatalogSet catalogs;
    catalogs.add(std::move(dat));

    original = rev1Image;
    modified = modifiedOf(rev1Image);
    const std::string patchPath = bps("hack.bps");
    first.order = romgen::Order::Byteswapped;
    ASSERT_TRUE(romgen::writeRom(scratch.file("mine.v64"), first));
    ApplyRequest request;
    ApplyOutcome outcome = apply(patchPath, listed(scratch.file("mine.v64")), request, &catalogs);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "This patch is for Example Game (USA) (Rev 1); this image is Example Game (USA)");
    EXPECT_FALSE(fs::exists(scratch.file("hack.v64")));

    // The right revision, in any order: applied, and the result named when a catalog lists it.
    rev1.order = romgen::Order::LittleEndian;
    ASSERT_TRUE(romgen::writeRom(scratch.file("rev1.n64"), rev1));
    outcome = apply(patchPath, listed(scratch.file("rev1.n64")), request, &catalogs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(entryName(outcome.expected), "Example Game (USA) (Rev 1)");
    EXPECT_FALSE(outcome.result.known());
    catalog::Catalog hacks;
    // A ClrMamePro DAT that knows the result by its CRC-32 and size.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", unsigned(::crc32(0, modified.data(), uInt(modified.size()))));
    std::ofstream(scratch.file("hacks.dat"))
        << "clrmamepro (\n\tname \"Hacks\"\n)\n\ngame (\n\tname \"Example Game (USA) (Hack)\"\n\trom ( name \"x.z64\" size "
        << modified.size() << " crc " << crc << " )\n)\n";
    ASSERT_TRUE(catalog::loadCatalogFile(scratch.file("hacks.dat"), hacks, datError)) << datError.text();
    catalogs.add(std::move(hacks));
    request.force = true;
    outcome = apply(patchPath, listed(scratch.file("rev1.n64")), request, &catalogs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(entryName(outcome.result), "Example Game (USA) (Hack)");
}

TEST_F(PatchApply, BpsForAnotherFormIsFoundAfterAFirstTryInPlace)
{
    // A BPS made against the byteswapped form, on a big-endian file: the
    // first try (in place, its source CRC-32 checked beside the write) is the
    // wrong form, so the image is given back and the right form found.
    const Bytes swappedOriginal = inOrder(original, BigEndian, Byteswapped);
    const Bytes swappedModified = inOrder(modified, BigEndian, Byteswapped);
    std::string bytes, error;
    ASSERT_TRUE(makePatch(MakeFormat::Bps, swappedOriginal.data(), swappedOriginal.size(), swappedModified.data(),
                          swappedModified.size(), bytes, error));
    archtest::writeFile(scratch.file("v64.bps"), Bytes(bytes.begin(), bytes.end()));
    archtest::writeFile(scratch.file("game.z64"), original);
    const RomEntry image = listed(scratch.file("game.z64"));
    struct Case {
        const char* what;
        std::optional<std::uint32_t> outputOrder;
    };
    for (const Case& c : {Case{"kept order (checked beside the write)", std::nullopt},
                          Case{"another order (checked first)", LittleEndian}}) {
        ApplyRequest request;
        request.outputOrder = c.outputOrder;
        request.output = scratch.file(std::string("out-") + (c.outputOrder ? "n64" : "z64"));
        const ApplyOutcome outcome = apply(scratch.file("v64.bps"), image, request);
        ASSERT_TRUE(outcome.ok) << c.what << ": " << outcome.error;
        EXPECT_EQ(outcome.appliedOrder, Byteswapped) << c.what;
        EXPECT_EQ(archtest::readFile(request.output), inOrder(modified, BigEndian, c.outputOrder.value_or(BigEndian)))
            << c.what;
    }
    // A wrong image in the kept order: refused after the write, nothing linked, nothing left.
    Bytes other = original;
    other[0x5000] ^= 1;
    archtest::writeFile(scratch.file("other.z64"), other);
    ApplyRequest request;
    request.output = scratch.file("never.z64");
    const ApplyOutcome outcome = apply(scratch.file("v64.bps"), listed(scratch.file("other.z64")), request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find("This patch is for"), std::string::npos) << outcome.error;
    EXPECT_FALSE(fs::exists(request.output));
    for (const std::string& name : scratch.names()) EXPECT_EQ(name.find("kestrin-tmp"), std::string::npos) << name;
}

TEST_F(PatchApply, ApsForAnotherCartIsRefusedUnlessForced)
{
    const std::string patchPath = aps("hack.aps");
    Bytes other = original;
    other[0x3E] ^= 1; // another region
    archtest::writeFile(scratch.file("other.z64"), other);
    const RomEntry image = listed(scratch.file("other.z64"));
    ApplyRequest request;
    ApplyOutcome outcome = apply(patchPath, image, request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find("This patch is for the image with cart ID"), std::string::npos) << outcome.error;
    EXPECT_FALSE(fs::exists(scratch.file("hack.z64")));
    request.force = true;
    outcome = apply(patchPath, image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_FALSE(outcome.notes.empty());
    EXPECT_NE(outcome.notes[0].find("applied anyway"), std::string::npos);
}

TEST_F(PatchApply, ImagesInsideArchivesAreReadAndTheResultLiesBesideThem)
{
    const std::string patchPath = bps("hack.bps");
    archtest::writeFile(scratch.file("inner.v64"), inOrder(original, BigEndian, Byteswapped));
    struct Case {
        const char* archive;
        std::string command;
    };
    std::vector<Case> cases = {{"pack.zip", "cd '" + scratch.path().string() + "' && zip -q pack.zip inner.v64"}};
    if (archtest::haveTool("7z"))
        cases.push_back({"pack.7z", "cd '" + scratch.path().string() + "' && 7z a -bd pack.7z inner.v64 >/dev/null"});
    for (const Case& c : cases) {
        ASSERT_EQ(archtest::run(c.command), 0) << c.command;
        const auto rows = archtest::listArchive(scratch.file(c.archive));
        ASSERT_EQ(rows.size(), 1u) << c.archive;
        ApplyRequest request;
        request.force = true;
        const ApplyOutcome outcome = apply(patchPath, rows[0], request);
        ASSERT_TRUE(outcome.ok) << c.archive << ": " << outcome.error;
        EXPECT_EQ(outcome.outputPath, scratch.file("hack.v64"));
        EXPECT_EQ(archtest::readFile(outcome.outputPath), inOrder(modified, BigEndian, Byteswapped)) << c.archive;
    }
}

TEST_F(PatchApply, DamagedPatchWritesNothing)
{
    std::string bytes, error;
    ASSERT_TRUE(makePatch(MakeFormat::Bps, original.data(), original.size(), modified.data(), modified.size(), bytes,
                          error));
    bytes[bytes.size() / 2] ^= 0x40;
    archtest::writeFile(scratch.file("bad.bps"), Bytes(bytes.begin(), bytes.end()));
    LoadedPatch patch;
    EXPECT_FALSE(loadPatchFile(scratch.file("bad.bps"), patch, error));
    EXPECT_NE(error.find("own CRC-32"), std::string::npos) << error;
    // A patch file larger than any patch is refused before it is read.
    archtest::run("truncate -s " + std::to_string(MaxPatchFileSize + 1) + " '" + scratch.file("huge.ips") + "'");
    EXPECT_FALSE(loadPatchFile(scratch.file("huge.ips"), patch, error));
    EXPECT_NE(error.find("larger than any patch"), std::string::npos) << error;
    const auto names = scratch.names();
    for (const std::string& name : names) EXPECT_EQ(name.find("kestrin-tmp"), std::string::npos) << name;
}

} // namespace
