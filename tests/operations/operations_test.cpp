// The cart operations against an in-process cart: log texts, names, wire bytes,
// refusals, padding and the bounded erase.
#include "tests/operations/test_support.h"
#include "tools/romgen/romgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace carttest;
using vandrel::Programmer;

namespace {

// Keeps every line except those starting with "Time: ", in order, so the expectations need not
// list the clock's lines.
std::vector<std::string> withoutTime(std::vector<std::string> log)
{
    log.erase(std::remove_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Time: ", 0) == 0; }),
              log.end());
    return log;
}

// First ROM block as the cart holds it: bytes 32..63 pairwise swapped.
template <class Bytes>
void putName(Bytes& rom, const std::vector<std::uint8_t>& nameBytes)
{
    // Walks the 32 name bytes two at a time and stores each pair swapped at block offsets 32 to
    // 63. For example, field "AB" lands as rom[32] = 'B', rom[33] = 'A'. nameBytes needs at least
    // 32 entries.
    for (std::size_t i = 0; i < 32; i += 2) {
        rom[32 + i] = nameBytes[i + 1];
        rom[32 + i + 1] = nameBytes[i];
    }
}

// Builds a 32-byte field: the text, then the given number of blanks, then zeros to the end. Text
// plus blanks must fit in 32 bytes; nameField("ABCDEF", 14) fills 20 bytes and leaves 12 zeros.
std::vector<std::uint8_t> nameField(const std::string& text, std::size_t spaces)
{
    std::vector<std::uint8_t> b(32, 0);
    std::size_t i = 0;
    for (char c : text)
        b[i++] = static_cast<std::uint8_t>(c);
    for (std::size_t k = 0; k < spaces; ++k)
        b[i++] = ' ';
    return b;
}

// An in-process cart behind a CartLink with no other backend, plus a recording window and a fake
// clock. The cart is declared first so it exists when the link's initialiser calls backends(). The
// Programmer is declared last so its link, window and clock are already built.
struct Rig {
    InProcessCart cart;
    RecordingWindow window;
    FakeClock clock;
    vandrel::CartLink link;
    Programmer p{link, window, clock};
    Rig() : link(backends()) {}
    std::vector<std::unique_ptr<vandrel::CartBackend>> backends()
    {
        std::vector<std::unique_ptr<vandrel::CartBackend>> b;
        // The backend works on this Rig's cart, so a test sets faults and memory on r.cart and
        // reads the wire bytes back from it.
        b.push_back(makeInProcessBackend(cart));
        return b;
    }
};

} // namespace

// Checks the name read from a ROM block: bytes are taken back in pairs, leading zeros and trailing
// blanks go, and the name ends at its first zero after the text.
TEST(RomNameFromHeader, TakesSwappedPairsTrimsAndStopsAtZero)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> field;
        std::string name;
    };
    // Six zeros come before "XY". Zeros at the start are trimmed rather than ending the name.
    std::vector<std::uint8_t> leadingZeros(32, 0);
    leadingZeros[6] = 'X';
    leadingZeros[7] = 'Y';
    std::vector<std::uint8_t> inner = nameField("AB", 0);
    inner[3] = 'C'; // "AB\0C": the label keeps text up to its first zero
    const Case cases[] = {
        {"name, 14 blanks, 12 zeros", nameField("ABCDEF", 14), "ABCDEF"},
        {"leading zeros trimmed", leadingZeros, "XY"},
        {"20 characters then zeros", nameField("TWENTY CHARS LONG!!!", 0), "TWENTY CHARS LONG!!!"},
        {"zero inside", inner, "AB"},
        {"only blanks", nameField("", 32), ""},
    };
    for (const auto& c : cases) {
        // A 2048-byte block of zeros, one ROM block, with only the name field set.
        std::vector<std::uint8_t> block(2048, 0);
        putName(block, c.field);
        EXPECT_EQ(vandrel::RomNameFromHeader(block.data()), c.name) << c.what;
    }
}

// Feeds the first word in each of four byte orders and checks that the image comes out in the
// cart's byteswapped order. The result is judged by how the same A B C D group is moved.
TEST(NormaliseRomByteOrder, BringsEachOrderIntoByteswapped)
{
    struct Case {
        std::uint8_t head[4];
        std::uint8_t secondOut[4]; // group 2 is A B C D on input
    };
    // Each head is the first word 0x80 0x37 0x12 0x40 in one of four byte orders, and the output
    // head is always 0x37 0x80 0x40 0x12. The permutation that gives this is applied to every
    // word: the pair swap turns A B C D into B A D C and full reversal into C D A B, while the
    // last head is already swapped and stays.
    const Case cases[] = {
        {{0x80, 0x37, 0x12, 0x40}, {'B', 'A', 'D', 'C'}},
        {{0x40, 0x12, 0x37, 0x80}, {'C', 'D', 'A', 'B'}},
        {{0x12, 0x40, 0x80, 0x37}, {'D', 'C', 'B', 'A'}},
        {{0x37, 0x80, 0x40, 0x12}, {'A', 'B', 'C', 'D'}},
    };
    for (const auto& c : cases) {
        // Three words: two go as one 8-byte lane, the odd last one on its own.
        std::uint8_t image[12] = {c.head[0], c.head[1], c.head[2], c.head[3], 'A', 'B', 'C', 'D', 'A', 'B', 'C', 'D'};
        vandrel::NormaliseRomByteOrder(image, sizeof image);
        const std::uint8_t want[12] = {0x37,           0x80,           0x40,           0x12,
                                       c.secondOut[0], c.secondOut[1], c.secondOut[2], c.secondOut[3],
                                       c.secondOut[0], c.secondOut[1], c.secondOut[2], c.secondOut[3]};
        EXPECT_EQ(0, std::memcmp(image, want, 12)) << int(c.head[0]);
        // HasRomMagic accepts the head in all four orders.
        EXPECT_TRUE(vandrel::HasRomMagic(c.head, 4));
    }
    // Not an N64 start: missing values take place 0, a repeated one its later place.
    std::uint8_t bad[8] = {0x80, 0x37, 0x40, 0x40, 'A', 'B', 'C', 'D'};
    EXPECT_FALSE(vandrel::HasRomMagic(bad, 4));
    vandrel::NormaliseRomByteOrder(bad, sizeof bad);
    // The head maps as out = in[1], in[0], in[3], in[0]. The same mapping turns A B C D into B A D
    // A.
    const std::uint8_t badOut[8] = {0x37, 0x80, 0x40, 0x80, 'B', 'A', 'D', 'A'};
    EXPECT_EQ(0, std::memcmp(bad, badOut, 8));
    // Three bytes are too few for the head, so there is no magic even for a valid start.
    EXPECT_FALSE(vandrel::HasRomMagic(cases[0].head, 3));
    // An empty image has no first word: nothing is read, not even its head.
    std::vector<std::uint8_t> empty;
    // With size 0 the call reads nothing, and the vector stays empty.
    vandrel::NormaliseRomByteOrder(empty.data(), empty.size());
    EXPECT_TRUE(empty.empty());
}

