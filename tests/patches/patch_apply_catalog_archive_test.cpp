// The apply job with catalogs naming what a patch wants and what it made,
// and on images inside archives (the result beside the archive).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <zlib.h>

#include "common/catalog/catalog.h"
#include "kestrin/archives/archives.h"
#include "tests/archives/fixtures.h"
#include "tests/patches/patch_apply_fixture.h"
#include "tests/support/catalog_fixtures.h"

namespace {

using namespace patchtest;
namespace fs = std::filesystem;

TEST_F(PatchApply, WrongRevisionIsNamedFromTheCatalog)
{
    // Rev 1 is seed 2; the user has seed 1. The patch is for Rev 1.
    romgen::RomSpec first, rev1;
    // Both images have the same size, so only their content can tell the catalog entries apart.
    first.size = rev1.size = 2 * MiB;
    rev1.seed = 2;
    const Bytes rev1Image = romgen::makeRom(rev1);
    catalog::Catalog dat;
    catalog::CatalogError datError;
    // Both entries hold big-endian sums, so a user image in another byte order must be normalised
    // before it can be matched.
    const std::string text = catalogtest::logiqxDat(
        "Generated", catalogtest::logiqxGame(catalogtest::bigEndianSums(first), "Example Game (USA)") +
                         catalogtest::logiqxGame(catalogtest::bigEndianSums(rev1), "Example Game (USA) (Rev 1)"));
    ASSERT_TRUE(catalog::parseCatalog(text, "gen.dat", dat, datError)) << datError.text();
    catalog::CatalogSet catalogs;
    catalogs.add(std::move(dat));

    // These are set before bps() so that the patch it writes is made against the Rev 1 image.
    original = rev1Image;
    modified = modifiedOf(rev1Image);
    const std::string patchPath = bps("hack.bps");
    // The order is changed after the sums were taken, so the file on disk is byteswapped while the
    // catalog keeps big-endian sums.
    first.order = romgen::Order::Byteswapped;
    ASSERT_TRUE(romgen::writeRom(scratch.file("mine.v64"), first));
    ApplyRequest request;
    ApplyOutcome outcome = apply(patchPath, listed(scratch.file("mine.v64")), request, &catalogs);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "This patch is for Example Game (USA) (Rev 1); this image is Example Game (USA)");
    // A refused apply leaves no output file behind.
    EXPECT_FALSE(fs::exists(scratch.file("hack.v64")));

    // The right revision, in any order: applied, and the result named when a catalog lists it.
    rev1.order = romgen::Order::LittleEndian;
    ASSERT_TRUE(romgen::writeRom(scratch.file("rev1.n64"), rev1));
    outcome = apply(patchPath, listed(scratch.file("rev1.n64")), request, &catalogs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(entryName(outcome.expected), "Example Game (USA) (Rev 1)");
    // No catalog lists the patched bytes yet, so the result stays unnamed.
    EXPECT_FALSE(outcome.result.known());
    catalog::Catalog hacks;
    // A ClrMamePro DAT that knows the result by its CRC-32 and size.
    char crc[9];
    // zlib's crc32 starting from 0 gives the standard CRC-32, printed as eight lowercase hex
    // digits as the DAT's rom line uses it.
    std::snprintf(crc, sizeof crc, "%08x", unsigned(::crc32(0, modified.data(), uInt(modified.size()))));
    std::ofstream(scratch.file("hacks.dat"))
        << "clrmamepro (\n\tname \"Hacks\"\n)\n\ngame (\n\tname \"Example Game (USA) (Hack)\"\n\trom ( name \"x.z64\" size "
        << modified.size() << " crc " << crc << " )\n)\n";
    ASSERT_TRUE(catalog::loadCatalogFile(scratch.file("hacks.dat"), hacks, datError)) << datError.text();
    catalogs.add(std::move(hacks));
    request.force = true;
    outcome = apply(patchPath, listed(scratch.file("rev1.n64")), request, &catalogs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    // The added DAT matches the result by CRC-32 and size, so the result is now named.
    EXPECT_EQ(entryName(outcome.result), "Example Game (USA) (Hack)");
}

TEST_F(PatchApply, ImagesInsideArchivesAreReadAndTheResultLiesBesideThem)
{
    const std::string patchPath = bps("hack.bps");
    // The archived image is stored byteswapped under a .v64 name.
    writeFile(scratch.file("inner.v64"), inOrder(original, BigEndian, Byteswapped));
    struct Case {
        const char* archive;
        std::string command;
    };
    // A zip is always tested; 7z only where the tool is installed. Running inside scratch stores
    // the bare name inner.v64.
    std::vector<Case> cases = {{"pack.zip", "cd '" + scratch.path().string() + "' && zip -q pack.zip inner.v64"}};
    if (archtest::haveTool("7z"))
        cases.push_back({"pack.7z", "cd '" + scratch.path().string() + "' && 7z a -bd pack.7z inner.v64 >/dev/null"});
    for (const Case& c : cases) {
        ASSERT_EQ(archtest::run(c.command), 0) << c.command;
        const auto rows = archtest::listArchive(scratch.file(c.archive));
        // The archive must list exactly the one image, and that row is what apply reads.
        ASSERT_EQ(rows.size(), 1u) << c.archive;
        ApplyRequest request;
        request.force = true;
        // The reader is attached to the fixture's context for this one apply and detached right
        // after. Otherwise context would keep pointing at a local object that is destroyed at the
        // end of each loop pass.
        ZipArchivedRomIo archives(context);
        context.archives = &archives;
        const ApplyOutcome outcome = apply(patchPath, rows[0], request);
        context.archives = nullptr;
        ASSERT_TRUE(outcome.ok) << c.archive << ": " << outcome.error;
        // The output sits beside the archive, not inside it. Its name takes the patch's stem and
        // the inner image's extension, and its bytes keep the inner image's byteswapped order.
        EXPECT_EQ(outcome.outputPath, scratch.file("hack.v64"));
        EXPECT_EQ(readFile(outcome.outputPath), inOrder(modified, BigEndian, Byteswapped)) << c.archive;
    }
}

} // namespace
