// vandrel-cli through the real libusb transport: the cart sits on a simulated USB
// bus (cartemu --usb, a umockdev test bed) and the program runs under umockdev's
// preload. The same steps also run over the emulated FIFOs, and both must give the
// same exit codes, log lines and files. Then two carts on the bus, the system in
// the way (permission, a busy interface, a vanished device), faults on the wire and
// Ctrl+C during a dump and a write (to cartemu alone or its whole group), Ctrl+Z.
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "tests/support/run_process.h"
#include "tests/vandrel_cli/cli_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using cartemu::EmulatorOptions;
using cartemu::EmulatorProcess;

namespace {

constexpr std::size_t MiB = 1u << 20;
const std::string Cli = VANDREL_CLI_PATH;

using Result = testsupport::ProcessResult;
using testsupport::Trigger;

// Runs argv in cwd and collects its output; with interruptWhen, SIGINT goes to the
// process once that holds of its stderr so far. The preload and an ASan build
// disagree on who comes first in the link order: tell ASan to let it be. With
// toGroup, SIGINT goes to the process group the program leads, as from a terminal.
Result run(const std::vector<std::string>& args, const std::string& cwd, const Trigger& interruptWhen = {},
           bool toGroup = false)
{
    return testsupport::runProcess(
        args, cwd, interruptWhen, std::chrono::seconds(400),
        [] {
            std::string asan = "verify_asan_link_order=0";
            if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
                asan = std::string(old) + ":" + asan;
            ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        },
        toGroup);
}

// cartemu --usb OPTIONS -- PROGRAM...
Result onBus(const std::vector<std::string>& options, const std::vector<std::string>& program, const std::string& cwd,
             const Trigger& interruptWhen = {}, bool toGroup = false)
{
    std::vector<std::string> args{EmulatorProcess::binaryPath(), "--usb", "--erase-ms", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return run(args, cwd, interruptWhen, toGroup);
}

std::vector<std::uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("Time: "))
            out.push_back(l);
    return out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class UsbBus : public ::testing::Test {
protected:
    cartemu::PrivateRuntimeDir runtime;
    std::string dir = runtime.path();
    std::string image = dir + "/game.z64"; // 1 MiB BigEndian image named "CLI GAME"
    std::string sram = dir + "/cart.sra", flash = dir + "/cart.fla";

    void SetUp() override
    {
        if (!CARTEMU_HAS_USB)
            GTEST_SKIP() << "cartemu was built without umockdev (libumockdev-dev): no simulated USB bus";
        ASSERT_TRUE(romgen::writeRom(image, {.size = MiB, .order = romgen::Order::BigEndian, .name = "CLI GAME"}));
        std::vector<std::uint8_t> s(32768), f(131072);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = std::uint8_t(i * 7 + 3);
        for (std::size_t i = 0; i < f.size(); ++i)
            f[i] = std::uint8_t(i * 13 + 1);
        writeAll(sram, s);
        writeAll(flash, f);
    }
    std::string workDir(const std::string& name)
    {
        const std::string d = dir + "/" + name;
        fs::create_directories(d);
        return d;
    }
};

using vandrelcli::fromByteswapped; // each 4-byte group of a Byteswapped image in another order

} // namespace

