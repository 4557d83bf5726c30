// Throughput of a full 64 MiB dump and a 64 MiB write through the operations,
// each beside a bare loop moving the same blocks over the same emulated transport.
#include "bench/cart/bench_cart.h"
#include "bench/support/goal.h"
#include "tools/cartemu/cart_core.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/operations/operations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

class QuietWindow : public vandrel::ProgrammerWindow {
public:
    std::string save, open;
    int storage = vandrel::ROM;
    std::vector<std::string> log;
    void addLogLine(std::string_view l) override { log.emplace_back(l); }
    void setRomName(std::string_view) override {}
    std::string romName() const override { return "BENCH"; }
    void setProgress(int) override {}
    void setBarColor(std::uint32_t) override {}
    void setStatusText(std::string_view) override {}
    void stepAnimation() override {}
    void setBusyControls() override {}
    void setIdleControls() override {}
    void handlePendingEvents() override {}
    std::optional<std::string> askSaveFile(std::string_view) override { return save; }
    std::optional<std::string> askOpenFile() override { return open; }
    bool autoErase() const override { return false; }
    bool eraseOnSize() const override { return false; }
    int storageType() const override { return storage; }
};

class NoClock : public vandrel::Clock {
public:
    void Sleep(unsigned) override {}
    std::string timeOfDay() override { return "00:00:00"; }
};

using cartbench::Blocks;
using cartbench::Total;
using cartbench::bareDump;

template <class F>
double seconds(F&& f)
{
    // The dumps leave 64 MiB of dirty pages; their write-back must not land in
    // whichever measurement happens to come next.
    ::sync();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The blocks come from the file, read in the operation's 256 KiB chunks, as the dump's
// bare loop writes its file: the ratio then shows what the operation adds.
bool bareWrite(vandrel::CartLink& link, const std::string& path)
{
    if (!link.OpenCartLink() || !link.SetCartAddress(0))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr std::size_t chunk = 256u << 10;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[chunk]);
    bool ok = true;
    for (std::size_t at = 0; at < Total && ok; at += chunk) {
        ok = ::pread(fd, buffer.get(), chunk, static_cast<off_t>(at)) == static_cast<ssize_t>(chunk);
        for (std::size_t b = 0; b < chunk && ok; b += vandrel::BlockSize)
            ok = link.WriteCartBlock(vandrel::WriteRom, buffer.get() + b);
    }
    ::close(fd);
    return ok;
}

// The transport alone: the same blocks from memory, no file at all.
bool bareSend(vandrel::CartLink& link, const cartemu::Memory& image)
{
    if (!link.OpenCartLink() || !link.SetCartAddress(0))
        return false;
    for (std::size_t i = 0; i < Blocks; ++i)
        if (!link.WriteCartBlock(vandrel::WriteRom, image.data() + i * vandrel::BlockSize))
            return false;
    return true;
}

void report(const char* what, double ops, double bare)
{
    const double mib = double(Total) / (1 << 20);
    bench::goal(std::string(what) + ", operations vs the bare loop", ops / bare, 1.1, "x",
                bench::figures("operations %.1f MiB/s, bare loop %.1f MiB/s", mib / ops, mib / bare));
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    cartemu::PrivateRuntimeDir runtime;
    const std::string work = runtime.path();
    const std::string romPath = work + "/bench.z64";
    const auto emu = cartbench::startBenchCart(romPath);
    if (!emu)
        return 1;

    QuietWindow window;
    NoClock clock;
    vandrel::CartLink link;
    vandrel::Programmer p{link, window, clock};
    window.save = work + "/dump.v64";
    window.open = romPath;
    // The bare write sends the image as the operation would: already byteswapped,
    // and from memory on huge pages like the operation's image buffer.
    const auto made = romgen::makeRom({.size = Total, .order = romgen::Order::Byteswapped, .name = "BENCH"});
    cartemu::Memory image(made.begin(), made.end());

    // Alternate the two and keep each one's best round, so a busy moment of the
    // machine does not decide the ratio.
    double dumpOps = 1e9, dumpBare = 1e9, writeOps = 1e9, writeBare = 1e9, sendOnly = 1e9;
    bool ok = true;
    auto opsDump = [&] {
        window.log.clear();
        dumpOps = std::min(dumpOps, seconds([&] { vandrel::Read(p); }));
        ok = ok && std::find(window.log.begin(), window.log.end(), "Read size 67108864 is done.") != window.log.end();
    };
    auto opsWrite = [&] {
        window.log.clear();
        writeOps = std::min(writeOps, seconds([&] { vandrel::Write(p); }));
        ok = ok && std::find(window.log.begin(), window.log.end(), "Write size 67108864 is done.") != window.log.end();
    };
    auto bare = [&] {
        dumpBare = std::min(dumpBare, seconds([&] { ok = bareDump(link, work + "/bare.v64") && ok; }));
        writeBare = std::min(writeBare, seconds([&] { ok = bareWrite(link, romPath) && ok; }));
    };
    // Which one goes first alternates, so an effect of the order cancels out.
    for (int r = 0; r < rounds && ok; ++r) {
        if (r % 2 == 0) {
            opsDump();
            opsWrite();
            bare();
        } else {
            bare();
            opsDump();
            opsWrite();
        }
        sendOnly = std::min(sendOnly, seconds([&] { ok = bareSend(link, image) && ok; }));
    }
    if (!ok) {
        std::fprintf(stderr, "a transfer failed; log:\n");
        for (const auto& l : window.log)
            std::fprintf(stderr, "  %s\n", l.c_str());
        return 1;
    }
    std::printf("best of %d rounds, 64 MiB each, against the cart emulator\n", rounds);
    report("ROM dump (Read)", dumpOps, dumpBare);
    report("ROM write (Write)", writeOps, writeBare);
    std::printf("%-22s transport alone, blocks from memory: %.1f MiB/s (operations take %.3f x its time)\n", "",
                double(Total) / (1 << 20) / sendOnly, writeOps / sendOnly);
    return 0;
}
