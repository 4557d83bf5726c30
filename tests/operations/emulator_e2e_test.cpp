// The operations against the cart emulator running as a separate process, through
// the default link (libusb first, then the emulated carts).
#include "tests/operations/test_support.h"
#include "tests/support/run_process.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/emulated_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace carttest;
using cartemu::EmulatorOptions;
using cartemu::EmulatorProcess;

namespace {

// Drops each line that begins with "Time: " and keeps the rest in their order, so a log compares
// the same whatever the clock printed. rfind with position 0 tests only for the prefix at the
// start: "Time: 12:34:56" goes, while "Reading..." stays.
std::vector<std::string> withoutTime(std::vector<std::string> log)
{
    log.erase(std::remove_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Time: ", 0) == 0; }),
              log.end());
    return log;
}

// A to B A D C per 16-bit pair: the cart's byteswapped order of a BigEndian image.
std::vector<std::uint8_t> byteswapped(std::vector<std::uint8_t> be)
{
    // Swaps bytes 0 and 1, 2 and 3, and so on. An odd last byte has no partner and stays where it
    // is, so {1,2,3,4,5} becomes {2,1,4,3,5}.
    for (std::size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    return be;
}

// Host side for one test. Members are built in declaration order, so the private runtime directory
// exists before the default CartLink is made. The Programmer is built last, from the link, window
// and clock it refers to; reordering the fields would hand it objects not yet constructed.
struct Session {
    cartemu::PrivateRuntimeDir runtime;
    RecordingWindow window;
    FakeClock clock;
    vandrel::CartLink link;
    vandrel::Programmer p{link, window, clock};
    Session() = default;
};

} // namespace

// Loads an 8 MiB little-endian ROM, an SRAM file and a FLASHRAM file into the emulator. It then
// dumps each memory through the link and checks the proposed file name, the log and every byte of
// the dump.
TEST(EmulatorE2E, DumpsEachMemoryWhole)
{
    Session s;
    // 8u << 20 is 8388608 bytes. The ROM dump below is 64 MiB, so everything past the image must
    // come back erased.
    const auto rom = romgen::makeRom({.size = 8u << 20, .order = romgen::Order::LittleEndian, .name = "SAMPLE RACER"});
    std::vector<std::uint8_t> sram(32768), flash(131072);
    // Index-based patterns (i * 13 and i * 3 + 1, cut to a byte) make a shifted or mixed-up dump
    // differ from its source. The FLASHRAM file is 131072 bytes, although its dump holds 98304.
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<std::uint8_t>(i * 13);
    for (std::size_t i = 0; i < sram.size(); ++i)
        sram[i] = static_cast<std::uint8_t>(i * 3 + 1);
    EmulatorOptions o;
    o.rom = writeTempFile("e2e.n64", rom);
    o.sram = writeTempFile("e2e.sra", sram);
    o.flashRam = writeTempFile("e2e.fla", flash);
    EmulatorProcess emu(o);
    // Stops the test with the emulator's own error text if the process does not come up, since
    // nothing after this could run.
    ASSERT_TRUE(emu.start()) << emu.error();

    // The same name and size in big-endian order. The expected cart content is this image pairwise
    // swapped, even though the emulator was given the little-endian file.
    const auto be = romgen::makeRom({.size = 8u << 20, .order = romgen::Order::BigEndian, .name = "SAMPLE RACER"});
    const auto held = byteswapped(be);
    struct Case {
        int storage;
        std::size_t size;
        const char* proposed;
    };
    // Each case pairs a storage with its fixed dump size and the proposed name: the header's name
    // plus .v64, .sra or .fla.
    const Case cases[] = {{vandrel::ROM, 67108864, "SAMPLE RACER.v64"},
                          {vandrel::SRAM, 32768, "SAMPLE RACER.sra"},
                          {vandrel::FLASHRAM, 98304, "SAMPLE RACER.fla"}};
    for (const auto& c : cases) {
        // All three rounds share one window, so its log and proposals are emptied first. Otherwise
        // the exact comparisons below would also see the previous storage's lines.
        s.window.log.clear();
        s.window.proposedNames.clear();
        s.window.storage = c.storage;
        // One file per storage, named after the storage number, and removed again at the end of
        // the round.
        s.window.saveAnswer = tempDir() + "/dump" + std::to_string(c.storage);
        vandrel::Read(s.p);
        EXPECT_EQ(s.window.proposedNames, std::vector<std::string>{c.proposed});
        EXPECT_EQ(withoutTime(s.window.log),
                  (std::vector<std::string>{"Reading...", "Save file: " + *s.window.saveAnswer,
                                            "Read size " + std::to_string(c.size) + " is done.", ""}));
        const auto dump = readFile(*s.window.saveAnswer);
        ASSERT_EQ(dump.size(), c.size);
        if (c.storage == vandrel::ROM) {
            // Held byteswapped whatever order the file had; erased beyond the image.
            EXPECT_EQ(0, std::memcmp(held.data(), dump.data(), held.size()));
            // 67108864 - 8388608 = 58720256 bytes past the swapped image must all read 0xFF.
            const std::vector<std::uint8_t> erased(dump.size() - held.size(), 0xFF);
            EXPECT_EQ(0, std::memcmp(erased.data(), dump.data() + held.size(), erased.size()));
        } else {
            // std::equal runs over the dump's range only, so of the 131072-byte FLASHRAM file just
            // the first 98304 bytes are compared.
            const auto& src = c.storage == vandrel::SRAM ? sram : flash;
            EXPECT_TRUE(std::equal(dump.begin(), dump.end(), src.begin()));
        }
        std::filesystem::remove(*s.window.saveAnswer);
    }
}

// Writes a 32 MiB big-endian image over a 40 MiB one with Auto Erase and erase on size set. It
// then reads part of the cart back to see what the erase and the write left.
TEST(EmulatorE2E, WritesBigEndianRomWithAutoEraseOnSize)
{
    Session s;
    EmulatorOptions o;
    // Seed 7 fixes the generated content, so the same call further down rebuilds the identical old
    // image for the comparison.
    o.rom = writeTempFile("old.z64", romgen::makeRom({.size = 40u << 20, .name = "OLD GAME", .seed = 7}));
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.start()) << emu.error();

