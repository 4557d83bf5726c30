// Byte orders, the header decode, the file probe and the names and icons shown
// for orders and regions.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "kestrin/engine/byte_size.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "test_support.h"
#include "tools/romgen/romgen.h"

namespace {

using namespace kestrin;
using testsupport::ScratchDir;
using testsupport::writeFile;
using Bytes = std::vector<std::uint8_t>;

romgen::Order genOrder(std::uint32_t code)
{
    switch (code) {
    case BigEndian: return romgen::Order::BigEndian;
    case Byteswapped: return romgen::Order::Byteswapped;
    case LittleEndian: return romgen::Order::LittleEndian;
    case Wordswapped: return romgen::Order::Wordswapped;
    default: return romgen::Order::Bad;
    }
}

constexpr std::uint32_t AllOrders[] = {BigEndian, Byteswapped, LittleEndian, Wordswapped};

// The code is the first four bytes read with the first byte lowest. For example, 80 37 12 41 gives
// 0x41123780. Only the four named codes count as known, and an all-zero word is refused like any
// other.
TEST(ByteOrder, CodeOfFirstFourBytes)
{
    struct Case {
        Bytes first4;
        std::uint32_t code;
        bool known;
    };
    const Case cases[] = {
        {{0x80, 0x37, 0x12, 0x40}, BigEndian, true},    {{0x37, 0x80, 0x40, 0x12}, Byteswapped, true},
        {{0x40, 0x12, 0x37, 0x80}, LittleEndian, true}, {{0x12, 0x40, 0x80, 0x37}, Wordswapped, true},
        {{0x80, 0x37, 0x12, 0x41}, 0x41123780u, false}, {{0, 0, 0, 0}, 0u, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteOrderCode(c.first4.data()), c.code);
        EXPECT_EQ(isKnownByteOrder(c.code), c.known);
    }
}

TEST(SwapWords, EachPermutationRearrangesEveryWordAndUndoesItself)
{
    struct Case {
        WordPermutation p;
        Bytes expected;
    };
    // Three words and one more: an odd word count exercises the last-word path.
    const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // PairSwap swaps the bytes in each two-byte pair, HalfSwap swaps the two-byte halves of each
    // four-byte word, and Reverse reverses each four-byte word. Each permutation is its own
    // inverse, so applying it a second time must restore the input.
    const Case cases[] = {
        {WordPermutation::PairSwap, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
        {WordPermutation::HalfSwap, {3, 4, 1, 2, 7, 8, 5, 6, 11, 12, 9, 10}},
        {WordPermutation::Reverse, {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9}},
    };
    for (const auto& c : cases) {
        Bytes b = input;
        swapWords(b.data(), b.size(), c.p);
        EXPECT_EQ(b, c.expected);
        swapWords(b.data(), b.size(), c.p);
        EXPECT_EQ(b, input);
    }
}

TEST(ConversionFor, TableIsSymmetricAndUnknownHasNone)
{
    using P = WordPermutation;
    const std::optional<P> N;
    // Rows are the source order and columns the target, both in AllOrders sequence. For example,
    // row BigEndian and column LittleEndian gives Reverse. The diagonal is empty because no swap
    // is needed, and the table is symmetric because each permutation undoes itself.
    const std::optional<P> table[4][4] = {
        {N, P::PairSwap, P::Reverse, P::HalfSwap},
        {P::PairSwap, N, P::HalfSwap, P::Reverse},
        {P::Reverse, P::HalfSwap, N, P::PairSwap},
        {P::HalfSwap, P::Reverse, P::PairSwap, N},
    };
    for (int f = 0; f < 4; ++f)
        for (int t = 0; t < 4; ++t) EXPECT_EQ(conversionFor(AllOrders[f], AllOrders[t]), table[f][t]) << f << t;
    // A code that is not one of the four orders yields no conversion, whether it is the source or
    // the target.
    for (auto o : AllOrders) {
        EXPECT_EQ(conversionFor(o, 0x41123780u), std::nullopt);
        EXPECT_EQ(conversionFor(0x41123780u, o), std::nullopt);
    }
}

// The strongest check of the table: converting a whole generated image from any
// order gives exactly the image generated in the other order.
TEST(ConversionFor, WholeImageMatchesTheOtherOrder)
{
    romgen::RomSpec shape;
    shape.size = 1u << 20;
    for (auto from : AllOrders)
        for (auto to : AllOrders) {
            // conversionFor gives nullopt for equal orders, so the dereference below would be
            // invalid without this skip.
            if (from == to) continue;
            shape.order = genOrder(from);
            Bytes image = romgen::makeRom(shape);
            swapWords(image.data(), image.size(), *conversionFor(from, to));
            shape.order = genOrder(to);
            EXPECT_TRUE(image == romgen::makeRom(shape)) << std::hex << from << " -> " << to;
        }
}

// The fields are compared in big-endian byte order whatever order the image was generated in. The
// name keeps its trailing spaces.
TEST(DecodeRomHeader, EveryOrderGivesTheSameFields)
{
    romgen::RomSpec shape;
    shape.name = "TEST NAME";
    shape.cartridgeId = "AB";
    shape.countryCode = 'P';
    shape.manufacturer = 0x0000004E;
    shape.clockRate = 0x0000000F;
    shape.programCounter = 0x80000400;
    shape.release = 0x00001449;
    shape.crc1 = 0xDEADBEEF;
    shape.crc2 = 0x01234567;
    for (auto order : AllOrders) {
        shape.order = genOrder(order);
        Bytes h = romgen::makeHeader(shape);
        RomEntry e;
        ASSERT_TRUE(decodeRomHeader(h.data(), e));
        EXPECT_EQ(e.byteOrder, order);
        // After a successful decode the buffer's first word reads big-endian for every order, so
        // decodeRomHeader rewrites the header bytes in place.
        EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), (Bytes{0x80, 0x37, 0x12, 0x40}));
        EXPECT_EQ(e.header.name, "TEST NAME           ");
        EXPECT_EQ(e.header.crc1, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
        EXPECT_EQ(e.header.crc2, (std::array<std::uint8_t, 4>{0x01, 0x23, 0x45, 0x67}));
        EXPECT_EQ(e.header.clockRate, (std::array<std::uint8_t, 4>{0, 0, 0, 0x0F}));
        EXPECT_EQ(e.header.programCounter, (std::array<std::uint8_t, 4>{0x80, 0, 0x04, 0}));
        EXPECT_EQ(e.header.release, (std::array<std::uint8_t, 4>{0, 0, 0x14, 0x49}));
        EXPECT_EQ(e.header.manufacturerId, (std::array<std::uint8_t, 4>{0, 0, 0, 0x4E}));
        EXPECT_EQ(e.header.cartridgeId, (std::array<std::uint8_t, 2>{'A', 'B'}));
        EXPECT_EQ(e.header.countryCode, 'P');
    }
}

// The name is read from 0x20 and ends at the first zero byte, or after 23 bytes if none of the 24
// is zero. Trailing spaces are kept, and a zero in the middle cuts the rest, as "SHORT" shows.
TEST(DecodeRomHeader, NameRules)
{
    struct Case {
        std::string raw; // bytes from 0x20, at most 24
        std::string name;
    };
    const Case cases[] = {
        {std::string("PADDED NAME         ") + std::string(4, '\0'), "PADDED NAME         "},
        {std::string("ABCDEFGHIJKLMNOPQRSTUVWX"), "ABCDEFGHIJKLMNOPQRSTUVW"}, // no zero: stops at 23
        {std::string("ABCDEFGHIJKLMNOPQRST12") + std::string(2, '\0'), "ABCDEFGHIJKLMNOPQRST12"},
        {std::string("SHORT\0NAME", 10) + std::string(14, ' '), "SHORT"},
        {std::string(24, '\0'), ""},
    };
    for (const auto& c : cases) {
        romgen::RomSpec shape;
        Bytes h = romgen::makeHeader(shape);
        // These 24 bytes overwrite the default header's name area before decoding.
        std::memcpy(h.data() + 0x20, c.raw.data(), c.raw.size());
        RomEntry e;
        ASSERT_TRUE(decodeRomHeader(h.data(), e));
        EXPECT_EQ(e.header.name, c.name);
    }
}

// byteOrder 7 and the name "keep" serve as sentinels. A refused header must leave both the entry
// and the bytes exactly as they were.
TEST(DecodeRomHeader, UnknownFirstWordLeavesEntryUntouched)
{
    romgen::RomSpec shape;
    shape.order = romgen::Order::Bad;
    Bytes h = romgen::makeHeader(shape);
    const Bytes before = h;
    RomEntry e;
    e.byteOrder = 7;
    e.header.name = "keep";
    const RomEntry copy = e;
    EXPECT_FALSE(decodeRomHeader(h.data(), e));
    EXPECT_EQ(e, copy);
    EXPECT_EQ(h, before);
}

// The capacity counts a terminator, so at most capacity minus one characters are kept. Capacity 8
// keeps "Big End", 4 keeps "Unk", and 1 keeps nothing. The icon ignores capacity, and unknown
// codes get -1.
TEST(Names, ByteOrderNamesIconsAndCapacity)
{
    struct Case {
        std::uint32_t order;
        std::size_t capacity;
        std::string name;
        int icon;
    };
    const Case cases[] = {
        {BigEndian, 64, "Big Endian (z64)", 9},  {Byteswapped, 64, "Byteswapped (v64)", 10},
        {LittleEndian, 64, "Little Endian", 11}, {Wordswapped, 64, "Wordswapped", 12},
        {0x41123780u, 64, "Unknown", -1},        {BigEndian, 8, "Big End", 9},
        {BigEndian, 1, "", 9},                   {0, 4, "Unk", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteOrderName(c.order, c.capacity), c.name);
        EXPECT_EQ(byteOrderIcon(c.order), c.icon);
    }
}

TEST(Names, RegionNamesAndIcons)
{
    struct Case {
        std::uint8_t code;
        std::string name;
        int icon;
    };
    // Icons 0 to 8 follow the named regions. 'X' and 'Y' are named "PAL" but share Europe's icon
    // 6, and lowercase 'e' is unknown, so the match is case-sensitive.
    const Case cases[] = {
        {0x30, "0", -1},      {0x37, "Beta", -1},  {'A', "NTSC", 0},     {'D', "Germany", 1},
        {'E', "USA", 2},      {'F', "France", 3},  {'I', "Italy", 4},    {'J', "Japan", 5},
        {'P', "Europe", 6},   {'S', "Spain", 7},   {'U', "Australia", 8}, {'X', "PAL", 6},
        {'Y', "PAL", 6},      {'e', "Unknown", -1}, {0x00, "Unknown", -1}, {0xFF, "Unknown", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regionName(c.code), c.name) << int(c.code);
        EXPECT_EQ(regionIcon(c.code), c.icon) << int(c.code);
    }
    // The capacity of 5 leaves room for four characters of "Australia".
    EXPECT_EQ(regionName('U', 5), "Aust");
}

// The name the list shows: after the last separator of the system for a
// file's path ('\\' is one on Windows only), after either for an entry of an
// archive.
TEST(Names, FileNameOfAFileAndOfAnEntry)
{
#ifdef _WIN32
    const bool backslashSeparates = true;
#else
    const bool backslashSeparates = false;
#endif
    const struct {
        std::string path;
        bool inArchive;
        std::string name;
    } cases[] = {
        {"Game.z64", false, "Game.z64"},
        {"/roms/Game.v64", false, "Game.v64"},
        {"C:\\Roms v1.0\\Game (USA).v64", false, backslashSeparates ? "Game (USA).v64" : "C:\\Roms v1.0\\Game (USA).v64"},
        {"roms/odd\\name.n64", false, backslashSeparates ? "name.n64" : "odd\\name.n64"},
        {"sub\\Game.v64", true, "Game.v64"},
        {"sub/inner/Game.v64", true, "Game.v64"},
    };
    for (const auto& c : cases) {
        RomEntry e;
        e.path = c.path;
        e.inArchive = c.inArchive;
        EXPECT_EQ(romFileName(e), c.name) << c.path;
    }
}

// Values below 1024 are shown in bytes. Larger values are shown with three significant digits, cut
// rather than rounded: 1535 / 1024 = 1.499 gives "1.49". 1000 KB would need four digits, so it
// moves up a unit: 1000 / 1024 = 0.976 gives "0.97 MB".
TEST(FormatByteSize, ThreeSignificantDigitsTruncated)
{
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1535, "1.49 KB"},
        {10 * 1024 - 1, "9.99 KB"},
        {999 * 1024 + 1023, "999 KB"},
        {1000 * 1024, "0.97 MB"},
        {1u << 20, "1.00 MB"},
        {8u << 20, "8.00 MB"},
        {12u << 20, "12.0 MB"},
        {(12u << 20) + (1u << 20) * 99 / 100, "12.9 MB"},
        {64u << 20, "64.0 MB"},
        {512ull << 20, "512 MB"},
        {1ull << 30, "1.00 GB"},
        {4ull << 30, "4.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteSize(bytes), text) << bytes;
}

class ProbeRomFile : public ::testing::Test {
protected:
    ScratchDir dir;
    RecordingNotices notices;

