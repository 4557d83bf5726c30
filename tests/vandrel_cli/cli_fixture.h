#pragma once
// What the vandrel-cli process tests share: running the program, reading and
// writing files by UTF-8 names, the byte orders, and a fixture with a private
// runtime folder and a generated image.
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace vandrelcli {

namespace fs = std::filesystem;
using cartemu::EmulatorOptions;
using cartemu::EmulatorProcess;

// A UTF-8 path as the streams and std::filesystem take it (on Windows, not in
// the ANSI code page).
inline fs::path pathOf(const std::string& utf8)
{
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// A file name as UTF-8 text.
inline std::string textOf(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

using Result = testsupport::ProcessResult;
using testsupport::Trigger;

// Runs vandrel-cli in cwd. With interruptWhen, Ctrl+C goes to it as soon as that
// is true of its stderr so far.
inline Result runCli(const std::vector<std::string>& args, const std::string& cwd, const Trigger& interruptWhen = {})
{
    std::vector<std::string> argv{VANDREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, cwd, interruptWhen);
}

inline std::vector<std::uint8_t> readAll(const std::string& path)
{
    std::ifstream in(pathOf(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(pathOf(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each 4-byte group of a Byteswapped image (B A D C of A B C D) in another order.
inline std::vector<std::uint8_t> fromByteswapped(std::vector<std::uint8_t> v, romgen::Order order)
{
    static constexpr int pick[][4] = {{1, 0, 3, 2}, {0, 1, 2, 3}, {3, 2, 1, 0}, {2, 3, 0, 1}}; // BE, BS, LE, WS
    const auto& p = pick[static_cast<int>(order)];
    for (std::size_t i = 0; i + 4 <= v.size(); i += 4) {
        const std::uint8_t g[4] = {v[i], v[i + 1], v[i + 2], v[i + 3]};
        for (int k = 0; k < 4; ++k)
            v[i + std::size_t(k)] = g[p[k]];
    }
    return v;
}

constexpr std::size_t MiB = 1u << 20;

class VandrelCli : public ::testing::Test {
protected:
    cartemu::PrivateRuntimeDir runtime;
    std::string dir = runtime.path();
    std::string image = dir + "/game.z64"; // 1 MiB BigEndian image named "CLI GAME"

    void SetUp() override
    {
        ASSERT_TRUE(romgen::writeRom(image, {.size = MiB, .order = romgen::Order::BigEndian, .name = "CLI GAME"}));
    }
    std::unique_ptr<EmulatorProcess> startCart(EmulatorOptions o = {})
    {
        auto emu = std::make_unique<EmulatorProcess>(o);
        EXPECT_TRUE(emu->start()) << emu->error();
        return emu;
    }
};

} // namespace vandrelcli