    // 32u << 20 is 33554432, the size the write log reports.
    const auto image = romgen::makeRom({.size = 32u << 20, .order = romgen::Order::BigEndian, .name = "NEW GAME"});
    s.window.openAnswer = writeTempFile("new.z64", image);
    s.window.autoEraseBox = true;
    s.window.eraseOnSizeBox = true;
    vandrel::Write(s.p);
    // Time lines stay in this comparison, because the fake clock prints the same time every time.
    // The empty line after "Erasing is done." separates the erase's part of the log from the
    // write's.
    EXPECT_EQ(s.window.log,
              (std::vector<std::string>{"Open file: " + *s.window.openAnswer, "Time: 12:34:56", "Erasing...",
                                        "Erasing is done.", "", "Writing...", "Write size 33554432 is done.",
                                        "Time: 12:34:56", ""}));
    // 120 s of timed wait and one poll round, all on the fake clock.
    EXPECT_EQ(s.clock.sleptMs, 121000u);
    // Controls go busy first and return to idle last, across both the erase and the write.
    EXPECT_EQ(s.window.controlSets.front(), "busy");
    EXPECT_EQ(s.window.controlSets.back(), "idle");
    EXPECT_EQ(s.p.ImageSize, vandrel::FullRomSize);

    // Read back the first 33 MiB (Cancel stops the dump): the new image byteswapped,
    // then the old game's bytes beyond the erase length, untouched.
    constexpr int backBlocks = (33 << 20) / 2048;
    s.window.saveAnswer = tempDir() + "/back.v64";
    // Events are counted per call from zero. Resetting the count makes the numbers start at this
    // Read rather than carrying on from the write before it.
    s.window.events = 0;
    // (33 << 20) / 2048 is 16896 blocks. The cancel comes at call 16895, and by the k + 1 rule the
    // dump keeps 16896 blocks, exactly 33 MiB.
    s.window.onEvents = [&](int call) {
        if (call == backBlocks - 1)
            vandrel::Cancel(s.p);
    };
    vandrel::Read(s.p);
    // The label keeps the blanks before the header's first zero; the file name not.
    EXPECT_EQ(s.window.name, "NEW GAME            ");
    // The proposed file name drops the blanks the label keeps, and adds .v64.
    EXPECT_EQ(s.window.proposedNames.back(), "NEW GAME.v64");
    const auto dump = readFile(*s.window.saveAnswer);
    ASSERT_EQ(dump.size(), std::size_t{33} << 20);
    const auto held = byteswapped(image);
    EXPECT_EQ(0, std::memcmp(held.data(), dump.data(), held.size()));
    const auto old = byteswapped(romgen::makeRom({.size = 40u << 20, .name = "OLD GAME", .seed = 7}));
    // 32 << 20 is 33554432, the length the write erased and filled. The following 1 MiB must still
    // hold the old image, swapped as the cart stores it.
    EXPECT_EQ(0, std::memcmp(old.data() + (32 << 20), dump.data() + (32 << 20), 1 << 20));
    std::filesystem::remove(*s.window.saveAnswer);
}

