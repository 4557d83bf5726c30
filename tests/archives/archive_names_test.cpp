// Names formed by zip and unzip.
#include <gtest/gtest.h>

#include "kestrin/archives/archive_files.h"

namespace {

using namespace kestrin::archive_files;

// Each case traces archivePathFor: only the last extension of the file-name part is swapped for
// ".zip", so "Mario.Kart.v64" keeps "Mario.Kart" and a name without a dot simply gains ".zip". A
// dot in a folder name, as in "/ro.ms", is not taken for an extension.
TEST(ArchiveNames, ArchivePathReplacesOnlyTheLastExtensionOfTheFileName)
{
    const struct {
        const char* rom;
        const char* archive;
    } cases[] = {
        {"/roms/Game.v64", "/roms/Game.zip"},
        {"/roms/Mario.Kart.v64", "/roms/Mario.Kart.zip"},
        {"/roms/Game", "/roms/Game.zip"},
        {"/ro.ms/Game", "/ro.ms/Game.zip"}, // a dot in a folder is no extension
        {"Game.z64", "Game.zip"},
        {"/roms/sub/Game.n64", "/roms/sub/Game.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(archivePathFor(c.rom), c.archive) << c.rom;
}

// Each entry name is cut after its last separator, slash or backslash, whichever comes later, so
// "a/b\\c.z64" gives "c.z64" and "Sub/" gives an empty name. The cut name is then judged by
// isUnsafeFileName: empty, "." and ".." are refused, while "..." passes.
TEST(ArchiveNames, EntryFileNameTakesEitherSeparator)
{
    const struct {
        const char* entry;
        const char* file;
        bool unsafe;
    } cases[] = {
        {"Game.v64", "Game.v64", false},
        {"N64/Game.v64", "Game.v64", false},
        {"N64\\Sub\\Game.v64", "Game.v64", false},
        {"a/b\\c.z64", "c.z64", false},
        {"Sub/", "", true},
        {"Sub\\..", "..", true},
        {"..", "..", true},
        {"x/.", ".", true},
        {"...", "...", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entryFileNameOf(c.entry), c.file) << c.entry;
        EXPECT_EQ(isUnsafeFileName(entryFileNameOf(c.entry)), c.unsafe) << c.entry;
    }
}

} // namespace

namespace {

TEST(ArchiveNames, ImageSizesAreWholeMebibytesUpToTheLargestImage)
{
    const struct {
        std::uint64_t size;
        bool image;
    } cases[] = {
        {0, false},
        {512u << 10, false},
        {1u << 20, true},
        {(1u << 20) + (1u << 19), false},
        {64u << 20, true},
        {256u << 20, true},  // the largest image: the whole cartridge window
        {257u << 20, false},
        {0xFFF00000ull, false},
        {0x100000000ull, false},
        {0x200000000ull, false},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrin::archive_files::isImageSize(c.size), c.image) << c.size;
}

} // namespace
