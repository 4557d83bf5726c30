// vandrel-cli as a separate process against the cart emulator: exit codes and
// outputs of each subcommand, --json, Ctrl+C during a dump, a write and a verify,
// a round trip through every byte order, and a verify that finds a corrupted block.
#include "tests/vandrel_cli/cli_fixture.h"

#include "common/platform/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace vandrelcli;

namespace {

TEST_F(VandrelCli, SubcommandsExitCodesAndOutputs)
{
    EmulatorOptions o;
    o.rom = image;
    auto emu = startCart(o);
    const std::string bad = dir + "/bad.z64", taken = dir + "/taken.sra", folder = dir + "/dumps";
    const std::string longSave = dir + "/long.sra";
    ASSERT_TRUE(romgen::writeRom(bad, {.size = MiB, .order = romgen::Order::Bad}));
    writeAll(taken, {1, 2, 3});
    writeAll(longSave, std::vector<std::uint8_t>(65536, 0x5A));
    fs::create_directory(folder);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out; // expected in stdout
        std::string err; // expected in stderr
    };
    const Case cases[] = {
        {{"--help"}, 0, "Exit codes:", ""},
        {{"write", "--help"}, 0, "130  interrupted", ""},
        {{"--version"}, 0, "vandrel-cli 1.", ""},
        {{}, 2, "", "A subcommand is required"},
        {{"read", "disk"}, 2, "", "disk not in {rom,sram,flash}"},
        {{"write", "rom"}, 2, "", "file is required"},
        {{"detect"}, 0, "CLI GAME", "Quorrel is detected!"},
        {{"detect", "--quiet"}, 0, "CLI GAME", ""},
        {{"list"}, 0, emu->devicePath(), ""},
        {{"--cart", dir + "/nothing-here", "detect"}, 3, "", "Quorrel is not found!"},
        {{"detect", "--cart", emu->devicePath()}, 0, "CLI GAME", ""},
        {{"write", "rom", dir + "/missing.z64", "--no-erase"}, 1, "", "Error: file can not be read"},
        {{"write", "rom", bad}, 1, "", "Error: file is not a N64 ROM"},
        {{"read", "sram", "-o", taken}, 1, "", "taken.sra exists (--force replaces it)"},
        {{"read", "sram", "-o", folder}, 0, folder + "/CLI GAME.sra", "Read size 32768 is done."},
        // The log names the file the dump becomes, not its temporary name.
        {{"read", "sram", "-o", dir + "/named.sra"}, 0, dir + "/named.sra", "Save file: " + dir + "/named.sra\n"},
        {{"read", "flash", "-o", taken, "--force"}, 0, taken, "Read size 98304 is done."},
        {{"erase", "sram"}, 0, "", "Erasing is done."},
        // SRAM takes its fixed size; the log says what of a longer file is left out.
        {{"write", "sram", longSave, "--no-erase"}, 0, "",
         "Write size 32768 is done.\nThe file is 65536 bytes; SRAM holds 32768, so its last 32768 bytes are not written.\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const Result r = runCli(c.args, dir);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\nstdout: " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\nstderr: " << r.err;
    }
    EXPECT_EQ(runCli({"detect", "--quiet"}, dir).err, "");
    EXPECT_EQ(fs::file_size(taken), 98304u); // replaced only with --force
    EXPECT_EQ(fs::file_size(folder + "/CLI GAME.sra"), 32768u);
    // No temporary file is left beside the dumps.
    for (const auto& d : {dir, folder})
        for (const auto& e : fs::directory_iterator(d))
            EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST_F(VandrelCli, JsonParsesBack)
{
    EmulatorOptions o;
    o.rom = image;
    auto emu = startCart(o);
    const Result list = runCli({"list", "--json"}, dir);
    ASSERT_EQ(list.code, 0) << list.err;
    const auto carts = nlohmann::json::parse(list.out).at("carts");
    ASSERT_EQ(carts.size(), 1u);
    EXPECT_EQ(carts[0].at("path"), emu->devicePath());
    EXPECT_EQ(carts[0].at("default"), true);

    const Result detect = runCli({"detect", "--json"}, dir);
    ASSERT_EQ(detect.code, 0) << detect.err;
    const auto d = nlohmann::json::parse(detect.out);
    EXPECT_EQ(d.at("path"), emu->devicePath());
    EXPECT_EQ(d.at("detected"), true);
    EXPECT_EQ(d.at("name").get<std::string>().substr(0, 8), "CLI GAME");
}

TEST_F(VandrelCli, NoCartOrAWrongLoopbackExitsThree)
{
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"list", "--json"}, {"detect"}, {"read", "sram", "-o", "x.sra"},
        {"write", "sram", image, "--no-erase"}, {"erase", "flash"}, {"verify", "rom", image}};
    for (const auto& args : commands) {
        const Result r = runCli(args, dir);
        EXPECT_EQ(r.code, 3) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("Quorrel is not found!"), std::string::npos) << args[0];
    }
    EXPECT_FALSE(fs::exists(dir + "/x.sra"));

    // A cart that answers the loopback test wrongly is no cart either.
    EmulatorOptions o;
    o.wrongLoopback = true;
    auto emu = startCart(o);
    const Result r = runCli({"detect"}, dir);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("Device is not present!"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(VandrelCli, InterruptedDumpAndWriteKeepWholeBlocks)
{
    auto emu = startCart();
    // The dump: the file keeps whole blocks, each as the cart holds it (erased).
    const std::string dump = dir + "/part.v64";
    // Once the temporary file beside it holds data.
    const Result read = runCli({"read", "rom", "-o", dump}, dir, [&](const std::string&) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".part.v64.") && e.file_size() > 0)
                return true;
        return false;
    });
    EXPECT_EQ(read.code, 130) << read.err;
    ASSERT_TRUE(fs::exists(dump)) << read.err;
    const auto size = fs::file_size(dump);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, 64 * MiB);
    EXPECT_EQ(size % 2048, 0u);
    EXPECT_NE(read.err.find("keeps the first " + std::to_string(size / 2048) + " whole blocks"), std::string::npos)
        << read.err;
    // The window's lines: the size read, then that it was cancelled.
    EXPECT_NE(read.err.find("Read size " + std::to_string(size) + " is done.\nReading is cancelled.\n"), std::string::npos)
        << read.err;
    const auto bytes = readAll(dump);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));

    // The write: the cart holds the image up to the reported size, the rest erased.
    const std::string big = dir + "/big.z64";
    ASSERT_TRUE(romgen::writeRom(big, {.size = 32 * MiB, .order = romgen::Order::BigEndian, .seed = 7}));
    // At once: a write outruns any wait on a fast machine.
    const Result write = runCli({"write", "rom", big, "--no-erase"}, dir, [&](const std::string& err) {
        return err.find("Writing...") != std::string::npos;
    });
    EXPECT_EQ(write.code, 130) << write.err;
    const auto at = write.err.find("Write size ");
    ASSERT_NE(at, std::string::npos) << write.err;
    const long sent = std::stol(write.err.substr(at + 11));
    EXPECT_LT(sent, long(32 * MiB));
    EXPECT_EQ(sent % 2048, 0);
    EXPECT_NE(write.err.find("interrupted; the cart holds whole blocks"), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("Write size " + std::to_string(sent) + " is done.\nWriting is cancelled.\n"), std::string::npos)
        << write.err;
    // A verify of the image finds the first difference where the write stopped
    // (the generated body has no 0xFF run at a block start there).
    const Result verify = runCli({"verify", "rom", big}, dir);
    EXPECT_EQ(verify.code, 1);
    const auto first = verify.err.find("the first at address ");
    ASSERT_NE(first, std::string::npos) << verify.err;
    const long differs = std::stol(verify.err.substr(first + 21));
    EXPECT_GE(differs, sent);
    EXPECT_LT(differs, sent + 2048);
}

