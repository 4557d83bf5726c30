// The in-place convert against the file system of either system: any Unicode
// name, a path past MAX_PATH, a folder with a dot in its name, backups
// numbered and extensions renamed as everywhere; and (Windows) an image
// another program holds open, refused with that reason and left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "test_support.h"
#include "tests/support/seam_files.h"
#include "tools/romgen/romgen.h"

#ifdef _WIN32
#include "tests/support/held_open.h"
#endif

namespace {

using namespace kestrin;
using testsupport::fromUtf8;
using testsupport::generatedImage;
using testsupport::namesIn;
using testsupport::readBack;
using testsupport::utf8;
using testsupport::writeNew;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;


class ConvertFiles : public ::testing::Test {
protected:
    // Listed as the scan lists it.
    RomEntry probed(const std::string& path)
    {
        RomEntry e;
        e.path = path;
        EXPECT_TRUE(probeRomFile(e, notices)) << path;
        return e;
    }
    RomEntry listed(const std::string& path, const Bytes& data)
    {
        EXPECT_TRUE(writeNew(path, data)) << path;
        return probed(path);
    }
    testsupport::ScratchDir scratch;
    Settings settings;
    RecordingNotices notices;
    testsupport::RecordingProgress progress;
    EngineContext context{settings, notices, progress, nullptr};
};

// Converted there and back and there again: each change's backup beside the
// image, the taken backup name kept and the next one numbered, the extension
// following the order; the name's own script and length change nothing.
TEST_F(ConvertFiles, BackupsAndRenamesHoldUnderAnyName)
{
    const std::string longFolder(200, 'f');
    const struct {
        const char* what;
        std::string folder, stem;
    } cases[] = {
        {"plain names", "plain", "Game"},
        {"names in several scripts", "R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0 \xf0\x9f\x8e\xae",
         "Spiel \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
        {"a path past MAX_PATH", longFolder, std::string(70, 's')},
        {"a dot in the folder's name", "Sammlung v1.0", "Game"},
    };
    settings.CreateBackups = true;
    settings.RenameExts = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = scratch.path() / fromUtf8(c.folder);
        ASSERT_TRUE(fs::create_directory(folder));
        auto at = [&](const std::string& name) { return utf8(folder / fromUtf8(c.stem + name)); };
        if (c.folder == longFolder) {
            ASSERT_GT(at(".v64.bak.~1~").size(), 260u);
        }
        notices.notices.clear();

        RomEntry e = listed(at(".v64"), generatedImage(romgen::Order::Byteswapped));
        ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
        e = probed(at(".z64")); // listed again, as the list rescans
        EXPECT_EQ(e.byteOrder, BigEndian);
        ASSERT_TRUE(reorderRom(e, ToByteswapped, context));
        e = probed(at(".v64"));
        ASSERT_TRUE(reorderRom(e, ToBigEndian, context));

        EXPECT_EQ(namesIn(folder), (Names{c.stem + ".z64", c.stem + ".v64.bak", c.stem + ".z64.bak",
                                          c.stem + ".v64.bak.~1~"}));
        EXPECT_EQ(readBack(at(".z64")), generatedImage(romgen::Order::BigEndian));
        EXPECT_EQ(readBack(at(".v64.bak")), generatedImage(romgen::Order::Byteswapped));
        EXPECT_EQ(readBack(at(".z64.bak")), generatedImage(romgen::Order::BigEndian));
        EXPECT_EQ(readBack(at(".v64.bak.~1~")), generatedImage(romgen::Order::Byteswapped));
        EXPECT_EQ(notices.texts(), std::vector<std::string>{c.stem + ".v64.bak is already there and is kept; the "
                                                             "backup of this change is " + c.stem + ".v64.bak.~1~."});
    }
}

// An image without an extension in a folder with a dot: the new extension
// goes on the file's name, never into the folder's.
TEST_F(ConvertFiles, AnImageWithoutExtensionTakesOneOnItsOwnName)
{
    const fs::path folder = scratch.path() / "Sammlung v1.0";
    ASSERT_TRUE(fs::create_directory(folder));
    settings.CreateBackups = false;
    settings.RenameExts = true;
    RomEntry e = listed(utf8(folder / "Game"), generatedImage(romgen::Order::BigEndian));
    ASSERT_TRUE(reorderRom(e, ToByteswapped, context));
    EXPECT_EQ(namesIn(folder), Names{"Game.v64"});
    EXPECT_EQ(namesIn(scratch.path()), Names{"Sammlung v1.0"});
    EXPECT_EQ(readBack(utf8(folder / "Game.v64")), generatedImage(romgen::Order::Byteswapped));
}

#ifdef _WIN32
// Another program has the image open: one that shares nothing stops even the
// read, one that shares reading (as an emulator running it) stops the write.
// Either way the user learns why, and nothing changes: no backup, no rename.
TEST_F(ConvertFiles, AnImageAnotherProgramHoldsOpenIsRefusedWithThatReason)
{
    const struct {
        const char* what;
        DWORD share;
        std::string message;
    } cases[] = {
        {"shares nothing", 0, "Error Reading ROM: Create File\nAnother program has Game.v64 open; it is not converted."},
        {"shares reading", FILE_SHARE_READ,
         "Error Saving ROM: Create File\nAnother program has Game.v64 open; it is not converted."},
    };
    for (const bool backups : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (backups ? ", backups on" : ""));
            const fs::path folder = scratch.path() / (std::string(c.what) + (backups ? " b" : ""));
            ASSERT_TRUE(fs::create_directory(folder));
            settings.CreateBackups = backups;
            settings.RenameExts = true;
            notices.notices.clear();
            const Bytes old = generatedImage(romgen::Order::Byteswapped);
            RomEntry e = listed(utf8(folder / "Game.v64"), old);
            testsupport::HeldOpen held(e.path, c.share);
            ASSERT_TRUE(held.held());
            EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
            held.release();
            EXPECT_EQ(notices.texts(), std::vector<std::string>{c.message});
            EXPECT_EQ(namesIn(folder), Names{"Game.v64"});
            EXPECT_EQ(readBack(e.path), old);
            // Once the other program lets go, the same convert goes through.
            notices.notices.clear();
            EXPECT_TRUE(reorderRom(e, ToBigEndian, context));
            EXPECT_EQ(readBack(utf8(folder / "Game.z64")), generatedImage(romgen::Order::BigEndian));
        }
}
#endif

} // namespace
