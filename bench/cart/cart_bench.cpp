// Throughput of a full 64 MiB dump and a 64 MiB write through the operations,
// each beside a bare loop moving the same blocks over the same emulated transport.
#include "bench/cart/bench_cart.h"
#include "bench/support/goal.h"
#include "common/platform/memory.h"
#include "tools/cartemu/cart_core.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/operations/image_reader.h"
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

// The blocks come from the file, read in the operation's chunks into a buffer
// placed as the operation's is (where new[] puts one, the read alone takes three
// times as long here), as the dump's bare loop writes its file: the ratio then
// shows what the operation adds.
bool bareWrite(vandrel::CartLink& link, const std::string& path)
{
    if (!link.OpenCartLink() || !link.SetCartAddress(0))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr std::size_t chunk = vandrel::detail::ImageReader::ChunkSize;
    const platform::memory::CopyBuffer buffer(chunk);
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

// One figure's rounds: each round times the operation and its bare loop back to
// back, so the ratio of the pair is taken under the same state of the machine
// (which moves the level of both by tens of percent over a minute on a shared
// host); the goal is the median of those ratios.
struct Pairs {
    std::vector<double> ops, bare;

    // The value a fraction q of the way through the sorted values (0.5: the median).
    static double quantile(std::vector<double> v, double q)
    {
        std::sort(v.begin(), v.end());
        const double at = q * double(v.size() - 1);
        const std::size_t below = static_cast<std::size_t>(at);
        const std::size_t above = std::min(below + 1, v.size() - 1);
        return v[below] + (v[above] - v[below]) * (at - double(below));
    }
    static double median(const std::vector<double>& v) { return quantile(v, 0.5); }
    std::vector<double> ratios() const
    {
        std::vector<double> r;
        for (std::size_t i = 0; i < ops.size(); ++i)
            r.push_back(ops[i] / bare[i]);
        return r;
    }
};

void report(const char* what, const Pairs& p)
{
    const double mib = double(Total) / (1 << 20);
    const auto r = p.ratios();
    bench::goal(std::string(what) + ", operations vs the bare loop", Pairs::median(r), 1.1, "x",
                bench::figures("median of %zu pairs (middle half %.3f-%.3f, all %.3f-%.3f); operations %.1f MiB/s, "
                               "bare loop %.1f MiB/s",
                               r.size(), Pairs::quantile(r, 0.25), Pairs::quantile(r, 0.75),
                               *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
                               mib / Pairs::median(p.ops), mib / Pairs::median(p.bare)));
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    cartemu::PrivateRuntimeDir runtime;
    const std::string work = runtime.path();
    const std::string romPath = work + "/bench.z64";
    const auto emu = cartbench::startBenchCart(romPath);
    if (!emu)
        return 1;

    const std::string placement = cartbench::placeHostAndCart(emu->pid());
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

    Pairs dumps, writes;
    std::vector<double> sends;
    bool ok = true;
    auto opsDump = [&] {
        window.log.clear();
        const double t = seconds([&] { vandrel::Read(p); });
        ok = ok && std::find(window.log.begin(), window.log.end(), "Read size 67108864 is done.") != window.log.end();
        return t;
    };
    auto opsWrite = [&] {
        window.log.clear();
        const double t = seconds([&] { vandrel::Write(p); });
        ok = ok && std::find(window.log.begin(), window.log.end(), "Write size 67108864 is done.") != window.log.end();
        return t;
    };
    auto bareDumpOnce = [&] { return seconds([&] { ok = bareDump(link, work + "/bare.v64") && ok; }); };
    auto bareWriteOnce = [&] { return seconds([&] { ok = bareWrite(link, romPath) && ok; }); };
    // Which of a pair goes first alternates, so an effect of the order cancels out.
    auto pair = [&](Pairs& into, bool opsFirst, auto&& ops, auto&& bare) {
        double o, b;
        if (opsFirst) {
            o = ops();
            b = bare();
        } else {
            b = bare();
            o = ops();
        }
        into.ops.push_back(o);
        into.bare.push_back(b);
    };
    // One round of everything first, not counted: the file and the cart's
    // memory are faulted in, the page cache holds the image.
    opsDump(), bareDumpOnce(), opsWrite(), bareWriteOnce();
    // A write is a sixth of a dump: it gets three pairs a round.
    for (int r = 0; r < rounds && ok; ++r) {
        pair(dumps, r % 2 == 0, opsDump, bareDumpOnce);
        for (int k = 0; k < 3 && ok; ++k)
            pair(writes, (r + k) % 2 == 0, opsWrite, bareWriteOnce);
        sends.push_back(seconds([&] { ok = bareSend(link, image) && ok; }));
    }
    if (!ok) {
        std::fprintf(stderr, "a transfer failed; log:\n");
        for (const auto& l : window.log)
            std::fprintf(stderr, "  %s\n", l.c_str());
        return 1;
    }
    std::printf("%d rounds, 64 MiB each, against the cart emulator; %s\n", rounds, placement.c_str());
    report("ROM dump (Read)", dumps);
    report("ROM write (Write)", writes);
    const double send = Pairs::median(sends);
    std::printf("%-22s transport alone, blocks from memory: %.1f MiB/s (operations take %.3f x its time)\n", "",
                double(Total) / (1 << 20) / send, Pairs::median(writes.ops) / send);
    return 0;
}
