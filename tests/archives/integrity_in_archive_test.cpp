// The integrity of images inside a ZIP comes through the archive module's
// loading path and gives the same answers as the same image as a plain file.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/integrity.h"

namespace {

using namespace archtest;
using kestrin::RomIntegrity;

// Chip 0 keeps the plain spec; any other number lets specForChip shape the image for that chip.
Bytes chipImage(int chip, romgen::Order order, std::uint32_t seed)
{
    romgen::RomSpec romSpec;
    romSpec.size = 2 * MiB;
    romSpec.order = order;
    romSpec.seed = seed;
    return romgen::makeRom(chip ? romgen::specForChip(chip, romSpec) : romSpec);
}

RomIntegrity checkPlain(const Scratch& dir, const Bytes& data)
{
    Context ctx;
    kestrin::RomEntry e;
    // Each call overwrites the same plain.rom, so only one plain copy exists at a time.
    e.path = dir.file("plain.rom");
    writeFile(e.path, data);
    EXPECT_TRUE(kestrin::probeRomFile(e, ctx.notices));
    return kestrin::checkRomIntegrity(e, ctx.engine);
}

TEST(IntegrityInArchive, EntriesGiveTheAnswersOfTheirPlainFiles)
{
    Scratch dir;
    const std::vector<std::pair<std::string, Bytes>> images = {
        {"sub/Racer.v64", chipImage(6105, romgen::Order::Byteswapped, 3)},
        {"Garden.n64", chipImage(6106, romgen::Order::LittleEndian, 4)},
        {"Odd.z64", chipImage(0, romgen::Order::BigEndian, 5)},
    };
    std::vector<PyEntry> entries;
    for (const auto& [name, data] : images) entries.push_back({name, "", data});
    const std::string archive = dir.file("Roms.zip");
    ASSERT_TRUE(pythonZip(archive, entries));

    Context ctx;
    kestrin::ZipArchivedRomIo io(ctx.engine);
    ctx.engine.archives = &io;
    // Rows come in the order the entries were written, which matches the order of images by index.
    const auto rows = listArchive(archive);
    ASSERT_EQ(rows.size(), images.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        const RomIntegrity inside = kestrin::checkRomIntegrity(rows[i], ctx.engine);
        const RomIntegrity plain = checkPlain(dir, images[i].second);
        ASSERT_EQ(inside.result, RomIntegrity::Result::Done);
        EXPECT_EQ(inside.hashes, plain.hashes);
        EXPECT_EQ(inside.boot.chip, plain.boot.chip);
        EXPECT_EQ(inside.boot.expected, plain.boot.expected);
        // Only the first two images were made for a chip, so only those should have matching boot
        // CRCs.
        EXPECT_EQ(inside.boot.crc1Right() && inside.boot.crc2Right(), i < 2);
    }
    EXPECT_TRUE(ctx.notices.notices.empty());

    // A damaged entry is a failed read in the archive module's words, not a result.
    ZipFields wrongCrc;
    wrongCrc.crc = 0x12345678u;
    // The CRC is changed in both headers, so the archive agrees with itself and only the data
    // check can catch the mismatch. rows[1] is Garden.n64.
    ASSERT_TRUE(patchEntry(archive, "Garden.n64", wrongCrc));
    EXPECT_EQ(kestrin::checkRomIntegrity(rows[1], ctx.engine).result, RomIntegrity::Result::Failed);
    EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{"Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."});
}

} // namespace