TEST_F(UsbBus, EveryOperationGivesWhatTheFifosGive)
{
    // The images to send: a new game in each byte order, new SRAM and FLASHRAM.
    const std::string in = workDir("in");
    std::vector<std::uint8_t> newSram(32768, 0x3C), newFlash(98304);
    for (std::size_t i = 0; i < newFlash.size(); ++i)
        newFlash[i] = std::uint8_t(i >> 5);
    writeAll(in + "/new.sra", newSram);
    writeAll(in + "/new.fla", newFlash);
    ASSERT_TRUE(romgen::writeRom(in + "/other.z64", {.size = MiB, .order = romgen::Order::BigEndian,
                                                    .name = "OTHER GAME", .seed = 9}));
    // BE <-> BS is its own inverse: this is the image as the cart holds it.
    const auto other = fromByteswapped(readAll(in + "/other.z64"), romgen::Order::BigEndian);

    const char* orders[] = {"bs", "be", "le", "ws"};
    for (int o = 0; o < 4; ++o) {
        static constexpr romgen::Order order[] = {romgen::Order::Byteswapped, romgen::Order::BigEndian,
                                                  romgen::Order::LittleEndian, romgen::Order::Wordswapped};
        writeAll(in + "/other." + orders[o], fromByteswapped(other, order[o]));
    }

    struct Step {
        std::vector<std::string> args;
        int code;          // on both transports
        std::string line;  // in the log of both
        std::string file;  // written by the step, compared byte by byte
    };
    const std::vector<Step> steps = {
        {{"detect"}, 0, "Quorrel is detected!", ""},
        {{"read", "sram", "-o", "s1.sra"}, 0, "Read size 32768 is done.", "s1.sra"},
        {{"read", "flash", "-o", "f1.fla"}, 0, "Read size 98304 is done.", "f1.fla"},
        {{"verify", "rom", image}, 0, "Verify is done.", ""},
        {{"write", "sram", in + "/new.sra", "--no-erase"}, 0, "Write size 32768 is done.", ""},
        {{"read", "sram", "-o", "s2.sra"}, 0, "Read size 32768 is done.", "s2.sra"},
        {{"write", "flash", in + "/new.fla", "--no-erase", "--verify"}, 0, "Verify is done.", ""},
        {{"read", "flash", "-o", "f2.fla"}, 0, "Read size 98304 is done.", "f2.fla"},
        {{"write", "rom", in + "/other.bs", "--no-erase", "--verify"}, 0, "Write size 1048576 is done.", ""},
        {{"write", "rom", in + "/other.be", "--no-erase", "--verify"}, 0, "Verify is done.", ""},
        {{"write", "rom", in + "/other.le", "--no-erase", "--verify"}, 0, "Verify is done.", ""},
        {{"write", "rom", in + "/other.ws", "--no-erase", "--verify"}, 0, "Verify is done.", ""},
        {{"verify", "rom", image}, 1, "Error: verify found", ""},
        {{"detect"}, 0, "Quorrel is detected!", ""},
        {{"erase", "sram"}, 0, "Erasing is done.", ""},
        {{"read", "sram", "-o", "s3.sra"}, 0, "Read size 32768 is done.", "s3.sra"},
        // The ROM reads back through verify (1 MiB); a whole 64 MiB dump over the
        // simulated bus takes minutes, see bench/usb and the Ctrl+C test below.
        {{"verify", "rom", in + "/other.z64"}, 0, "Verify is done.", ""},
    };
    // One shell runs every step against one cart, marking where each one ends.
    std::string script;
    for (const auto& s : steps) {
        script += quoted(Cli);
        for (const auto& a : s.args)
            script += " " + quoted(a);
        script += "; echo \"== exit $?\" >&2; echo \"== exit\"\n";
    }
    const std::vector<std::string> program{"/bin/sh", "-c", script};

    const std::string fifoDir = workDir("fifo"), usbDir = workDir("usb");
    EmulatorOptions o;
    o.rom = image;
    o.sram = sram;
    o.flashRam = flash;
    Result fifo;
    {
        EmulatorProcess emu(o);
        ASSERT_TRUE(emu.start()) << emu.error();
        fifo = run(program, fifoDir);
    }
    const Result usb = onBus({"--rom", image, "--sram", sram, "--flashram", flash}, program, usbDir);
    ASSERT_EQ(usb.code, 0) << usb.err;

    // Split both logs at the markers, step by step.
    auto split = [](const std::string& text) {
        std::vector<std::string> parts(1);
        for (const auto& l : lines(text)) {
            if (l.starts_with("== exit")) {
                parts.back() += l + "\n";
                parts.emplace_back();
            } else {
                parts.back() += l + "\n";
            }
        }
        return parts;
    };
    const auto fifoErr = split(fifo.err), usbErr = split(usb.err);
    const auto fifoOut = split(fifo.out), usbOut = split(usb.out);
    ASSERT_EQ(usbErr.size(), steps.size() + 1) << usb.err;
    ASSERT_EQ(fifoErr.size(), steps.size() + 1) << fifo.err;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        std::string shown;
        for (const auto& a : s.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_TRUE(contains(usbErr[i], "== exit " + std::to_string(s.code) + "\n")) << usbErr[i];
        EXPECT_TRUE(contains(usbErr[i], s.line)) << usbErr[i];
        EXPECT_EQ(usbErr[i], fifoErr[i]);
        EXPECT_EQ(usbOut[i], fifoOut[i]);
        if (!s.file.empty()) {
            const auto a = readAll(fifoDir + "/" + s.file), b = readAll(usbDir + "/" + s.file);
            EXPECT_FALSE(b.empty());
            EXPECT_TRUE(a == b) << s.file << " differs between the transports";
        }
    }
    // And the files hold what the cart should: the test's own view of it.
    EXPECT_EQ(readAll(usbDir + "/s1.sra"), readAll(sram));
    auto flashHeld = readAll(flash);
    flashHeld.resize(98304); // the part of the chip the host uses
    EXPECT_EQ(readAll(usbDir + "/f1.fla"), flashHeld);
    EXPECT_EQ(readAll(usbDir + "/s2.sra"), newSram);
    EXPECT_EQ(readAll(usbDir + "/f2.fla"), newFlash);
    EXPECT_EQ(readAll(usbDir + "/s3.sra"), std::vector<std::uint8_t>(32768, 0xFF));
}