// SafeFileName turns a cart name into a plain file name; ProgressPercent maps a byte count against
// a size to a percentage.
TEST(Helpers, SafeFileNameAndProgress)
{
    struct N {
        const char* name;
        const char* want;
    };
    // Slashes, backslashes, control bytes and 0x7F are dropped, then leading dots and blanks and
    // trailing blanks. A name left empty, or made only of dots and blanks, becomes "Undefined".
    // For example, "../etc/passwd" gives "etcpasswd", and ". .A.B." keeps its inner and trailing
    // dots as "A.B.".
    const N names[] = {
        {"../etc/passwd", "etcpasswd"},
        {"A\\B\x01\x7f C ", "AB C"},
        {"//", "Undefined"},
        // Never a hidden file, never "." or "..".
        {"..", "Undefined"},
        {".", "Undefined"},
        {" . .", "Undefined"},
        {".hidden", "hidden"},
        {". .A.B.", "A.B."},
        {"\x01.Z", "Z"},
        // A Shift-JIS character whose second byte is 0x5C stays whole.
        {"\x83\x5C\x83\x6A\x83\x62\x83\x4E", "\x83\x5C\x83\x6A\x83\x62\x83\x4E"},
        {"\x95\x5C/\\x", "\x95\x5Cx"},
        {".\x95\x5C", "\x95\x5C"},
        // Not Shift-JIS (0xFF is outside it): a backslash is a backslash again.
        {"\xFF\x83\\x", "\xFF\x83x"},
    };
    // In "\x95\x5C/\\x" the 0x5C after 0x95 stays as part of the character, while the slash and
    // backslash after it go. After 0xFF, 0x83 does not pair with the next byte, so that backslash
    // is dropped.
    for (const auto& n : names)
        EXPECT_EQ(vandrel::SafeFileName(n.name), n.want) << n.name;
    struct P {
        std::int64_t n, size;
        int want;
    };
    // Traced cases: 16384 of 32768 gives 50. One block short of 64 MiB (67106816) gives 99, not a
    // rounded 100. 2048 of 99, a count above the size, gives 100. A size of 0 gives 0.
    const P cases[] = {{0, 67108864, 0},       {4096, 67108864, 0},  {67106816, 67108864, 99},
                       {0, 50, 0},             {2048, 99, 100},      {16384, 32768, 50},
                       {2048, 4098, 51},       {0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(vandrel::ProgressPercent(c.n, c.size), c.want) << c.n << "/" << c.size;
}

// Runs Detect on four carts: one with a name, one with a wrong loopback, an erased one and an
// absent one. Each case checks the log, the name shown, the busy/idle sequence and the exact wire
// bytes.
TEST(Detect, ReportsCartAndName)
{
    struct Case {
        const char* what;
        bool present;
        bool wrongLoopback;
        bool empty;
        std::vector<std::string> log;
        std::string name;
    };
    // An erased cart is named "Empty" and a missing one "Undefined"; a wrong loopback still shows
    // the cart's name.
    const Case cases[] = {
        {"cart with a game", true, false, false, {"Quorrel is detected!", ""}, "ABCDEF"},
        {"loopback differs", true, true, false, {"Device is not present!", ""}, "ABCDEF"},
        {"erased cart", true, false, true, {"Quorrel is detected!", ""}, "Empty"},
        {"no cart", false, false, false, {"Quorrel is not found!", ""}, "Undefined"},
    };
    for (const auto& c : cases) {
        Rig r;
        r.cart.present = c.present;
        // The first fault field is the wrong-loopback switch.
        r.cart.core.setFaults({c.wrongLoopback});
        // The erased case puts no name into the ROM.
        if (!c.empty)
            putName(r.cart.core.rom(), nameField("ABCDEF", 14));
        // This name is none of the expected results, so every case proves that Detect wrote the
        // window's name, even when no cart is found.
        r.window.name = "Old";
        vandrel::Detect(r.p);
        EXPECT_EQ(r.window.log, c.log) << c.what;
        EXPECT_EQ(r.window.name, c.name) << c.what;
        EXPECT_EQ(r.window.controlSets, (std::vector<std::string>{"busy", "idle"})) << c.what;
        if (c.present) {
            // DA + 64 bytes, CA, BA + 64 zeros, 2A; every loopback byte below 255.
            ASSERT_EQ(r.cart.wire.size(), 1u + 64 + 1 + 1 + 64 + 1) << c.what;
            EXPECT_EQ(r.cart.wire[0], 0xDA);
            // The 64 bytes after 0xDA must all stay below 255.
            EXPECT_TRUE(std::all_of(r.cart.wire.begin() + 1, r.cart.wire.begin() + 65, [](auto b) { return b < 255; }));
            EXPECT_EQ(r.cart.wire[65], 0xCA);
            EXPECT_EQ(r.cart.wire[66], 0xBA);
            EXPECT_EQ(r.cart.wire.back(), 0x2A);
        }
    }
}

// Reads SRAM and FLASHRAM from the in-process cart. It checks the name, the log, the bytes, the
// progress, the colour, the status and the wire length.
TEST(Read, ProposesNameAndDumpsEachMemory)
{
    struct Case {
        int storage;
        std::size_t size;
        const char* proposed;
        std::uint8_t opcode;
    };
    // The whole 64 MiB ROM dump runs against the emulator process.
    const Case cases[] = {
        {vandrel::SRAM, 32768, "ABCDEF.sra", 0x3A},
        {vandrel::FLASHRAM, 98304, "ABCDEF.fla", 0x4A},
    };
    for (const auto& c : cases) {
        Rig r;
        r.cart.recordWire = c.storage != vandrel::ROM;
        putName(r.cart.core.rom(), nameField("ABCDEF", 14));
        // Marks inside SRAM and at FLASHRAM's last byte (98303), so a dump that is shifted or too
        // short fails the comparison.
        r.cart.core.sram()[5] = 0x55;
        r.cart.core.flashRam()[98303] = 0x66;
        r.window.storage = c.storage;
        r.window.saveAnswer = tempDir() + "/dump.bin";
        vandrel::Read(r.p);
        ASSERT_EQ(r.window.proposedNames, std::vector<std::string>{c.proposed});
        const std::vector<std::string> want = {"Reading...", "Save file: " + *r.window.saveAnswer,
                                               "Read size " + std::to_string(c.size) + " is done.", ""};
        EXPECT_EQ(withoutTime(r.window.log), want);
        // In the unfiltered log the third line is the fake clock's time.
        EXPECT_EQ(r.window.log[2], "Time: 12:34:56");
        auto dump = readFile(*r.window.saveAnswer);
        ASSERT_EQ(dump.size(), c.size);
        const auto& mem = c.storage == vandrel::ROM ? r.cart.core.rom()
            : c.storage == vandrel::SRAM            ? r.cart.core.sram()
                                                    : r.cart.core.flashRam();
        EXPECT_TRUE(std::equal(dump.begin(), dump.end(), mem.begin()));
        EXPECT_EQ(r.window.progress.front(), 0);
        EXPECT_EQ(r.window.progress.back(), 100);
        // A read paints one colour, 0x008000; writes use 0x0000FF and erases 0xFFFFFF further
        // down.
        EXPECT_EQ(r.window.colours, std::vector<std::uint32_t>{0x008000});
        EXPECT_EQ(r.window.statuses[1], "2048 bytes");
        if (r.cart.recordWire) { // header read, then address 0 and one opcode byte per block
            // SRAM gives 65 + 1 + 65 + 16 = 147 bytes; FLASHRAM gives 65 + 1 + 65 + 48 = 179.
            EXPECT_EQ(r.cart.wire.size(), 65u + 1 + 65 + c.size / 2048);
        }
    }
}

// Names that would be hidden files, or would point at the folder itself, are changed before the
// extension is added.
TEST(Read, ProposedNameIsNeverHidden)
{
    struct Case {
        const char* cartName;
        const char* proposed;
    };
    // ".." and "./." have nothing left and become Undefined; ".hack" just loses its leading dot.
    const Case cases[] = {{"..", "Undefined.sra"}, {".hack", "hack.sra"}, {"./.", "Undefined.sra"}};
    for (const auto& c : cases) {
        Rig r;
        putName(r.cart.core.rom(), nameField(c.cartName, 14));
        r.window.storage = vandrel::SRAM;
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.proposedNames, std::vector<std::string>{c.proposed}) << c.cartName;
        EXPECT_EQ(r.window.name, c.cartName); // the window still shows what the cart holds
    }
}

// Four reads that stop early and two that must clean a cart name, each on its own Rig.
TEST(Read, EmptyCartCancelledDialogAndUncreatableFile)
{
    {
        // An unset save answer stands for a cancelled dialog: no dump starts, and the log only
        // asks for a file.
        Rig r;
        r.window.storage = vandrel::SRAM;
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.proposedNames, std::vector<std::string>{"Empty.sra"});
        EXPECT_EQ(r.window.log, (std::vector<std::string>{"You should save file.", ""}));
        EXPECT_EQ(r.window.name, "Empty");
    }
    {
        Rig r;
        r.window.storage = vandrel::SRAM;
        // A path inside a folder that does not exist: the error is logged, and progress still ends
        // at 100.
        r.window.saveAnswer = tempDir() + "/no/such/folder/x.sra";
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.log, (std::vector<std::string>{"Reading...", "Error: file is not exists", ""}));
        EXPECT_EQ(r.window.progress.back(), 100);
    }
    {
        Rig r;
        // With no cart the operation stops at its first step, so progress was only reset to 0.
        r.cart.present = false;
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.log, (std::vector<std::string>{"Quorrel is not found!", ""}));
        EXPECT_EQ(r.window.progress, std::vector<int>{0});
    }
    {
        // A name from the cart never leads out of the chosen folder.
        Rig r;
        // The default storage is ROM, hence .v64; the slashes and dots are dropped, leaving "xy".
        putName(r.cart.core.rom(), nameField("../x/y", 0));
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.proposedNames, std::vector<std::string>{"xy.v64"});
    }
    {
        // A Japanese title keeps every byte of its Shift-JIS characters.
        Rig r;
        putName(r.cart.core.rom(), nameField("\x83\x5C\x83\x6A\x83\x62\x83\x4E", 0));
        vandrel::Read(r.p);
        EXPECT_EQ(r.window.proposedNames, std::vector<std::string>{"\x83\x5C\x83\x6A\x83\x62\x83\x4E.v64"});
    }
}

