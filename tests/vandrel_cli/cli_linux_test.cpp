// vandrel-cli where Linux alone can set the scene: a sandbox in which libusb
// cannot start, and the emulator catalog found through XDG_DATA_DIRS.
#include "tests/vandrel_cli/cli_fixture.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdlib>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vandrelcli;

namespace {

// A sandbox that refuses netlink sockets: libusb cannot watch for devices, and
// its init fails (the locked-down case users meet). False where no filter can
// be set on this architecture.
bool refuseNetlinkSockets()
{
#if defined(__x86_64__)
    constexpr std::uint32_t Arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t Arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

TEST_F(VandrelCli, SaysWhyWhenUsbCannotStart)
{
    const auto sandboxed = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{VANDREL_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, dir, {}, std::chrono::seconds(120), [] {
            if (!refuseNetlinkSockets())
                ::_exit(77);
        });
    };
    if (sandboxed({"--version"}).code == 77)
        GTEST_SKIP() << "no seccomp filter here";
    const std::string line = "Quorrel is not found!\nReason: USB cannot be used here, as libusb did not start (";
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"detect"}, {"detect", "--quiet"}, {"read", "sram", "-o", "x.sra"}, {"erase", "flash"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Result r = sandboxed(args);
        EXPECT_EQ(r.code, 3) << r.err;
        const auto at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("); a sandbox or container may keep USB devices", at), std::string::npos) << r.err;
    }
    // Outside the sandbox libusb starts, and no reason is given for a missing cart.
    const Result free = runCli({"detect"}, dir);
    EXPECT_EQ(free.code, 3);
    EXPECT_EQ(free.err.find("Reason:"), std::string::npos) << free.err;
    // Inside it a cart on the emulated link is still found, with nothing said of USB.
    auto emu = startCart();
    const Result found = sandboxed({"detect"});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.err.find("Reason:"), std::string::npos) << found.err;
}

} // namespace

// Detect names the game's save type when the emulator catalog lists the cart's
// header CRC pair; a generated catalog stands in for the system's.
TEST_F(VandrelCli, DetectNamesTheSaveTypeFromTheEmulatorCatalog)
{
    const std::string data = dir + "/data";
    std::filesystem::create_directories(data + "/games/mupen64plus");
    std::ofstream(data + "/games/mupen64plus/mupen64plus.ini")
        << "[11111111111111111111111111111111]\nGoodName=Sram Game (U) [!]\nCRC=A0000001 B0000001\nSaveType=SRAM\n\n"
        << "[22222222222222222222222222222222]\nGoodName=Flash Game (E) [!]\nCRC=A0000002 B0000002\nSaveType=Flash RAM\n\n"
        << "[33333333333333333333333333333333]\nGoodName=Eeprom Game (J)\nCRC=A0000003 B0000003\nSaveType=Eeprom 4KB\n\n"
        << "[44444444444444444444444444444444]\nGoodName=Pak Game (U)\nCRC=A0000004 B0000004\nSaveType=None\nMempak=Yes\n";
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    const struct {
        std::uint32_t crc1, crc2;
        const char* line; // in the log; nothing for an unlisted pair
        nlohmann::json saveType;
    } cases[] = {
        {0xA0000001, 0xB0000001, "Save type: SRAM", "SRAM"},
        {0xA0000002, 0xB0000002, "Save type: Flash RAM", "Flash RAM"},
        {0xA0000003, 0xB0000003, "Save type: EEPROM 4K, which this cart does not hold", "EEPROM 4K"},
        {0xA0000004, 0xB0000004, "Save type: Controller Pak, which this cart does not hold", "Controller Pak"},
        {0xA0000005, 0xB0000005, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crc1);
        const std::string rom = dir + "/save.z64";
        ASSERT_TRUE(romgen::writeRom(rom, {.size = MiB, .order = romgen::Order::Byteswapped, .name = "SAVE GAME",
                                           .crc1 = c.crc1, .crc2 = c.crc2}));
        EmulatorOptions o;
        o.rom = rom;
        auto emu = startCart(o);
        const Result log = runCli({"detect"}, dir);
        ASSERT_EQ(log.code, 0) << log.err;
        if (c.line)
            EXPECT_NE(log.err.find(std::string(c.line) + "\n"), std::string::npos) << log.err;
        else
            EXPECT_EQ(log.err.find("Save type"), std::string::npos) << log.err;
        const Result json = runCli({"detect", "--json"}, dir);
        ASSERT_EQ(json.code, 0) << json.err;
        EXPECT_EQ(nlohmann::json::parse(json.out).at("saveType"), c.saveType);
    }
    ::unsetenv("XDG_DATA_DIRS");
}