// Starts a default emulator and cancels a ROM read before block 0 and before block 10. Each round
// checks the file size, the size line and the cancel line.
TEST(EmulatorE2E, CancelBeforeBlockKKeepsKPlusOneBlocks)
{
    Session s;
    EmulatorProcess emu;
    ASSERT_TRUE(emu.start()) << emu.error();
    // k = 0 leaves 2048 bytes; k = 10 leaves 11 * 2048 = 22528.
    for (int k : {0, 10}) {
        s.window.saveAnswer = tempDir() + "/cancelled.v64";
        // The handler's call counter restarts for each round, so k counts from the start of that
        // read.
        s.window.events = 0;
        s.window.onEvents = [&](int call) {
            if (call == k)
                vandrel::Cancel(s.p);
        };
        s.window.log.clear();
        vandrel::Read(s.p);
        const std::size_t want = (k + 1) * 2048u;
        EXPECT_EQ(readFile(*s.window.saveAnswer).size(), want);
        // Index 2 after filtering, since "Reading..." and "Save file: ..." come first; the size
        // line is followed by the cancel line.
        EXPECT_EQ(withoutTime(s.window.log)[2], "Read size " + std::to_string(want) + " is done.");
        EXPECT_EQ(withoutTime(s.window.log)[3], "Reading is cancelled.");
    }
}

