// zip, unzip and the archive listing against Info-ZIP on the same generated
// 64 MiB image, measured in the same run. Each figure is the best of a few
// interleaved runs, so a busy machine hurts both sides alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "bench/support/goal.h"
#include "bench/support/spawn.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/zip_archive.h"
#include "tools/romgen/romgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool spawnWait(std::vector<std::string> args) { return bench::spawnQuietly(std::move(args)); }

// Counts each notice the engine raises and prints its text to stderr; main exits with 1 when the
// count is not zero, so a run in which the engine complained fails even if every timing looks
// fine.
struct Quiet : kestrin::Notices {
    int count = 0;
    void notify(const kestrin::Notice& n) override
    {
        ++count;
        std::fprintf(stderr, "notice: %s\n", n.text.c_str());
    }
};

// Reports the ratio of our figure to Info-ZIP's against the goal, both raw values shown beside it:
// ours 0.4 s against theirs 1.0 s gives 0.4x for a goal of 0.5.
void row(const std::string& what, double ours, double theirs, const char* unit, double goal)
{
    bench::goal(what, ours / theirs, goal, "x",
                bench::figures("ours %.4g %s, Info-ZIP %.4g %s", ours, unit, theirs, unit));
}

// Each side is run this many times, the two sides interleaved within a run, and the smallest time
// is kept.
constexpr int Runs = 3;

} // namespace

int main(int argc, char** argv)
{
    // Exit status 2 marks a usage error, apart from 1 for a failed step.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const std::string rom = (dir / "Game.v64").string();
    const std::string archive = (dir / "Game.zip").string();
    romgen::RomSpec shape;
    // 64u << 20 is 67108864 bytes, which still fits the 32-bit fileSize given to the entry below.
    shape.size = 64u << 20;
    shape.order = romgen::Order::Byteswapped;
    if (!romgen::writeRom(rom, shape)) return 1;

    kestrin::Settings settings;
    Quiet notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress};
    kestrin::RomEntry entry;
    entry.path = rom;
    entry.fileSize = std::uint32_t(shape.size);

    std::printf("zip of a 64 MiB image (ours flushes to disk; so does the baseline: sync FILE)\n");
    const struct {
        std::int32_t level;
        const char* peer;
    } levels[] = {{1, "-1"}, {-1, "-6"}, {9, "-9"}};
    for (const auto& level : levels) {
        settings.CompressionLevel = level.level;
        // Starting at 1e9 lets the first run's time replace it through std::min.
        double ours = 1e9, theirs = 1e9;
        std::uintmax_t ourSize = 0, theirSize = 0;
        for (int run = 0; run < Runs; ++run) {
            // The archive is deleted before each side so neither side updates an archive left by
            // the other.
            fs::remove(archive);
            ours = std::min(ours, seconds([&] { kestrin::zipRom(entry, context); }));
            // The size is taken from the last run; every run compresses the same image at the same
            // level.
            ourSize = fs::file_size(archive);
            fs::remove(archive);
            theirs = std::min(theirs, seconds([&] {
                                  spawnWait({"zip", "-q", "-j", level.peer, archive, rom});
                                  // sync after zip makes the baseline pay for write-back too, as
                                  // the heading above says ours does.
                                  spawnWait({"sync", archive});
                              }));
            theirSize = fs::file_size(archive);
        }
        std::string what = "zipRom level " + std::to_string(level.level) + " vs zip " + level.peer;
        row(what + " time", ours, theirs, "s", 0.5);
        row(what + " size", double(ourSize) / 1048576.0, double(theirSize) / 1048576.0, "MiB", 1.0);
    }

    std::printf("\nunzip of the same image (archive made by zipRom at the default level)\n");
    settings.CompressionLevel = -1;
    // The archive is rebuilt at the default level, then the image is deleted so every unzip must
    // write it afresh.
    fs::remove(archive);
    kestrin::zipRom(entry, context);
    fs::remove(rom);
    std::vector<kestrin::RomEntry> rows;
    {
        kestrin::RomEntry probe;
        probe.path = archive;
        std::size_t cursor = 0;
        // Fills probe from the archive, with cursor starting at the first entry; without an entry
        // there is nothing to unzip, so the bench stops with 1.
        if (!kestrin::probeArchivedRom(probe, cursor)) return 1;
        rows.push_back(probe);
    }
    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < Runs; ++run) {
        fs::remove(rom);
        ours = std::min(ours, seconds([&] { kestrin::unzipRom(rows[0], context); }));
        fs::remove(rom);
        theirs = std::min(theirs, seconds([&] {
                              // -o overwrites without asking and -d extracts into the work
                              // directory, beside the archive.
                              spawnWait({"unzip", "-q", "-o", archive, "-d", dir.string()});
                              spawnWait({"sync", rom});
                          }));
    }
    row("unzipRom vs unzip time", ours, theirs, "s", 0.5);

    std::printf("\nlisting archives of accepted 1 MiB images (probe until false)\n");
    // Holds the generated 1 MiB images while an archive is being built; cleared once it is closed.
    std::vector<std::vector<std::uint8_t>> images;
    auto build = [&](const std::string& path, int count) {
        kestrin::ZipArchive out;
        platform::files::TempFile file;
        fs::remove(path);
        if (!file.create(path, 0644) || out.create(file) != kestrin::ZipOpen::Ok) return false;
        for (int i = 0; i < count; ++i) {
            romgen::RomSpec one;
            one.size = 1u << 20;
            // A different seed for each entry keeps the images distinct.
            one.seed = std::uint32_t(i + 1);
            images.push_back(romgen::makeRom(one));
            out.addBuffer("Rom" + std::to_string(i) + ".z64", images.back().data(), images.back().size(), 1, 0,
                          std::nullopt);
        }
        bool ok = out.close() && file.linkNoReplace(path);
        images.clear();
        return ok;
    };
    const std::string small = (dir / "List30.zip").string(), large = (dir / "List300.zip").string();
    if (!build(small, 30) || !build(large, 300)) return 1;
    auto list = [](const std::string& path) {
        // cursor carries the position from one probeArchivedRom call to the next; found counts
        // entries until the first false.
        std::size_t cursor = 0, found = 0;
        for (;;) {
            kestrin::RomEntry e;
            e.path = path;
            if (!kestrin::probeArchivedRom(e, cursor)) break;
            ++found;
        }
        return found;
    };
    double t30 = 1e9, t300 = 1e9;
    std::size_t n30 = 0, n300 = 0;
    for (int run = 0; run < Runs; ++run) {
        t30 = std::min(t30, seconds([&] { n30 = list(small); }));
        t300 = std::min(t300, seconds([&] { n300 = list(large); }));
    }
    // Per-row time is seconds times 1e6 over the entry count: 0.003 s for 30 entries gives 100 us
    // per row.
    std::printf("%-34s %zu rows %9.3f ms  (%.1f us per row)\n", "list 30 entries", n30, t30 * 1e3, t30 * 1e6 / 30);
    std::printf("%-34s %zu rows %9.3f ms  (%.1f us per row)\n", "list 300 entries", n300, t300 * 1e3,
                t300 * 1e6 / 300);
    // If 30 entries take 1 ms and 300 take 10 ms, this prints 10.00x, the linear case.
    std::printf("%-34s %.2fx for 10x the entries (linear would be 10x)\n", "growth 30 -> 300", t300 / t30);
    for (const auto& p : {archive, small, large}) fs::remove(p);
    // Exits with 1 when any notice arrived during the run.
    return notices.count == 0 ? 0 : 1;
}
