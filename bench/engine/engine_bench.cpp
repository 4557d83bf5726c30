// Engine figures beside a baseline measured in the same run:
//   engine_bench swap            swapWords on 64 MiB vs memcpy of the same buffer
//   engine_bench reorder DIR     reorderRom of a 64 MiB image vs cp + dd conv=swab + mv
//   engine_bench probe DIR       probeRomFile over 10,000 files vs open/read 64/close
// Each figure is the median of several interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"
#include "tools/romgen/romgen.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, double ours, double baseline, double goal)
{
    const double ratio = ours / baseline;
    std::printf("%-34s ours %9.2f ms  baseline %9.2f ms  ratio %.2fx  (goal <= %.2fx) %s\n", what, ours, baseline,
                ratio, goal, ratio <= goal ? "ok" : "OVER");
}

class NullNotices : public kestrin::Notices {
public:
    void notify(const kestrin::Notice& n) override { std::fprintf(stderr, "notice: %s\n", n.text.c_str()); }
};

int benchSwap()
{
    romgen::RomSpec shape;
    shape.size = 64u << 20;
    std::vector<std::uint8_t> buffer = romgen::makeRom(shape);
    std::vector<std::uint8_t> target(buffer.size());
    std::memcpy(target.data(), buffer.data(), buffer.size()); // fault the pages in before timing
    const struct {
        const char* name;
        kestrin::WordPermutation p;
    } perms[] = {{"swapWords PairSwap 64 MiB", kestrin::WordPermutation::PairSwap},
                 {"swapWords HalfSwap 64 MiB", kestrin::WordPermutation::HalfSwap},
                 {"swapWords Reverse 64 MiB", kestrin::WordPermutation::Reverse}};
    for (const auto& p : perms) {
        std::vector<double> ours, base;
        for (int round = 0; round < 9; ++round) {
            base.push_back(millis([&] { std::memcpy(target.data(), buffer.data(), buffer.size()); }));
            ours.push_back(millis([&] { kestrin::swapWords(buffer.data(), buffer.size(), p.p); }));
        }
        report(p.name, median(ours), median(base), 1.25);
    }
    // Keep the work observable so nothing is optimised away.
    return buffer[5] == target[5] + 1 ? 1 : 0;
}

int benchReorder(const std::string& dir)
{
    romgen::RomSpec shape;
    shape.size = 64u << 20;
    shape.order = romgen::Order::Byteswapped;
    const std::string rom = dir + "/Game.v64";
    auto clean = [&] {
        for (const char* n : {"/Game.v64", "/Game.v64.bak", "/Game.z64", "/swab.tmp"}) ::unlink((dir + n).c_str());
    };
    kestrin::Settings settings; // backups and renames on, as by default
    NullNotices notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    // The same work with standard tools, flushed to disk as ours is.
    const std::string q = "'" + dir + "'";
    const std::string tools = "cp " + q + "/Game.v64 " + q + "/Game.v64.bak && sync " + q + "/Game.v64.bak && " +
                              "dd if=" + q + "/Game.v64 of=" + q + "/swab.tmp bs=1M conv=swab,fsync status=none && " +
                              "mv " + q + "/swab.tmp " + q + "/Game.v64 && mv -n " + q + "/Game.v64 " + q +
                              "/Game.z64";
    std::vector<double> ours, base;
    for (int round = 0; round < 5; ++round) {
        clean();
        if (!romgen::writeRom(rom, shape)) return 1;
        base.push_back(millis([&] {
            if (std::system(tools.c_str()) != 0) std::fprintf(stderr, "baseline failed\n");
        }));
        clean();
        if (!romgen::writeRom(rom, shape)) return 1;
        kestrin::RomEntry entry;
        entry.path = rom;
        if (!kestrin::probeRomFile(entry, notices)) return 1;
        ours.push_back(millis([&] {
            if (!kestrin::reorderRom(entry, kestrin::ToBigEndian, context)) std::fprintf(stderr, "reorder failed\n");
        }));
    }
    clean();
    report("reorderRom 64 MiB, backup + rename", median(ours), median(base), 1.2);
    return 0;
}

int benchProbe(const std::string& dir)
{
    constexpr int Files = 10000;
    std::vector<std::string> paths;
    romgen::RomSpec shape;
    const auto header = romgen::makeHeader(shape);
    for (int i = 0; i < Files; ++i) {
        paths.push_back(dir + "/rom" + std::to_string(i) + ".z64");
        const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, header.data(), header.size()) != ssize_t(header.size()) ||
            ::ftruncate(fd, 1 << 20) != 0)
            return 1;
        ::close(fd);
    }
    NullNotices notices;
    std::vector<double> ours, base;
    int listed = 0;
    // The list builds its records anyway; only the probe itself is timed.
    std::vector<kestrin::RomEntry> entries(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) entries[i].path = paths[i];
    for (int round = 0; round < 7; ++round) {
        base.push_back(millis([&] {
            std::uint8_t buf[64];
            for (const auto& p : paths) {
                const int fd = ::open(p.c_str(), O_RDONLY);
                if (fd >= 0) {
                    listed += ::read(fd, buf, sizeof buf) == 64;
                    ::close(fd);
                }
            }
        }));
        ours.push_back(millis([&] {
            for (auto& e : entries) listed += kestrin::probeRomFile(e, notices);
        }));
    }
    for (const auto& p : paths) ::unlink(p.c_str());
    report("probeRomFile x 10,000", median(ours), median(base), 1.3);
    return listed == 2 * 7 * Files ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "swap") return benchSwap();
    if (mode == "reorder" && argc > 2) return benchReorder(argv[2]);
    if (mode == "probe" && argc > 2) return benchProbe(argv[2]);
    std::fprintf(stderr, "usage: %s swap | reorder DIR | probe DIR\n", argv[0]);
    return 2;
}