// Cancels a 16-block SRAM read before block k, then checks the file size, the log and the outcome.
TEST(Read, CancelBeforeBlockKLeavesKPlusOneBlocks)
{
    for (int k : {0, 3, 15}) {
        Rig r;
        r.window.storage = vandrel::SRAM;
        r.window.saveAnswer = tempDir() + "/cancel.sra";
        r.window.onEvents = [&](int call) {
            if (call == k)
                vandrel::Cancel(r.p);
        };
        const vandrel::Outcome outcome = vandrel::Read(r.p);
        // k + 1 blocks are kept, at most the 16 that SRAM has: k = 0 gives 2048, k = 3 gives 8192,
        // and k = 15 gives 32768. At k = 15 the whole memory is already read, so that cancel comes
        // too late and the read counts as Done, with no cancel line.
        const std::size_t want = std::min<std::size_t>(16, k + 1) * 2048;
        EXPECT_EQ(readFile(*r.window.saveAnswer).size(), want) << k;
        // The size line stays; a dump cut short by Cancel says so after it.
        std::vector<std::string> closing = {"Read size " + std::to_string(want) + " is done."};
        if (want < 32768)
            closing.push_back("Reading is cancelled.");
        closing.push_back("");
        const auto log = withoutTime(r.window.log);
        // Starts at index 2, past "Reading..." and "Save file: ...".
        EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), closing) << k;
        EXPECT_EQ(outcome, want < 32768 ? vandrel::Outcome::Cancelled : vandrel::Outcome::Done) << k;
    }
}

