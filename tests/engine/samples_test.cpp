// The sample folder that first-time users and the cart emulator start from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "kestrin/engine/integrity.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "test_support.h"

namespace {

using namespace kestrin;

TEST(SampleFolder, MixedOrdersRegionsAnArchiveAndABackup)
{
    testsupport::ScratchDir dir;
    // The script takes the source folder, the build folder and the scratch folder as quoted
    // arguments, and its stderr is merged into stdout so any failure text lands in the test log. A
    // nonzero exit stops the test before anything is probed.
    const std::string command = std::string("bash '") + N64_SOURCE_DIR + "/tools/make-samples.sh' '" + N64_BUILD_DIR +
                                "' '" + dir.path().string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    RecordingNotices notices;
    // These sets collect the distinct byte orders, country codes and header names over every file
    // the probe accepts, so duplicates across files count once.
    std::set<std::uint32_t> orders;
    std::set<std::uint8_t> regions;
    std::set<std::string> names;
    // The generator's boot options reach the files: right, wrong and no chip.
    const std::map<std::string, std::pair<BootChip, bool>> boot = {
        {"Sample Racer.v64", {BootChip::Cic6102, true}},
        {"Stellar Drift.rom", {BootChip::Cic6106, false}},
        {"Orbit Golf.z64", {BootChip::Unknown, false}},
    };
    Settings settings;
    RomProgress progress;
    EngineContext context{settings, notices, progress, nullptr};
    for (const auto& name : dir.names()) {
        RomEntry e;
        e.path = dir.file(name);
        // Files the probe rejects are skipped here; the archive and the backup are counted by file
        // name in the second loop instead.
        if (!probeRomFile(e, notices)) continue;
        EXPECT_EQ(e.fileSize, 8u << 20) << name;
        orders.insert(e.byteOrder);
        regions.insert(e.header.countryCode);
        names.insert(e.header.name);
        if (name == "Sample Racer.v64") {
            EXPECT_EQ(e.byteOrder, Byteswapped);
        }
        // Only the three files in the boot table get an integrity check; the pair says which chip
        // is expected and whether both header CRCs should match.
        if (auto it = boot.find(name); it != boot.end()) {
            const RomIntegrity r = checkRomIntegrity(e, context);
            EXPECT_EQ(r.boot.chip, it->second.first) << name;
            EXPECT_EQ(r.boot.crc1Right() && r.boot.crc2Right(), it->second.second) << name;
        }
    }
    // Exactly four byte orders are required, while regions and names only need at least four, so
    // extra files may repeat them.
    EXPECT_EQ(orders.size(), 4u);
    EXPECT_GE(regions.size(), 4u);
    EXPECT_GE(names.size(), 4u);
    EXPECT_EQ(dir.names().count("Sample Racer.v64"), 1u);
    // Neither probing nor the integrity checks may have recorded a notice for any sample.
    EXPECT_TRUE(notices.notices.empty());

    std::size_t archives = 0, backups = 0;
    for (const auto& name : dir.names()) {
        if (name.ends_with(".zip")) {
            ++archives;
            const auto bytes = testsupport::readFile(dir.file(name));
            ASSERT_GE(bytes.size(), 4u);
            // The first four bytes must be the ZIP local file header signature; the string is
            // built with an explicit length of four.
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string("PK\x03\x04", 4));
        }
        // The bool adds as 0 or 1.
        backups += name.ends_with(".bak");
    }
    EXPECT_EQ(archives, 1u);
    EXPECT_EQ(backups, 1u);
}

} // namespace
