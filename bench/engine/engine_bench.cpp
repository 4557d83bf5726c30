// Engine figures beside a baseline measured in the same run:
//   engine_bench swap            swapWords on 64 MiB vs memcpy of the same buffer
//   engine_bench reorder DIR     reorderRom of a 64 MiB image vs cp + dd conv=swab + mv
//   engine_bench probe DIR       probeRomFile over 10,000 files vs open/read 64/close
//   engine_bench integrity DIR   checkRomIntegrity of a 64 MiB v64 image vs md5sum then
//                                sha1sum of the same file (wall and CPU time)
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
#include <sys/resource.h>
#include <unistd.h>

#include "kestrin/engine/integrity.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"
#include "bench/support/goal.h"
#include "tools/romgen/romgen.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time (user + system) of this process or of its waited-for children: on a
// shared machine wall time also measures the neighbours.
double cpuMillis(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, double ours, double baseline, double goal)
{
    bench::ratio(what, ours, baseline, goal, "ms");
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

// One pass (chip, checksums, CRC-32, MD5, SHA-1) against the two peers' two
// passes. The peers' first run also fills the page cache for both.
int benchIntegrity(const std::string& dir)
{
    const std::string path = dir + "/Bench.v64";
    romgen::RomSpec romSpec = romgen::specForChip(6102);
    romSpec.size = 64u << 20;
    romSpec.order = romgen::Order::Byteswapped;
    if (!romgen::writeRom(path, romSpec)) {
        std::fprintf(stderr, "integrity: cannot write %s\n", path.c_str());
        return 1;
    }
    kestrin::Settings settings;
    NullNotices notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    kestrin::RomEntry entry;
    entry.path = path;
    if (!kestrin::probeRomFile(entry, notices)) {
        std::fprintf(stderr, "integrity: %s is not listed\n", path.c_str());
        return 1;
    }

    const std::string peers = "md5sum '" + path + "' >/dev/null && sha1sum '" + path + "' >/dev/null";
    if (std::system(peers.c_str()) != 0) {
        std::fprintf(stderr, "integrity: md5sum or sha1sum failed\n");
        return 1;
    }
    std::vector<double> ours, theirs, oursCpu, theirsCpu;
    bool right = true;
    for (int round = 0; round < 7; ++round) {
        double cpu = cpuMillis(RUSAGE_SELF);
        ours.push_back(millis([&] {
            const auto r = kestrin::checkRomIntegrity(entry, context);
            right = right && r.result == kestrin::RomIntegrity::Result::Done && r.boot.crc1Right() &&
                    r.boot.crc2Right();
        }));
        oursCpu.push_back(cpuMillis(RUSAGE_SELF) - cpu);
        cpu = cpuMillis(RUSAGE_CHILDREN);
        theirs.push_back(millis([&] { right = right && std::system(peers.c_str()) == 0; }));
        theirsCpu.push_back(cpuMillis(RUSAGE_CHILDREN) - cpu);
    }
    if (!right) {
        std::fprintf(stderr, "integrity: a round failed\n");
        return 1;
    }
    report("integrity 64 MiB v64 (wall)", median(ours), median(theirs), 0.8);
    report("integrity 64 MiB v64 (cpu)", median(oursCpu), median(theirsCpu), 0.8);
    return 0;
}

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "swap") return benchSwap();
    if (mode == "reorder" && argc > 2) return benchReorder(argv[2]);
    if (mode == "probe" && argc > 2) return benchProbe(argv[2]);
    if (mode == "integrity" && argc > 2) return benchIntegrity(argv[2]);
    std::fprintf(stderr, "usage: %s swap | reorder DIR | probe DIR | integrity DIR\n", argv[0]);
    return 2;
}