// A stalling cart and a file that cannot be written each end the read early.
TEST(Read, FailedTransferOrFileWriteEndsTheDump)
{
    {
        // Header block, then two dump blocks, then silence.
        Rig r;
        // Second fault field 3 with FLASHRAM: 4096 of 98304 bytes arrive before the stall.
        r.cart.core.setFaults({false, 3});
        r.window.storage = vandrel::FLASHRAM;
        r.window.saveAnswer = tempDir() + "/stalled.fla";
        EXPECT_EQ(vandrel::Read(r.p), vandrel::Outcome::Failed);
        // The two blocks read are no dump of the cart: the file goes, and the log says so.
        EXPECT_EQ(withoutTime(r.window.log),
                  (std::vector<std::string>{"Reading...", "Save file: " + *r.window.saveAnswer,
                                            "Error: Quorrel does not answer",
                                            "Error: the dump is incomplete (4096 of 98304 bytes read); "
                                                + *r.window.saveAnswer + " is removed",
                                            ""}));
        EXPECT_FALSE(std::filesystem::exists(*r.window.saveAnswer));
    }
    // /dev/full accepts the open but fails every write, so where it exists it produces a file
    // write error.
    if (std::filesystem::exists("/dev/full")) {
        for (int storage : {vandrel::ROM, vandrel::SRAM}) {
            Rig r;
            r.cart.recordWire = false;
            r.window.storage = storage;
            r.window.saveAnswer = "/dev/full";
            vandrel::Read(r.p);
            auto log = withoutTime(r.window.log);
            // The four lines are "Reading...", "Save file: ...", the write error and the closing
            // empty line; there is no size line.
            ASSERT_EQ(log.size(), 4u) << storage;
            EXPECT_EQ(log[2], "Error: file write failed");
            if (storage == vandrel::ROM) { // stopped at the first full buffer, not at 64 MiB
                // A full ROM read would be 32768 blocks; fewer than 1000 shows the read stopped at
                // the failing write.
                EXPECT_LT(r.cart.core.blocks(), 1000u);
            }
        }
    }
}

// Dumps SRAM to a file with a non-ASCII name, then writes it back from that same file into a fresh
// cart.
TEST(Read, AndWriteTakeAFileOfAnyName)
{
    // Beyond ASCII and the system's code page, with blanks: the name reaches the file system whole.
    const std::string name = "S\xC4\x81ve \xE3\x83\x80\xE3\x83\xB3\xE3\x83\x97 \xF0\x9F\x8E\xAE.sra";
    Rig r;
    r.window.storage = vandrel::SRAM;
    for (std::size_t i = 0; i < r.cart.core.sram().size(); ++i)
        r.cart.core.sram()[i] = static_cast<std::uint8_t>(i * 13 + 5);
    r.window.saveAnswer = tempDir() + "/" + name;
    EXPECT_EQ(vandrel::Read(r.p), vandrel::Outcome::Done) << ::testing::PrintToString(r.window.log);
    const auto dump = readFile(*r.window.saveAnswer);
    ASSERT_EQ(dump.size(), 32768u);
    EXPECT_TRUE(std::equal(dump.begin(), dump.end(), r.cart.core.sram().begin()));

    // A second Rig with its own untouched cart, so matching SRAM there can only have come from the
    // file.
    Rig back;
    back.window.storage = vandrel::SRAM;
    back.window.openAnswer = *r.window.saveAnswer;
    EXPECT_EQ(vandrel::Write(back.p), vandrel::Outcome::Done) << ::testing::PrintToString(back.window.log);
    EXPECT_TRUE(std::equal(dump.begin(), dump.end(), back.cart.core.sram().begin()));
}