TEST_F(UsbBus, TwoCartsAreListedByPortAndTheFirstIsTheDefault)
{
    const std::string second = dir + "/second.z64";
    ASSERT_TRUE(romgen::writeRom(second, {.size = MiB, .order = romgen::Order::LittleEndian, .name = "SECOND CART"}));
    const std::string usb1 = "usb#vid_0a3c&pid_0002#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string usb2 = "usb#vid_0a3c&pid_0002#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // An emulated cart as well: USB carts come first, then the emulated ones.
    const std::string third = dir + "/third.z64";
    ASSERT_TRUE(romgen::writeRom(third, {.size = MiB, .order = romgen::Order::BigEndian, .name = "FIFO CART"}));
    EmulatorOptions o;
    o.rom = third;
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.start()) << emu.error();

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, usb1 + "\n" + usb2 + "\n" + emu.devicePath() + "\n"},
        {{"detect"}, "CLI GAME\n"},
        {{"--cart", usb2, "detect"}, "SECOND CART\n"},
        {{"--cart", usb1, "detect"}, "CLI GAME\n"},
        {{"--cart", emu.devicePath(), "detect"}, "FIFO CART\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> program{Cli};
        program.insert(program.end(), c.args.begin(), c.args.end());
        const Result r = onBus({"--rom", image, "--another-cart", second}, program, dir);
        EXPECT_EQ(r.code, 0) << c.args.back() << "\n" << r.err;
        // detect prints the cart's name without the blanks that pad it
        EXPECT_EQ(r.out, c.out);
    }
    const Result json = onBus({"--rom", image, "--another-cart", second}, {Cli, "list", "--json"}, dir);
    ASSERT_EQ(json.code, 0) << json.err;
    const auto carts = nlohmann::json::parse(json.out).at("carts");
    ASSERT_EQ(carts.size(), 3u);
    EXPECT_EQ(carts[0].at("path"), usb1);
    EXPECT_EQ(carts[0].at("default"), true);
    EXPECT_EQ(carts[1].at("default"), false);
    EXPECT_EQ(carts[2].at("default"), false);
}