// Starts one emulator per fault option and runs the operation that meets the fault. It checks the
// error line, the closing empty line and the idle controls. For reads it also checks that the
// partial dump is removed, and for unplugging that the emulator has left and is no longer found.
TEST(EmulatorE2E, EveryInjectedFaultEndsInItsLogLine)
{
    struct Case {
        const char* what;
        EmulatorOptions options;
        int storage;
        char op; // D detect, R read, W write, E erase
        std::string line;
        // Bytes a read received before its fault; the incomplete-dump line reports this count.
        std::size_t dumpBytes; // for reads
        // Set where the emulator process exits, so its device directory and pipes must be gone
        // afterwards.
        bool goesAway;
    };
    // Builds default options and lets the given lambda set one field, so each case names only its
    // fault.
    auto opts = [](auto set) {
        EmulatorOptions o;
        set(o);
        return o;
    };
    // The read counts follow from the fault counters, because the header read takes one block: a
    // fault after 2 leaves 2048 bytes, and a fault after 3 leaves 4096.
    const Case cases[] = {
        {"wrong loopback", opts([](auto& o) { o.wrongLoopback = true; }), vandrel::ROM, 'D', "Device is not present!", 0,
         false},
        {"stall", opts([](auto& o) { o.stallAfter = 2; }), vandrel::SRAM, 'R', "Error: Quorrel does not answer", 2048,
         false},
        {"short answer", opts([](auto& o) { o.shortAfter = 2; }), vandrel::FLASHRAM, 'R', "Error: short transfer",
         2048, false},
        {"unplug while reading", opts([](auto& o) { o.unplugAfter = 3; }), vandrel::SRAM, 'R',
         "Error: Quorrel is unplugged", 4096, true},
        // More blocks than the FIFO holds, so the host must meet the empty end.
        {"unplug while writing", opts([](auto& o) { o.unplugAfter = 5; }), vandrel::ROM, 'W',
         "Error: Quorrel is unplugged", 0, true},
        {"endless erase", opts([](auto& o) { o.endlessErase = true; }), vandrel::ROM, 'E',
         "Error: erasing takes too long", 0, false},
    };
    // One 1 MiB ROM serves every case, both as the emulator's ROM and as the file the write case
    // opens.
    const std::string romFile = writeTempFile("fault.z64", romgen::makeRom({.size = 1u << 20, .name = "FAULTY"}));
    for (const auto& c : cases) {
        // A fresh Session per case gives each emulator its own runtime directory and starts each
        // log empty.
        Session s;
        EmulatorOptions o = c.options;
        o.rom = romFile;
        EmulatorProcess emu(o);
        ASSERT_TRUE(emu.start()) << emu.error();
        // Short enough to keep the stalls quick, long enough for a busy machine.
        s.link.setTransferTimeout(1500);
        s.window.storage = c.storage;
        s.window.saveAnswer = tempDir() + "/fault.dump";
        s.window.openAnswer = romFile;
        // 'E' takes the default branch: an Erase with its boolean argument false.
        switch (c.op) {
        case 'D': vandrel::Detect(s.p); break;
        case 'R': vandrel::Read(s.p); break;
        case 'W': vandrel::Write(s.p); break;
        default: vandrel::Erase(s.p, false); break;
        }
        // The line is searched for anywhere in the log, since the lines before it differ by
        // operation. On failure the whole log is printed.
        EXPECT_NE(std::find(s.window.log.begin(), s.window.log.end(), c.line), s.window.log.end())
            << c.what << ": " << ::testing::PrintToString(s.window.log);
        // Every operation, however it failed, closes its log with an empty line and hands the
        // controls back as idle.
        EXPECT_EQ(s.window.log.back(), "") << c.what;
        EXPECT_EQ(s.window.controlSets.back(), "idle") << c.what;
        if (c.op == 'R') { // the blocks read are counted, and the incomplete file is gone
            // The full size of the storage that was read: 32768 for SRAM, 98304 for FLASHRAM. No
            // read case here uses ROM.
            const std::int64_t size = c.storage == vandrel::SRAM ? 32768 : 98304;
            EXPECT_NE(std::find(s.window.log.begin(), s.window.log.end(),
                                "Error: the dump is incomplete (" + std::to_string(c.dumpBytes) + " of "
                                    + std::to_string(size) + " bytes read); " + *s.window.saveAnswer + " is removed"),
                      s.window.log.end())
                << c.what << ": " << ::testing::PrintToString(s.window.log);
            EXPECT_FALSE(std::filesystem::exists(*s.window.saveAnswer)) << c.what;
        }
        if (c.op == 'D') {
            // Even with the wrong loopback, Detect reads the header. The label holds the six
            // letters and fourteen blanks.
            EXPECT_EQ(s.window.name, "FAULTY              ") << c.what;
        }
        if (c.goesAway) {
            int status = -1;
            // Waits up to 10000 for the process to end before its leftovers are checked.
            EXPECT_TRUE(emu.waitForExit(10000, &status)) << c.what;
            EXPECT_FALSE(std::filesystem::exists(emu.devicePath())) << c.what;
            EXPECT_FALSE(emu.servesPipes()) << c.what;
            s.window.log.clear();
            // With the process gone, a new Detect finds no cart at all.
            vandrel::Detect(s.p);
            EXPECT_EQ(s.window.log.front(), "Quorrel is not found!");
        }
        std::filesystem::remove(*s.window.saveAnswer);
    }
}

// Runs once for each stop request the emulator offers. Each round writes 1000 bytes to SRAM and
// stops the process with that signal. It then checks for a clean exit, a removed device path,
// closed pipes and the SRAM saved to its file.
TEST(EmulatorE2E, SavesMemoriesOnExitAndTidiesUpOnSignals)
{
    for (int sig : EmulatorProcess::stopRequests()) {
        Session s;
        const std::string sram = tempDir() + "/kept.sra"; // need not exist yet
        // The file is removed first, so anything read after the exit can only come from the
        // emulator's save.
        std::filesystem::remove(sram);
        EmulatorOptions o;
        o.sram = sram;
        o.saveOnExit = true;
        EmulatorProcess emu(o);
        ASSERT_TRUE(emu.start()) << emu.error();
        ASSERT_TRUE(emu.servesPipes());

        // 1000 bytes, far fewer than the SRAM holds, so the saved file shows where the written
        // data ends and the padding starts.
        std::vector<std::uint8_t> data(1000, 0x5A);
        s.window.storage = vandrel::SRAM;
        s.window.openAnswer = writeTempFile("in.sra", data);
        vandrel::Write(s.p);
        // The short file is still sent as the full 32768 bytes.
        EXPECT_EQ(withoutTime(s.window.log)[2], "Write size 32768 is done.");

        ASSERT_TRUE(emu.requestStop(sig));
        int status = -1;
        ASSERT_TRUE(emu.waitForExit(10000, &status));
        // Exit status 0 is required for every signal listed.
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(std::filesystem::exists(emu.devicePath())) << sig;
        EXPECT_FALSE(emu.servesPipes()) << sig;
        const auto saved = readFile(sram);
        ASSERT_EQ(saved.size(), 131072u / 4); // the SRAM's 32 KiB
        // Byte 999 is the last one written; byte 1000 is the first padded one.
        EXPECT_EQ(saved[999], 0x5A);
        EXPECT_EQ(saved[1000], 0xFF); // the short file was padded
    }
}