TEST_F(VandrelCli, FailedDumpLeavesNothing)
{
    EmulatorOptions o;
    o.rom = image;
    o.unplugAfter = 40; // the header read, then 39 whole blocks
    auto emu = startCart(o);
    const Result r = runCli({"read", "rom", "-o", "failed.v64"}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Error: Quorrel is unplugged"), std::string::npos) << r.err;
    // The same line as in the window, naming the file asked for.
    EXPECT_NE(r.err.find("Error: the dump is incomplete (79872 of 67108864 bytes read); failed.v64 is removed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.is_directory() || e.path() == image) << e.path() << " is left";
}

// --force over the user's file, and the dump fails: the file was never touched,
// and the line says so instead of calling it removed.
TEST_F(VandrelCli, FailedDumpOverAFileSaysTheFileIsKept)
{
    struct Case {
        const char* storage;
        const char* name;
        long unplugAfter;
        std::string line;
    };
    const Case cases[] = {
        {"flash", "x.fla", 20,
         "Error: the dump is incomplete (38912 of 98304 bytes read); the incomplete dump is removed, and x.fla is "
         "kept as it was\n"},
        {"rom", "Game \xe2\x98\x85.v64", 40,
         "Error: the dump is incomplete (79872 of 67108864 bytes read); the incomplete dump is removed, and "
         "Game \xe2\x98\x85.v64 is kept as it was\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = dir + "/" + c.storage;
        fs::create_directories(work);
        std::vector<std::uint8_t> users(5000);
        for (std::size_t i = 0; i < users.size(); ++i)
            users[i] = std::uint8_t(i * 31 + 7);
        writeAll(work + "/" + c.name, users);
        EmulatorOptions o;
        o.rom = image;
        o.unplugAfter = c.unplugAfter;
        auto emu = startCart(o);
        const Result r = runCli({"read", c.storage, "-o", c.name, "--force"}, work);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is removed\n"), std::string::npos) << r.err;
        EXPECT_EQ(readAll(work + "/" + c.name), users);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(work))
            left.push_back(textOf(e.path().filename()));
        EXPECT_EQ(left, std::vector<std::string>{c.name});
    }
}

TEST_F(VandrelCli, InterruptedVerifyTellsTheDifferencesSoFar)
{
    // A blank cart against an image: the differences start at the first block.
    auto emu = startCart();
    const std::string big = dir + "/big.z64";
    ASSERT_TRUE(romgen::writeRom(big, {.size = 32 * MiB, .order = romgen::Order::BigEndian, .seed = 9}));
    // Ctrl+C a moment after the comparison starts, so some blocks are compared
    // (a 32 MiB comparison takes far longer than that moment).
    const Result r = runCli({"verify", "rom", big}, dir, [](const std::string& err) {
        if (err.find("Verifying...") == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    });
    EXPECT_EQ(r.code, 130) << r.err;
    const std::string head = "Error: verify found ";
    const auto at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const long blocks = std::stol(r.err.substr(at + head.size()));
    const std::string middle = " differing blocks in the first ";
    const auto in = r.err.find(middle, at);
    ASSERT_NE(in, std::string::npos) << r.err;
    const long compared = std::stol(r.err.substr(in + middle.size()));
    EXPECT_GE(blocks, 1);
    EXPECT_EQ(compared % 2048, 0);
    EXPECT_LE(blocks, compared / 2048);
    EXPECT_LT(compared, long(32 * MiB));
    EXPECT_NE(r.err.find(" bytes, the first at address 0\nVerifying is cancelled.\n", in), std::string::npos) << r.err;
}

TEST_F(VandrelCli, RoundTripThroughEveryByteOrder)
{
    std::vector<std::uint8_t> dumped;
    {
        EmulatorOptions o;
        o.rom = image;
        auto emu = startCart(o);
        const Result r = runCli({"read", "rom", "-q"}, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "CLI GAME.v64\n");
        EXPECT_EQ(r.err, "");
        dumped = readAll(dir + "/CLI GAME.v64");
        ASSERT_EQ(dumped.size(), 64 * MiB);
        EXPECT_EQ(std::vector<std::uint8_t>(dumped.begin(), dumped.begin() + MiB),
                  fromByteswapped(readAll(image), romgen::Order::BigEndian)) // BE <-> BS is its own inverse
            << "the dump is the image, byteswapped";
        dumped.resize(MiB); // the image; the rest is erased flash
    }
    for (auto order : {romgen::Order::Byteswapped, romgen::Order::BigEndian, romgen::Order::LittleEndian,
                       romgen::Order::Wordswapped}) {
        SCOPED_TRACE(static_cast<int>(order));
        const std::string file = dir + "/order.bin";
        writeAll(file, fromByteswapped(dumped, order));
        auto blank = startCart(); // a fresh cart, so the write alone puts the image there
        const Result w = runCli({"write", "rom", file, "--no-erase", "--verify"}, dir);
        EXPECT_EQ(w.code, 0) << w.err;
        EXPECT_NE(w.err.find("Write size 1048576 is done."), std::string::npos) << w.err;
        EXPECT_NE(w.err.find("Verify is done."), std::string::npos) << w.err;
        // The whole dump: past the image both carts read as erased.
        const Result v = runCli({"verify", "rom", dir + "/CLI GAME.v64"}, dir);
        EXPECT_EQ(v.code, 0) << v.err;
        EXPECT_NE(v.err.find("Verify is done."), std::string::npos) << v.err;
    }
}

// Every memory dumped is the emulator's memory byte for byte, and every memory
// written with --verify is what the emulator holds afterwards, as it saves it.
TEST_F(VandrelCli, DumpsAndVerifiedWritesAreTheCartsMemoryByteForByte)
{
    const auto pattern = [](std::size_t size, unsigned seed) {
        std::vector<std::uint8_t> v(size);
        for (std::size_t i = 0; i < size; ++i)
            v[i] = std::uint8_t((i * 2654435761u + seed) >> 7);
        return v;
    };
    const std::string sram = dir + "/cart.sra", flash = dir + "/cart.fla", savedRom = dir + "/saved.v64";
    const auto sramHeld = pattern(32768, 1), flashHeld = pattern(131072, 2); // the chip is 128 KiB
    writeAll(sram, sramHeld);
    writeAll(flash, flashHeld);
    EmulatorOptions o;
    o.rom = image;
    o.sram = sram;
    o.flashRam = flash;
    o.saveOnExit = true;
    o.extraArgs = {"--save-rom", savedRom};
    auto emu = startCart(o);

    const struct {
        const char* memory;
        std::vector<std::uint8_t> want;
    } dumps[] = {
        {"sram", sramHeld},
        {"flash", {flashHeld.begin(), flashHeld.begin() + 98304}},
        {"rom", [&] {
             auto rom = fromByteswapped(readAll(image), romgen::Order::BigEndian); // held byteswapped
             rom.resize(64 * MiB, 0xFF);
             return rom;
         }()},
    };
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.memory);
        const std::string file = dir + "/dump-" + d.memory;
        const Result r = runCli({"read", d.memory, "-o", file}, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(readAll(file) == d.want);
    }

    const auto sramNew = pattern(32768, 3), flashNew = pattern(98304, 4);
    const auto romNew = romgen::makeRom({.size = 2 * MiB, .order = romgen::Order::BigEndian, .name = "WRITTEN", .seed = 5});
    writeAll(dir + "/new.sra", sramNew);
    writeAll(dir + "/new.fla", flashNew);
    writeAll(dir + "/new.n64", fromByteswapped(fromByteswapped(romNew, romgen::Order::BigEndian),
                                               romgen::Order::LittleEndian));
    for (const auto& [memory, file] : {std::pair{"sram", "new.sra"}, {"flash", "new.fla"}, {"rom", "new.n64"}}) {
        SCOPED_TRACE(memory);
        const Result w = runCli({"write", memory, dir + "/" + file, "--verify"}, dir);
        EXPECT_EQ(w.code, 0) << w.err;
        EXPECT_NE(w.err.find("Verify is done."), std::string::npos) << w.err;
    }
    ASSERT_EQ(emu->stop(), 0);
    EXPECT_TRUE(readAll(sram) == sramNew);
    const auto flashSaved = readAll(flash);
    ASSERT_EQ(flashSaved.size(), 131072u);
    EXPECT_TRUE(std::equal(flashNew.begin(), flashNew.end(), flashSaved.begin()));
    auto romWant = fromByteswapped(romNew, romgen::Order::BigEndian);
    romWant.resize(64 * MiB, 0xFF); // the old image lay within the new one's size, which was erased
    EXPECT_TRUE(readAll(savedRom) == romWant);
}

TEST_F(VandrelCli, VerifyFindsACorruptedBlock)
{
    EmulatorOptions o;
    o.extraArgs = {"--corrupt-at", "300001", "--corrupt-at", "700000"};
    auto emu = startCart(o);
    const std::string want = "Error: verify found 2 differing blocks, the first at address 300001";
    const Result w = runCli({"write", "rom", image, "--no-erase", "--verify"}, dir);
    EXPECT_EQ(w.code, 1);
    EXPECT_NE(w.err.find(want), std::string::npos) << w.err;
    const Result v = runCli({"verify", "rom", image, "--quiet"}, dir);
    EXPECT_EQ(v.code, 1);
    EXPECT_EQ(v.err, want + "\n");
}

// Usage errors and refusals in the user's terms, each naming what is wrong,
// the program's name first, in the order things happened.
TEST_F(VandrelCli, MessagesSayWhatIsWrong)
{
    EmulatorOptions o;
    o.rom = image;
    auto emu = startCart(o);
    const std::string folder = dir + "/folder";
    fs::create_directory(folder);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;    // expected in stderr
        std::string notErr; // never in stderr
    };
    std::vector<Case> cases = {
        {{"bogus"}, 2, "vandrel-cli: 'bogus' is not a vandrel-cli command", "subcommand is required"},
        {{"--cart", emu->devicePath(), "bogus", "rom"}, 2, "vandrel-cli: 'bogus' is not a vandrel-cli command", ""},
        {{}, 2, "vandrel-cli: A subcommand is required", ""},
        {{"read", "disk"}, 2, "vandrel-cli: memory: disk not in {rom,sram,flash}", ""},
        {{"write", "rom"}, 2, "vandrel-cli: file is required", ""},
        {{"write", "rom", dir + "/missing.z64", "--no-erase"}, 1,
         "Error: file can not be read: No such file or directory", ""},
        {{"write", "sram", folder, "--no-erase"}, 1, "Error: file can not be read: Is a directory", ""},
        {{"verify", "rom", folder}, 1, "Error: file can not be read: Is a directory", ""},
        {{"read", "sram", "-o", dir + "/nowhere/x.sra"}, 1, "cannot create " + dir + "/nowhere/x.sra: no folder " + dir + "/nowhere", ""},
        {{"read", "sram", "-o", image + "/x.sra"}, 1, "cannot create " + image + "/x.sra: " + image + " is not a folder", ""},
    };
    // A folder that is there but takes no new files, where the system has one
    // (asked as the program asks, through the file seam; on Windows "/proc" is
    // no absolute path: it lies on the working folder's drive).
    if (const auto proc = platform::files::statusOfPath("/proc");
        fs::path("/proc").is_absolute() && proc && proc->folder)
        cases.push_back({{"read", "sram", "-o", "/proc/x.sra"}, 1,
                         "vandrel-cli: cannot create /proc/x.sra: /proc does not take new files", "No such file or directory"});
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const Result r = runCli(c.args, dir);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\nstderr: " << r.err;
        if (!c.notErr.empty()) {
            EXPECT_EQ(r.err.find(c.notErr), std::string::npos) << shown << "\nstderr: " << r.err;
        }
    }
    // The positional shows as the words it takes, without the check's own text.
    const Result help = runCli({"read", "--help"}, dir);
    EXPECT_NE(help.out.find("memory rom|sram|flash"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(":{rom"), std::string::npos) << help.out;
    EXPECT_NE(runCli({"--help"}, dir).out.find("3    no cart answers"), std::string::npos);

    // The proposed name is taken: the refusal comes first, then the operation's line.
    writeAll(dir + "/CLI GAME.sra", {1, 2, 3});
    const Result taken = runCli({"read", "sram"}, dir);
    EXPECT_EQ(taken.code, 1) << taken.err;
    const auto refusal = taken.err.find("CLI GAME.sra exists (--force replaces it)");
    const auto save = taken.err.find("You should save file.");
    ASSERT_NE(refusal, std::string::npos) << taken.err;
    ASSERT_NE(save, std::string::npos) << taken.err;
    EXPECT_LT(refusal, save) << taken.err;
    EXPECT_EQ(readAll(dir + "/CLI GAME.sra"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// The game name comes from the cart: on a terminal its control bytes are shown
// escaped and its padding left off; JSON keeps it, with exact bytes beside a
// name that is not UTF-8.
TEST_F(VandrelCli, DetectShowsTheCartsNameSafely)
{
    struct Case {
        std::string name; // header bytes
        std::string text; // detect's line
        std::string json; // "name" in --json
        std::string bytes; // "nameBytes", or empty when there is none
    };
    const Case cases[] = {
        {std::string("EV\x1b[2JIL   \0X", 13), "EV\\033[2JIL", "EV\x1b[2JIL   ", ""},
        // The header pads a name with blanks to 20 bytes; JSON keeps them.
        {"TWO\nLINES", "TWO\\nLINES", "TWO\nLINES" + std::string(11, ' '), ""},
        {"CAF\xC9 ROM", "CAF\\311 ROM", "CAF\xEF\xBF\xBD ROM" + std::string(12, ' '), "CAF%C9 ROM" + std::string(12, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir + "/named.z64";
        ASSERT_TRUE(romgen::writeRom(file, {.size = MiB, .order = romgen::Order::BigEndian, .name = c.name}));
        EmulatorOptions o;
        o.rom = file;
        auto emu = startCart(o);
        const Result text = runCli({"detect"}, dir);
        EXPECT_EQ(text.code, 0) << text.err;
        EXPECT_EQ(text.out, c.text + "\n");
        const Result json = runCli({"detect", "--json"}, dir);
        ASSERT_EQ(json.code, 0) << json.err;
        const auto d = nlohmann::json::parse(json.out);
        EXPECT_EQ(d.at("name"), c.json);
        if (c.bytes.empty())
            EXPECT_FALSE(d.contains("nameBytes"));
        else
            EXPECT_EQ(d.value("nameBytes", ""), c.bytes);
    }
}

} // namespace
