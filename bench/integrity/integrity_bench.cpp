// Integrity of a 64 MiB byte-swapped image (boot chip, header checksums, CRC-32,
// MD5 and SHA-1 in one pass) beside `md5sum FILE; sha1sum FILE` of the same file
// in the same run. The file is read once first so both work from the page cache.
// Each figure is the median of interleaved rounds.
//   integrity_bench DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "kestrin/engine/integrity.h"
#include "tools/romgen/romgen.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time (user + system) of this process or of its waited-for children:
// the machine may be shared, and wall time then measures the neighbours.
double cpuMillis(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class PrintedNotices : public kestrin::Notices {
public:
    void notify(const kestrin::Notice& n) override { std::fprintf(stderr, "notice: %s\n", n.text.c_str()); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: integrity_bench DIR\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/Bench.v64";
    romgen::RomSpec spec = romgen::specForChip(6102);
    spec.size = 64u << 20;
    spec.order = romgen::Order::Byteswapped;
    if (!romgen::writeRom(path, spec)) return 1;

    kestrin::Settings settings;
    PrintedNotices notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    kestrin::RomEntry entry;
    entry.path = path;
    if (!kestrin::probeRomFile(entry, notices)) return 1;

    const std::string peers = "md5sum '" + path + "' >/dev/null && sha1sum '" + path + "' >/dev/null";
    if (std::system(peers.c_str()) != 0) return 1; // warms the page cache too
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
        theirs.push_back(millis([&] {
            if (std::system(peers.c_str()) != 0) right = false;
        }));
        theirsCpu.push_back(cpuMillis(RUSAGE_CHILDREN) - cpu);
    }
    if (!right) {
        std::fprintf(stderr, "integrity_bench: a round failed\n");
        return 1;
    }
    auto report = [](const char* what, double a, double b) {
        const double ratio = a / b;
        std::printf("%-40s ours %9.2f ms  baseline %9.2f ms  ratio %.2fx  (goal <= 0.80x) %s\n", what, a, b, ratio,
                    ratio <= 0.8 ? "ok" : "OVER");
    };
    report("integrity 64 MiB v64, wall", median(ours), median(theirs));
    report("integrity 64 MiB v64, cpu", median(oursCpu), median(theirsCpu));
    return 0;
}