// Fault counter 2 lets the header and one SRAM block through: 2048 of 32768 bytes.
TEST(Read, AnIncompleteDumpThroughALinkRemovesTheLinkedFile)
{
    // Through a link the dump lands in the linked file: that goes, the link stays.
    Rig r;
    r.cart.core.setFaults({false, 2});
    r.window.storage = vandrel::SRAM;
    const std::string real = tempDir() + "/linked.sra", link = tempDir() + "/link.sra";
    std::filesystem::remove(link);
    std::error_code error;
    // With an error_code the call reports failure instead of throwing; the test is skipped where
    // no link can be made.
    std::filesystem::create_symlink(real, link, error);
    if (error)
        GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
    r.window.saveAnswer = link;
    vandrel::Read(r.p);
    // Index 3 comes after "Reading...", "Save file: ..." and the transfer error.
    EXPECT_EQ(withoutTime(r.window.log)[3],
              "Error: the dump is incomplete (2048 of 32768 bytes read); " + link + " is removed");
    // The link's target is removed, while the link itself stays.
    EXPECT_FALSE(std::filesystem::exists(real));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::filesystem::remove(link);
}

TEST(Read, AFileThatTookTheDumpsPlaceMeanwhileStays)
{
    // A file put in the dump's place meanwhile is someone else's: it stays.
    Rig r;
    r.cart.core.setFaults({false, 3});
    r.window.storage = vandrel::SRAM;
    const std::string dump = tempDir() + "/replaced.sra";
    r.window.saveAnswer = dump;
    std::error_code moved;
    // At call 1, during the read, the dump file is moved aside and a 3-byte file is put at its
    // path. moved holds the error where the move is refused.
    r.window.onEvents = [&](int call) {
        if (call == 1) {
            std::filesystem::rename(dump, dump + ".old", moved);
            if (!moved)
                writeTempFile("replaced.sra", {1, 2, 3});
        }
    };
    vandrel::Read(r.p);
    if (moved) // Windows: nobody may move a file while the dump writes it
        GTEST_SKIP() << "the dump being written cannot be moved away here: " << moved.message();
    // The dump finds another file in its place, reports that it could not remove it, and leaves
    // the three bytes untouched.
    EXPECT_EQ(withoutTime(r.window.log)[3],
              "Error: the dump is incomplete (4096 of 32768 bytes read); " + dump + " could not be removed");
    EXPECT_EQ(readFile(dump), (std::vector<std::uint8_t>{1, 2, 3}));
    // Only the moved-away dump is cleaned up here.
    std::filesystem::remove(dump + ".old");
}

// Every refused file leaves the wire empty, ImageSize at FullRomSize and the controls idle.
TEST(Write, RefusesBadFilesBeforeSendingAnything)
{
    // Order::Bad gives a 1 MiB image that the write rejects as no N64 ROM.
    std::vector<std::uint8_t> bad = romgen::makeRom({.size = 1 << 20, .order = romgen::Order::Bad});
    const std::string tooBig = tempDir() + "/big.z64";
    {
        std::filesystem::path p(tooBig);
        std::vector<std::uint8_t> head = romgen::makeHeader({});
        writeTempFile("big.z64", head);
        // 0x4000001 is 67108865 bytes, one past 64 MiB. Only the header has content; the rest is
        // zero fill.
        std::filesystem::resize_file(p, 0x4000001);
    }
    struct Case {
        std::string file;
        int storage;
        const char* line;
    };
    // Two bytes are too few for a head, so even a correct start is refused.
    const Case cases[] = {
        {writeTempFile("empty.z64", {}), vandrel::ROM, "Error: file is empty"},
        {writeTempFile("empty.sra", {}), vandrel::SRAM, "Error: file is empty"},
        {tempDir() + "/missing.z64", vandrel::ROM, "Error: file can not be read: No such file or directory"},
        {tempDir(), vandrel::ROM, "Error: file can not be read: Is a directory"},
        {tooBig, vandrel::ROM, "Error: file is too big"},
        {writeTempFile("bad.z64", bad), vandrel::ROM, "Error: file is not a N64 ROM"},
        {writeTempFile("tiny.z64", {0x80, 0x37}), vandrel::ROM, "Error: file is not a N64 ROM"},
    };
    for (const auto& c : cases) {
        Rig r;
        r.window.openAnswer = c.file;
        r.window.storage = c.storage;
        r.window.autoEraseBox = true;
        vandrel::Write(r.p);
        // The log holds the open line, the time, the error and the empty closing line. There are
        // no erase lines, although Auto Erase is on.
        EXPECT_EQ(r.window.log, (std::vector<std::string>{"Open file: " + c.file, "Time: 12:34:56", c.line, ""}))
            << c.file;
        // The refusal comes before any byte is sent, the erase included.
        EXPECT_TRUE(r.cart.wire.empty()) << c.file;
        EXPECT_EQ(r.p.ImageSize, vandrel::FullRomSize);
        EXPECT_EQ(r.window.controlSets.back(), "idle");
    }
}

