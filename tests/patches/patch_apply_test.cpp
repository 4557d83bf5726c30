// The apply job on generated images in every byte order: the order found,
// the output's name, order and checksums, and nothing written on a refusal.
// (With catalogs and inside archives: patch_apply_catalog_archive_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/files.h"
#include "kestrin/engine/integrity.h"
#include "tests/patches/patch_apply_fixture.h"

namespace {

using namespace patchtest;
namespace fs = std::filesystem;

TEST_F(PatchApply, EveryFormatOnEveryByteOrderOfTheSource)
{
    const bool xdelta3 = xdelta3Runs();
    std::vector<std::pair<std::string, std::string>> patches = {{"BPS", bps("hack.bps")}, {"APS", aps("hack.aps")},
                                                                {"IPS", ips("hack.ips")}};
    if (xdelta3) {
        patches.emplace_back("VCDIFF", xdelta("hack.xdelta", ""));
        patches.emplace_back("VCDIFF -S none", xdelta("plain.xdelta", "-S none"));
    }
    for (int o = 0; o < 4; ++o) {
        const std::string imagePath = scratch.file("game" + std::to_string(o) + ".rom");
        writeFile(imagePath, inOrder(original, BigEndian, Codes[o]));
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
            EXPECT_EQ(readFile(request.output), inOrder(modified, BigEndian, Codes[o])) << what << " " << o;
            const bool noted = !outcome.notes.empty() &&
                               outcome.notes[0].find("the patch was applied to its big-endian form") != std::string::npos;
            EXPECT_EQ(noted, o != 0) << what << " " << o;
            if (o == 1) {
                EXPECT_EQ(outcome.notes[0], "this image is byteswapped; the patch was applied to its big-endian form");
            }
        }
    }
    if (!xdelta3) GTEST_SKIP() << NoXdelta3;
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
    writeFile(scratch.file("v64.ips"), Bytes(bytes.begin(), bytes.end()));
    writeFile(scratch.file("game.z64"), original);
    const RomEntry image = listed(scratch.file("game.z64"));
    ApplyRequest request;
    request.patchOrder = Byteswapped;
    request.output = scratch.file("named.z64");
    ApplyOutcome outcome = apply(scratch.file("v64.ips"), image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(readFile(request.output), modified);
    // Without it the big-endian form is patched, which here makes another image.
    request.patchOrder.reset();
    request.output = scratch.file("default.z64");
    outcome = apply(scratch.file("v64.ips"), image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_NE(readFile(request.output), modified);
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
    EXPECT_EQ(readFile(outcome.outputPath), inOrder(modified, BigEndian, Byteswapped));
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
    const Bytes written = readFile(outcome.outputPath);
    const BootCheck boot = checkBoot(written.data(), written.size());
    EXPECT_TRUE(boot.crc1Right() && boot.crc2Right());
    EXPECT_EQ(Bytes(written.begin() + 0x20, written.begin() + 0x2D), Bytes(modified.begin() + 0x20, modified.begin() + 0x2D));

    // A patch named like the image: "(patched)" keeps the image whole.
    const std::string same = bps("Game (USA).bps");
    request = {};
    outcome = apply(same, image, request);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.outputPath, scratch.file("Game (USA) (patched).v64"));
    EXPECT_EQ(readFile(imagePath), inOrder(original, BigEndian, Byteswapped));
    // Naming the image itself as the output is refused.
    request.output = imagePath;
    request.force = true;
    outcome = apply(same, image, request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(readFile(imagePath), inOrder(original, BigEndian, Byteswapped));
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
    writeFile(scratch.file("v64.bps"), Bytes(bytes.begin(), bytes.end()));
    writeFile(scratch.file("game.z64"), original);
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
        EXPECT_EQ(readFile(request.output), inOrder(modified, BigEndian, c.outputOrder.value_or(BigEndian)))
            << c.what;
    }
    // A wrong image in the kept order: refused after the write, nothing linked, nothing left.
    Bytes other = original;
    other[0x5000] ^= 1;
    writeFile(scratch.file("other.z64"), other);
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
    writeFile(scratch.file("other.z64"), other);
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

TEST_F(PatchApply, DamagedPatchWritesNothing)
{
    std::string bytes, error;
    ASSERT_TRUE(makePatch(MakeFormat::Bps, original.data(), original.size(), modified.data(), modified.size(), bytes,
                          error));
    bytes[bytes.size() / 2] ^= 0x40;
    writeFile(scratch.file("bad.bps"), Bytes(bytes.begin(), bytes.end()));
    LoadedPatch patch;
    EXPECT_FALSE(loadPatchFile(scratch.file("bad.bps"), patch, error));
    EXPECT_NE(error.find("own CRC-32"), std::string::npos) << error;
    // A patch file larger than any patch is refused before it is read.
    writeFile(scratch.file("huge.ips"), {});
    {
        const platform::files::Fd huge =
            platform::files::openExisting(scratch.file("huge.ips"), platform::files::OpenFor::Writing);
        ASSERT_TRUE(huge && platform::files::setFileSize(huge.get(), MaxPatchFileSize + 1));
    }
    EXPECT_FALSE(loadPatchFile(scratch.file("huge.ips"), patch, error));
    EXPECT_NE(error.find("larger than any patch"), std::string::npos) << error;
    const auto names = scratch.names();
    for (const std::string& name : names) EXPECT_EQ(name.find("kestrin-tmp"), std::string::npos) << name;
}

} // namespace