// Writes a 1 MiB image to an emulator told to save its ROM on exit. It then compares the saved
// file with the swapped image and the erased rest.
TEST(EmulatorE2E, SavesTheProgrammedRomOnExit)
{
    Session s;
    const std::string saved = tempDir() + "/cart.v64";
    std::filesystem::remove(saved);
    EmulatorOptions o;
    // Passed through as raw command-line arguments.
    o.extraArgs = {"--save-rom", saved};
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.start()) << emu.error();

    const auto image = romgen::makeRom({.size = 1u << 20, .order = romgen::Order::BigEndian, .name = "SAVED GAME"});
    s.window.storage = vandrel::ROM;
    s.window.openAnswer = writeTempFile("saved.z64", image);
    vandrel::Write(s.p);
    // The ROM file appears only when the process ends, so the process is stopped, with exit code
    // 0, before the file is read.
    EXPECT_EQ(emu.stop(), 0);

    const auto cart = readFile(saved);
    ASSERT_EQ(cart.size(), std::size_t{64} << 20); // the whole ROM, as the cart holds it
    const auto held = byteswapped(image);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), cart.begin()));
    // cart[1048576] is the first byte after the written image.
    EXPECT_EQ(cart[image.size()], 0xFF); // erased beyond what was written
}

// Runs the emulator binary directly. --help must exit 0 and name each option; each bad value or
// unknown option must exit 2 with the same error prefix.
TEST(EmulatorE2E, HelpListsOptionsAndBadOptionsFail)
{
    const std::string bin = EmulatorProcess::binaryPath();
    const auto help = testsupport::runProcess({bin, "--help"}, tempDir());
    EXPECT_EQ(help.code, 0);
    for (const char* opt : {"--rom", "--sram", "--flashram", "--save-on-exit", "--save-rom", "--erase-ms", "--name", "--root",
                            "--wrong-loopback", "--stall-after", "--short-after", "--unplug-after", "--endless-erase"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    const struct {
        std::vector<std::string> args;
    } bad[] = {{{"--stall-after", "x"}}, {{"--corrupt-at", "4294967296"}}, {{"--erase-ms", "-1"}}, {{"--bogus"}}};
    for (const auto& c : bad) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::runProcess(argv, tempDir());
        EXPECT_EQ(r.code, 2) << c.args[0];
        EXPECT_NE(r.err.find("cartemu: bad option or value: "), std::string::npos) << r.err;
    }
    // The highest address there is still is one.
    EmulatorOptions o;
    o.extraArgs = {"--corrupt-at", "4294967295"};
    EmulatorProcess emu(o);
    // start() succeeding shows that the emulator accepted 4294967295.
    EXPECT_TRUE(emu.start()) << emu.error();
}

// Two emulators under the default name in one runtime directory: the second one's start fails, and
// the first keeps serving.
TEST(EmulatorE2E, ASecondEmulatorOfTheSameNameIsRefused)
{
    cartemu::PrivateRuntimeDir runtime;
    EmulatorProcess first;
    ASSERT_TRUE(first.start()) << first.error();
    EmulatorProcess second;
    EXPECT_FALSE(second.start());
    EXPECT_TRUE(first.servesPipes()); // the live one keeps its pipes

    // The first emulator still answers a detection after the refused second start.
    EXPECT_EQ(detectedLine(), "Quorrel is detected!");
}