// Writes files that end short of a block or of the memory. It checks the padding, the byteswap,
// the blocks counted and the wire bytes.
TEST(Write, PadsPartialBlocksAndShortSaveFiles)
{
    struct Case {
        const char* what;
        int storage;
        std::size_t fileSize;
        std::size_t sent;
    };
    // A ROM is sent in whole blocks: 5002 bytes need 3 blocks (6144), and 8 bytes need 1 (2048).
    // SRAM and FLASHRAM always take their full 32768 and 98304.
    const Case cases[] = {
        {"ROM not a block multiple", vandrel::ROM, 5002, 6144},
        {"ROM under 100 bytes", vandrel::ROM, 8, 2048},
        {"short SRAM", vandrel::SRAM, 100, 32768},
        {"short FLASHRAM", vandrel::FLASHRAM, 3000, 98304},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> file(c.fileSize);
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (c.storage == vandrel::ROM) {
            // The be head lets the ROM files pass the magic check.
            const std::uint8_t be[4] = {0x80, 0x37, 0x12, 0x40};
            std::copy(be, be + 4, file.begin());
        }
        Rig r;
        r.window.storage = c.storage;
        r.window.openAnswer = writeTempFile("pad.bin", file);
        vandrel::Write(r.p);
        EXPECT_EQ(withoutTime(r.window.log),
                  (std::vector<std::string>{"Open file: " + *r.window.openAnswer, "Writing...",
                                            "Write size " + std::to_string(c.sent) + " is done.", ""}))
            << c.what;
        auto& mem = c.storage == vandrel::ROM ? r.cart.core.rom()
            : c.storage == vandrel::SRAM      ? r.cart.core.sram()
                                              : r.cart.core.flashRam();
        // ROM images arrive byteswapped: A B C D -> B A D C.
        for (std::size_t i = 0; i < c.fileSize; ++i) {
            // i ^ 1 names the other byte of i's pair, so mem[4] must hold file[5]; a partner past
            // the file's end must read 0xFF.
            const std::size_t from = c.storage == vandrel::ROM ? (i ^ 1) : i;
            const std::uint8_t want = from < c.fileSize ? file[from] : 0xFF;
            ASSERT_EQ(mem[i], want) << c.what << " at " << i;
        }
        EXPECT_TRUE(std::all_of(mem.begin() + c.fileSize, mem.begin() + c.sent, [](auto b) { return b == 0xFF; }))
            << c.what;
        EXPECT_EQ(r.cart.core.blocks(), c.sent / 2048);
        // Auto Erase is off: address 0, then the blocks, and no erase command.
        ASSERT_EQ(r.cart.wire.size(), 65 + c.sent / 2048 * 2049) << c.what;
        EXPECT_EQ(r.cart.wire[0], 0xBA);
        // The write opcode per storage: 0x25 for ROM, 0x35 for SRAM, 0x45 for FLASHRAM.
        EXPECT_EQ(r.cart.wire[65], c.storage == vandrel::ROM ? 0x25 : c.storage == vandrel::SRAM ? 0x35 : 0x45);
        EXPECT_TRUE(std::all_of(r.window.progress.begin(), r.window.progress.end(),
                                [](int p) { return p >= 0 && p <= 100; }));
        EXPECT_EQ(r.window.colours, std::vector<std::uint32_t>{0x0000FF});
    }
}

// Save files longer than the memory are cut, and the log says how many bytes were left out.
TEST(Write, LongSaveFileSaysHowMuchIsNotWritten)
{
    struct Case {
        int storage;
        std::size_t fileSize;
        std::string note; // empty: every byte of the file fits
    };
    // The excess is the file size minus the capacity: 32769 - 32768 leaves 1 byte, and 131072 -
    // 98304 leaves 32768.
    const Case cases[] = {
        {vandrel::SRAM, 65536, "The file is 65536 bytes; SRAM holds 32768, so its last 32768 bytes are not written."},
        {vandrel::SRAM, 32769, "The file is 32769 bytes; SRAM holds 32768, so its last 1 bytes are not written."},
        {vandrel::SRAM, 32768, ""},
        {vandrel::FLASHRAM, 131072,
         "The file is 131072 bytes; FLASHRAM holds 98304, so its last 32768 bytes are not written."},
        {vandrel::FLASHRAM, 98304, ""},
    };
    for (const auto& c : cases) {
        Rig r;
        r.window.storage = c.storage;
        std::vector<std::uint8_t> file(c.fileSize, 0x3C);
        r.window.openAnswer = writeTempFile("long.sav", file);
        EXPECT_EQ(vandrel::Write(r.p), vandrel::Outcome::Done) << c.fileSize;
        const std::size_t fixed = c.storage == vandrel::SRAM ? 32768 : 98304;
        std::vector<std::string> want = {"Open file: " + *r.window.openAnswer, "Writing...",
                                         "Write size " + std::to_string(fixed) + " is done."};
        if (!c.note.empty())
            want.push_back(c.note);
        want.push_back("");
        EXPECT_EQ(withoutTime(r.window.log), want) << c.fileSize;
        // Always the memory's size in blocks, whatever the file's length: 16 for SRAM, 48 for
        // FLASHRAM.
        EXPECT_EQ(r.cart.core.blocks(), fixed / 2048) << c.fileSize;
    }
}