    // The file is filled with 0x11 after the first four bytes. The size must be at least
    // first4.size(), or the copy runs past the buffer; the empty case passes both as zero.
    std::string makeFile(const std::string& name, std::size_t size, const Bytes& first4)
    {
        Bytes data(size, 0x11);
        std::copy(first4.begin(), first4.end(), data.begin());
        const std::string path = dir.file(name);
        writeFile(path, data);
        return path;
    }
};

// A file is listed only when its size is a nonzero whole number of MiB (3 MiB passes, so a power
// of two is not needed) and its first word is a known order.
TEST_F(ProbeRomFile, SizeAndFirstWordDecide)
{
    struct Case {
        std::string name;
        std::size_t size;
        Bytes first4;
        bool listed;
        std::uint32_t order;
    };
    const Bytes be = {0x80, 0x37, 0x12, 0x40};
    const Case cases[] = {
        {"exact.z64", 1u << 20, be, true, BigEndian},
        {"plus4.z64", (1u << 20) + 4, be, false, 0},
        {"half.z64", 524288, be, false, 0},
        {"empty.z64", 0, {}, false, 0},
        {"three.bin", 3u << 20, be, true, BigEndian},
        {"wrong.z64", 2u << 20, {0x80, 0x37, 0x12, 0x41}, false, 0},
        // The extension plays no part.
        {"swapped.z64", 1u << 20, {0x37, 0x80, 0x40, 0x12}, true, Byteswapped},
        {"words.n64", 1u << 20, {0x12, 0x40, 0x80, 0x37}, true, Wordswapped},
    };
    for (const auto& c : cases) {
        RomEntry e;
        e.path = makeFile(c.name, c.size, c.first4);
        // inArchive starts true so that the check below proves probeRomFile clears it on every
        // path, refusals included.
        e.inArchive = true;
        EXPECT_EQ(probeRomFile(e, notices), c.listed) << c.name;
        EXPECT_FALSE(e.inArchive);
        if (c.listed) {
            EXPECT_EQ(e.byteOrder, c.order) << c.name;
            // fileSize is only checked for listed files, since a refusal gives no guarantee about
            // it.
            EXPECT_EQ(e.fileSize, c.size);
        }
    }
    // No case produces a notice, so every refusal here is silent.
    EXPECT_TRUE(notices.notices.empty());
}

// A directory, a missing path and a FIFO must each be refused without a notice. On POSIX, opening
// a FIFO for reading with no writer blocks, so probing it carelessly would stall the test.
TEST_F(ProbeRomFile, OnlyRegularFilesAndNeverHangs)
{
    std::vector<std::string> paths{dir.file("folder.z64"), dir.file("missing.z64")};
    std::filesystem::create_directory(paths[0]);
#ifndef _WIN32 // Windows keeps no FIFOs in folders
    paths.push_back(dir.file("pipe.z64"));
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
#endif
    for (const std::string& path : paths) {
        RomEntry e;
        e.path = path;
        EXPECT_FALSE(probeRomFile(e, notices)) << path;
    }
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(ProbeRomFile, FourGibAndMoreIsNotAnImage)
{
    // Low 32 bits are 1 MiB, so only the full size can refuse it. Sparse: no disk used.
    const std::string path = makeFile("huge.z64", 64, {0x80, 0x37, 0x12, 0x40});
    // The total is 4 GiB + 1 MiB = 0x100100000 bytes. A size held in 32 bits would read as exactly
    // 1 MiB and pass the size rule.
    std::filesystem::resize_file(path, (4ull << 30) + (1u << 20));
    RomEntry e;
    e.path = path;
    EXPECT_FALSE(probeRomFile(e, notices));
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(ProbeRomFile, UnreadableFileIsRefusedSilently)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no permission that refuses its owner reading";
#else
    // Root can open a file even with mode 0, so the refusal could not be observed.
    if (testsupport::runningAsRoot()) GTEST_SKIP() << "root reads any file";
    const std::string path = makeFile("locked.z64", 1u << 20, {0x80, 0x37, 0x12, 0x40});
    // Mode 0 removes every permission, so opening the file for reading fails even though its size
    // and first word would list it.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    RomEntry e;
    e.path = path;
    EXPECT_FALSE(probeRomFile(e, notices));
    EXPECT_TRUE(notices.notices.empty());
#endif
}

} // namespace