TEST_F(UsbBus, ThePlugSaysWhyAPresentCartCannotBeOpened)
{
    // The texts point the user at files of this project: they must be there.
    const std::string readme(std::istreambuf_iterator<char>(std::ifstream(std::string(N64_SOURCE_DIR) + "/README.md").rdbuf()),
                             {});
    EXPECT_TRUE(contains(readme, "\n## The real cart without root (Linux)\n"));
    EXPECT_TRUE(fs::exists(std::string(N64_SOURCE_DIR) + "/packaging/udev/70-vandrel-cart.rules"));

    struct Case {
        const char* fault;
        std::vector<std::string> reason; // parts of the line under "Quorrel is not found!"
    };
    const Case cases[] = {
        {"--deny-open",
         {"Reason: the cart is plugged in, but this user has no permission to open it.", "70-vandrel-cart.rules",
          "packaging/udev/70-vandrel-cart.rules", "\"The real cart without root (Linux)\" in the README"}},
        {"--claimed-elsewhere", {"Reason: the cart is plugged in, but another program holds it."}},
        {"--gone-on-claim", {"Reason: the cart went away while it was being opened."}},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"detect"}, {"detect", "--quiet"}, {"read", "sram", "-o", "x.sra"}, {"write", "sram", sram, "--no-erase"},
        {"erase", "flash"}, {"verify", "rom", image}};
    for (const auto& c : cases) {
        for (const auto& args : commands) {
            std::vector<std::string> program{Cli};
            program.insert(program.end(), args.begin(), args.end());
            const Result r = onBus({"--rom", image, c.fault}, program, dir);
            SCOPED_TRACE(std::string(c.fault) + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
            EXPECT_EQ(r.code, 3) << r.err;
            const auto at = r.err.find("Quorrel is not found!\nReason: ");
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string reason = r.err.substr(at + 22, r.err.find('\n', at + 22) - (at + 22));
            for (const auto& part : c.reason)
                EXPECT_TRUE(contains(reason, part)) << reason;
        }
    }
    EXPECT_FALSE(fs::exists(dir + "/x.sra"));
    // Without a fault the same cart opens: the reason was the system's, not the cart's.
    EXPECT_EQ(onBus({"--rom", image}, {Cli, "detect"}, dir).code, 0);
}