// Cancel before block k of a 16-block SRAM write: k + 1 blocks reach the cart, 2048 bytes at k = 0
// and 10240 at k = 4.
TEST(Write, CancelKeepsTheSizeLineAndSaysSo)
{
    for (int k : {0, 4}) {
        Rig r;
        r.window.storage = vandrel::SRAM;
        r.window.openAnswer = writeTempFile("cancel.sra", std::vector<std::uint8_t>(32768, 0x42));
        r.window.onEvents = [&](int call) {
            if (call == k)
                vandrel::Cancel(r.p);
        };
        EXPECT_EQ(vandrel::Write(r.p), vandrel::Outcome::Cancelled) << k;
        const std::string sent = std::to_string((k + 1) * 2048);
        EXPECT_EQ(withoutTime(r.window.log),
                  (std::vector<std::string>{"Open file: " + *r.window.openAnswer, "Writing...",
                                            "Write size " + sent + " is done.", "Writing is cancelled.", ""}))
            << k;
        EXPECT_EQ(r.cart.core.blocks(), std::size_t(k + 1)) << k;
    }
}

// Writes with Verify checked, then runs Verify on its own against the same cart and file; both
// runs must end with the same outcome.
TEST(Verify, ReadsBackTheWrittenRangeAndReportsTheFirstDifference)
{
    using vandrel::Outcome;
    struct Case {
        const char* what;
        int storage;
        std::size_t fileSize;
        std::vector<std::uint32_t> corruptAt; // cart addresses stored wrong
        int cancelAtEvent;                    // -1: never
        std::vector<std::string> result;      // the lines after "Verifying..."
        Outcome outcome;
    };
    // Differences are counted per block: 2049 and 2050 fall in block 1 and 4100 in block 2, giving
    // two blocks with the first at 2049. In the SRAM case, 32767 lies in the padding, which is
    // compared too.
    const Case cases[] = {
        {"ROM matches", vandrel::ROM, 5002, {}, -1, {"Verify is done."}, Outcome::Done},
        {"two blocks differ", vandrel::ROM, 5 * 2048, {4100, 2049, 2050}, -1,
         {"Error: verify found 2 differing blocks, the first at address 2049"}, Outcome::Failed},
        {"SRAM padding compared", vandrel::SRAM, 100, {32767}, -1,
         {"Error: verify found 1 differing blocks, the first at address 32767"}, Outcome::Failed},
        // Events: 3 while writing, then the read-back's first two blocks.
        {"cancel during read-back", vandrel::ROM, 3 * 2048, {}, 4, {"Verifying is cancelled."}, Outcome::Cancelled},
        // Events: 5 while writing; block 1 of the read-back still moves, then it stops.
        {"cancel after a difference", vandrel::ROM, 5 * 2048, {2049, 8200}, 6,
         {"Error: verify found 1 differing blocks in the first 4096 bytes, the first at address 2049",
          "Verifying is cancelled."},
         Outcome::Cancelled},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> file(c.fileSize);
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>(i * 13 + 5);
        const std::uint8_t le[4] = {0x40, 0x12, 0x37, 0x80}; // needs conversion on the way
        std::copy(le, le + 4, file.begin());
        Rig r;
        r.cart.core.setFaults({.corruptAt = c.corruptAt});
        r.window.storage = c.storage;
        r.window.verifyBox = true;
        r.window.openAnswer = writeTempFile("verify.bin", file);
        r.window.onEvents = [&](int call) {
            if (call == c.cancelAtEvent)
                vandrel::Cancel(r.p);
        };
        // In the last case 8200 falls in block 4, which the read-back never reaches, so only one
        // differing block is reported within 4096 bytes.
        EXPECT_EQ(vandrel::Write(r.p), c.outcome) << c.what;
        const auto log = withoutTime(r.window.log);
        ASSERT_GE(log.size(), 3 + c.result.size()) << c.what;
        // Counting back from the end: the empty last line, then the expected result lines, and
        // before them "Verifying...".
        const auto verifying = log.end() - 2 - std::ptrdiff_t(c.result.size());
        EXPECT_EQ(*verifying, "Verifying...") << c.what;
        EXPECT_EQ(std::vector<std::string>(verifying + 1, log.end() - 1), c.result) << c.what;
        EXPECT_EQ(log.back(), "") << c.what;
        EXPECT_EQ(r.window.controlSets.back(), "idle") << c.what;

        // The same comparison on its own, against the same file.
        // Cancelled, the same events come at other blocks: Verify alone cancels at
        // the read-back's own block instead.
        r.window.log.clear();
        r.window.events = 0;
        // Write events are one per block, rounded up, for ROM, and always 16 for SRAM. Subtracting
        // them moves the cancel to the same read-back block: 4 - 3 = 1 and 6 - 5 = 1.
        const int writeEvents = c.storage == vandrel::ROM ? int((c.fileSize + 2047) / 2048) : 16;
        r.window.onEvents = [&](int call) {
            if (c.cancelAtEvent >= 0 && call == c.cancelAtEvent - writeEvents)
                vandrel::Cancel(r.p);
        };
        EXPECT_EQ(vandrel::Verify(r.p), c.outcome) << c.what;
        // Verify alone opens the file again but logs no erase or write lines.
        std::vector<std::string> alone = {"Open file: " + *r.window.openAnswer, "Verifying..."};
        alone.insert(alone.end(), c.result.begin(), c.result.end());
        alone.push_back("");
        EXPECT_EQ(withoutTime(r.window.log), alone) << c.what;
    }
}

TEST(Verify, WithoutTheOptionWriteReadsNothingBack)
{
    Rig r;
    std::vector<std::uint8_t> file(2048, 0x11);
    const std::uint8_t be[4] = {0x80, 0x37, 0x12, 0x40};
    std::copy(be, be + 4, file.begin());
    r.window.openAnswer = writeTempFile("plain.bin", file);
    EXPECT_EQ(vandrel::Write(r.p), vandrel::Outcome::Done);
    // The file's bytes (0x11 and the be head) contain no 0x2A. Any 0x2A counted would therefore be
    // the ROM block read of a read-back.
    EXPECT_EQ(std::count(r.cart.wire.begin(), r.cart.wire.end(), std::uint8_t{0x2A}), 0);
    EXPECT_EQ(std::count(r.window.log.begin(), r.window.log.end(), "Verifying..."), 0);
}