TEST_F(UsbBus, FaultsOnTheWireEndAsOnTheFifos)
{
    struct Case {
        const char* what;
        std::vector<std::string> faults; // cartemu options; the FIFO path has the core's alone
        std::vector<std::string> args;
        int code;
        std::string line;
        bool sameOnFifos; // the fault exists on both transports
    };
    const Case cases[] = {
        {"unplug during a dump", {"--unplug-after", "3"}, {"read", "sram", "-o", "d.sra"}, 1,
         "Error: Quorrel is unplugged", true},
        {"unplug during a write", {"--unplug-after", "5"}, {"write", "rom", image, "--no-erase"}, 1,
         "Error: Quorrel is unplugged", true},
        {"no answer", {"--stall-after", "2"}, {"read", "sram", "-o", "d.sra"}, 1, "Error: Quorrel does not answer",
         true},
        {"short reply", {"--short-after", "2"}, {"read", "flash", "-o", "d.fla"}, 1, "Error: short transfer", true},
        {"halted once, cleared", {"--halt-after", "3"}, {"read", "sram", "-o", "d.sra"}, 0, "Read size 32768 is done.",
         false},
        {"halted again after the clear", {"--halt-after", "3", "--halt-times", "2"}, {"read", "sram", "-o", "d.sra"}, 1,
         "Error: Quorrel stalls (the endpoint stayed halted after a clear)", false},
        {"late but in time", {"--late-ms", "150"}, {"read", "sram", "-o", "d.sra"}, 0, "Read size 32768 is done.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> program{Cli};
        program.insert(program.end(), c.args.begin(), c.args.end());
        const std::string usbDir = workDir(std::string("usb-") + c.what);
        std::vector<std::string> options{"--rom", image, "--sram", sram, "--flashram", flash};
        options.insert(options.end(), c.faults.begin(), c.faults.end());
        const Result usb = onBus(options, program, usbDir);
        EXPECT_EQ(usb.code, c.code) << usb.err;
        EXPECT_TRUE(contains(usb.err, c.line + "\n")) << usb.err;
        const auto files = [](const std::string& d) {
            std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
            for (const auto& e : fs::directory_iterator(d))
                out.emplace_back(e.path().filename().string(), readAll(e.path().string()));
            std::sort(out.begin(), out.end());
            return out;
        };
        if (c.sameOnFifos) {
            EmulatorOptions o;
            o.rom = image;
            o.sram = sram;
            o.flashRam = flash;
            for (std::size_t i = 0; i + 1 < c.faults.size(); i += 2)
                o.extraArgs.insert(o.extraArgs.end(), {c.faults[i], c.faults[i + 1]});
            EmulatorProcess emu(o);
            ASSERT_TRUE(emu.start()) << emu.error();
            const std::string fifoDir = workDir(std::string("fifo-") + c.what);
            const Result fifo = run(program, fifoDir);
            EXPECT_EQ(lines(usb.err), lines(fifo.err));
            EXPECT_EQ(usb.out, fifo.out);
            EXPECT_EQ(files(usbDir), files(fifoDir)) << "what the failed dump leaves";
        } else if (c.code == 0) {
            EXPECT_EQ(readAll(usbDir + "/d.sra"), readAll(sram));
        } else {
            EXPECT_TRUE(files(usbDir).empty());
        }
    }
    // After an unplug the cart is gone from the bus: the next program finds none.
    const Result after = onBus({"--rom", image, "--unplug-after", "3"},
                               {"/bin/sh", "-c", quoted(Cli) + " read sram -o d.sra; " + quoted(Cli) + " list"},
                               workDir("after-unplug"));
    EXPECT_EQ(after.code, 3) << after.err;
    EXPECT_EQ(after.out, "");
}

TEST_F(UsbBus, CtrlCDuringADumpKeepsWholeBlocks)
{
    const std::string d = workDir("cancel");
    // Once the temporary file beside the dump holds data.
    const Result r = onBus({"--rom", image}, {Cli, "read", "rom", "-o", "part.v64"}, d, [&](const std::string&) {
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename().string().starts_with(".part.v64.") && e.file_size() > 0)
                return true;
        return false;
    });
    EXPECT_EQ(r.code, 130) << r.err;
    ASSERT_TRUE(fs::exists(d + "/part.v64")) << r.err;
    const auto size = fs::file_size(d + "/part.v64");
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, 64 * MiB);
    EXPECT_EQ(size % 2048, 0u);
    EXPECT_TRUE(contains(r.err, "keeps the first " + std::to_string(size / 2048) + " whole blocks")) << r.err;
    // The blocks it kept are the cart's: the image byteswapped, erased beyond it.
    const auto bytes = readAll(d + "/part.v64");
    const auto held = fromByteswapped(readAll(image), romgen::Order::BigEndian);
    const std::size_t n = std::min(bytes.size(), held.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(n), held.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + std::ptrdiff_t(n), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// Ctrl+C in a terminal reaches cartemu and its program at once. The program must
// get it once (a second one ends it on the spot), say its closing lines, and
// cartemu must serve it until then and add nothing of its own.
TEST_F(UsbBus, CtrlCDuringAWriteLetsTheProgramFinishItsLines)
{
    const std::string big = dir + "/big.z64";
    ASSERT_TRUE(romgen::writeRom(big, {.size = 32 * MiB, .order = romgen::Order::BigEndian, .seed = 7}));
    struct Case {
        const char* what;
        bool toGroup;
    };
    for (const Case c : {Case{"Ctrl+C to the whole group", true}, Case{"SIGINT to cartemu alone", false}}) {
        SCOPED_TRACE(c.what);
        // A moment into the write, when blocks are on their way (at "Writing..."
        // itself both signals may still merge into one).
        std::optional<std::chrono::steady_clock::time_point> writing;
        const auto midWrite = [&](const std::string& err) {
            if (!writing && contains(err, "Writing...\n"))
                writing = std::chrono::steady_clock::now();
            return writing && std::chrono::steady_clock::now() - *writing > std::chrono::milliseconds(300);
        };
        const Result r = onBus({}, {Cli, "write", "rom", big, "--no-erase"}, workDir("write"), midWrite, c.toGroup);
        EXPECT_EQ(r.code, 130) << r.err;
        const auto at = r.err.find("Write size ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string sent = std::to_string(std::stol(r.err.substr(at + 11)));
        EXPECT_TRUE(contains(r.err, "Write size " + sent + " is done.\nWriting is cancelled.\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "vandrel-cli: interrupted; the cart holds whole blocks up to the Write size above\n"))
            << r.err;
        // Quietly: no warning from the bus, no line of cartemu's.
        EXPECT_FALSE(contains(r.err, "CRITICAL")) << r.err;
        EXPECT_FALSE(contains(r.err, "cartemu:")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// The state letter of a process in /proc ('T' stopped, 'S' sleeping, ...), or 0.
char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The one child of `parent`, found through /proc; -1 when there is none.
pid_t childOf(pid_t parent)
{
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            return pid_t(std::stol(name));
    }
    return -1;
}

} // namespace

// Ctrl+Z from a terminal reaches cartemu's group: the program stops with it,
// both go on with fg (SIGCONT to the group), and a Ctrl+C after that still
// ends the program with its closing lines.
TEST_F(UsbBus, CtrlZStopsTheProgramWithCartemuAndFgContinuesBoth)
{
    const std::string big = dir + "/big.z64";
    ASSERT_TRUE(romgen::writeRom(big, {.size = 32 * MiB, .order = romgen::Order::BigEndian, .seed = 7}));
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    const std::vector<std::string> args{EmulatorProcess::binaryPath(), "--usb", "--erase-ms", "0", "--", Cli,
                                        "write", "rom", big, "--no-erase"};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        testsupport::execOrExit(args);
    }
    ::setpgid(pid, pid);
    ::close(errPipe[1]);
    std::string err;
    const auto readFor = [&](std::chrono::milliseconds span, const std::string& until = {}) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end && (until.empty() || !contains(err, until))) {
            pollfd p{errPipe[0], POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                err.append(buf, std::size_t(n));
            }
        }
    };
    readFor(std::chrono::seconds(60), "Writing...\n");
    ASSERT_TRUE(contains(err, "Writing...\n")) << err;
    readFor(std::chrono::milliseconds(300));
    const pid_t program = childOf(pid);
    ASSERT_GT(program, 0);

    ASSERT_EQ(::kill(-pid, SIGTSTP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    char state = 0;
    for (int i = 0; i < 100 && (state = processState(program)) != 'T'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state, 'T') << "the program runs on while cartemu is stopped";

    ASSERT_EQ(::kill(-pid, SIGCONT), 0);
    for (int i = 0; i < 100 && (state = processState(program)) == 'T'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(state, 'T') << "the program stays stopped after fg";
    readFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(contains(err, "Write size ")) << "the write ended before the Ctrl+C: " << err;

    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    readFor(std::chrono::seconds(60), "the Write size above\n");
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(errPipe[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << err;
    EXPECT_TRUE(contains(err, "Writing is cancelled.\n")) << err;
    EXPECT_TRUE(contains(err, "vandrel-cli: interrupted; the cart holds whole blocks up to the Write size above\n"))
        << err;
    EXPECT_FALSE(contains(err, "CRITICAL")) << err;
}