// Erases each storage, checking the packet sent, the time waited on the clock, and a poll round
// only after a ROM erase.
TEST(Erase, SendsLengthWaitsAndPollsOnlyAfterRom)
{
    struct Case {
        const char* what;
        int storage;
        bool onSize;
        std::int32_t imageSize;
        std::uint8_t opcode;
        std::uint32_t length; // bytes 0-3 of the erase packet
        unsigned long waitMs;
        bool poll;
    };
    // With erase on size, the ROM length is the image size (33554432 or 4096), and the waits are
    // 120000 and 0 for those sizes. SRAM and FLASHRAM send length 0 and wait a fixed 2000 or
    // 10000, whatever the option.
    const Case cases[] = {
        {"ROM on size, 32 MiB", vandrel::ROM, true, 33554432, 0x2E, 33554432, 120000, true},
        {"ROM on size, window", vandrel::ROM, true, 67108864, 0x2E, 0x4000000, 240000, true},
        {"ROM whole", vandrel::ROM, false, 67108864, 0x2E, 0x4000000, 300000, true},
        {"ROM on size, tiny", vandrel::ROM, true, 4096, 0x2E, 4096, 0, true},
        {"SRAM", vandrel::SRAM, false, 67108864, 0x3E, 0, 2000, false},
        {"FLASHRAM", vandrel::FLASHRAM, true, 67108864, 0x4E, 0, 10000, false},
    };
    for (const auto& c : cases) {
        Rig r;
        // The first 4096 ROM bytes are zeroed before the erase; the expected wire then holds
        // exactly one poll round.
        std::fill_n(r.cart.core.rom().begin(), 4096, 0x00);
        r.window.storage = c.storage;
        r.window.eraseOnSizeBox = c.onSize;
        // The length of an erase on size comes from ImageSize, so each case sets it.
        r.p.ImageSize = c.imageSize;
        vandrel::Erase(r.p, false);
        EXPECT_EQ(r.window.log, (std::vector<std::string>{"Erasing...", "Erasing is done.", ""})) << c.what;
        std::vector<std::uint8_t> packet(64, 0);
        // The length goes little-endian into bytes 0-3; for example, 33554432 becomes 00 00 00 02.
        for (int i = 0; i < 4; ++i)
            packet[i] = static_cast<std::uint8_t>(c.length >> (8 * i));
        std::vector<std::uint8_t> want;
        // A ROM erase sends 0xBA with the same packet before its opcode; SRAM and FLASHRAM send
        // only the opcode and packet.
        if (c.storage == vandrel::ROM) {
            want.push_back(0xBA);
            want.insert(want.end(), packet.begin(), packet.end());
        }
        want.push_back(c.opcode);
        want.insert(want.end(), packet.begin(), packet.end());
        if (c.poll) { // one poll round: address 0, one ROM block
            want.push_back(0xBA);
            want.insert(want.end(), 64, 0);
            want.push_back(0x2A);
        }
        EXPECT_EQ(r.cart.wire, want) << c.what;
        // One poll round adds 1000 to the timed wait, so the 32 MiB case sleeps 121000.
        EXPECT_EQ(r.clock.sleptMs, c.waitMs + (c.poll ? 1000 : 0)) << c.what;
        EXPECT_EQ(r.window.controlSets, (std::vector<std::string>{"busy", "idle"})) << c.what;
        EXPECT_EQ(r.window.colours, std::vector<std::uint32_t>{0xFFFFFF});
    }
}

// An erase that never completes stops after MaxErasePolls rounds, and a Cancel during the poll
// stops it early.
TEST(Erase, PollIsBoundedAndHonoursCancel)
{
    {
        Rig r;
        r.cart.core.setFaults({.endlessErase = true});
        r.cart.core.rom()[0] = 0;
        vandrel::Erase(r.p, false);
        EXPECT_EQ(r.window.log,
                  (std::vector<std::string>{"Erasing...", "Error: erasing takes too long", ""}));
        // The whole-ROM wait of 300000 plus 1000 for each of the MaxErasePolls rounds.
        EXPECT_EQ(r.clock.sleptMs, 300000ul + vandrel::MaxErasePolls * 1000ul);
    }
    {
        // Cancel while the poll runs: the Write goes on and sends nothing.
        Rig r;
        r.cart.core.setFaults({.endlessErase = true});
        r.cart.core.rom()[0] = 0;
        r.window.autoEraseBox = true;
        r.window.eraseOnSizeBox = true;
        std::vector<std::uint8_t> rom = romgen::makeRom({.size = 1 << 20});
        r.window.openAnswer = writeTempFile("cancel.z64", rom);
        r.window.onEvents = [&](int call) {
            if (call == 5)
                vandrel::Cancel(r.p);
        };
        vandrel::Write(r.p);
        // The cancel carries from the erase into the write, which logs a size line of 0 and then
        // its own cancel line.
        EXPECT_EQ(withoutTime(r.window.log),
                  (std::vector<std::string>{"Open file: " + *r.window.openAnswer, "Erasing...",
                                            "Erasing is cancelled.", "", "Writing...", "Write size 0 is done.",
                                            "Writing is cancelled.", ""}));
        // Calls 0-2 end the three seconds of timed wait; the poll reads at calls 3
        // and 4 and stops at 5: two ROM blocks read, none written.
        EXPECT_EQ(r.cart.core.blocks(), 2u);
    }
}
