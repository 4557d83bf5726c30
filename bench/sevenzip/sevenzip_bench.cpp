// 7z archives beside the 7z program, in the same run:
//  - listing a folder of 20 solid archives of 5 images each with no listing
//    cache, against `7z t` of the same archives;
//  - the same listing from the cache, against listing the same images as
//    plain files;
//  - converting one image inside a 7z of 5 images of 8 MiB, against `7z x`
//    followed by `7z a` of the same archive.
// Each figure is the best of a few interleaved runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrin/archives/archives.h"
#include "kestrin/shell/rom_scan.h"
#include "bench/support/goal.h"
#include "tools/romgen/romgen.h"

namespace {

namespace fs = std::filesystem;

double timed(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void show(const char* what, double ours, double theirs, double goal) { bench::ratio(what, ours, theirs, goal); }

struct Quiet : kestrin::Notices {
    int count = 0;
    void notify(const kestrin::Notice& n) override
    {
        ++count;
        std::fprintf(stderr, "notice: %s\n", n.text.c_str());
    }
};

constexpr int Runs = 2;

// <folder>/<name> made by 7z from `count` generated images of `mib` MiB.
bool makeArchive(const fs::path& staging, const fs::path& archive, int count, int mib, std::uint32_t seed,
                 const char* switches)
{
    fs::remove_all(staging);
    fs::create_directories(staging);
    for (int i = 0; i < count; ++i) {
        romgen::RomSpec romSpec;
        romSpec.size = std::uint64_t(mib) << 20;
        romSpec.order = i % 2 ? romgen::Order::Byteswapped : romgen::Order::BigEndian;
        romSpec.seed = seed + std::uint32_t(i);
        if (!romgen::writeRom((staging / ("Rom" + std::to_string(i) + ".z64")).string(), romSpec)) return false;
    }
    return shell("cd " + quoted(staging) + " && 7z a -bd -y -t7z " + switches + " " + quoted(archive) + " .");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const fs::path archives = dir / "archives", plain = dir / "plain", cache = dir / "cache";
    fs::create_directories(archives);
    fs::create_directories(plain);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    Quiet notices;

    constexpr int Archives = 20, Images = 5, ImageMiB = 1;
    std::printf("building %d solid 7z archives of %d images of %d MiB...\n", Archives, Images, ImageMiB);
    for (int a = 0; a < Archives; ++a) {
        const fs::path staging = plain / ("set" + std::to_string(a));
        if (!makeArchive(staging, archives / ("Set" + std::to_string(a) + ".7z"), Images, ImageMiB,
                         std::uint32_t(100 * a + 1), "-ms=on -mx5"))
            return 1;
    }

    kestrin::Settings settings;
    settings.ViewSubdirectories = true;
    auto scan = [&](const fs::path& folder) {
        settings.RomsDir = folder.string();
        return kestrin::scanRomsDir(settings, notices).size();
    };
    std::string all7z;
    for (int a = 0; a < Archives; ++a) all7z += " " + quoted(archives / ("Set" + std::to_string(a) + ".7z"));

    double cold = 1e9, test = 1e9, warm = 1e9, files = 1e9;
    std::size_t coldRows = 0, warmRows = 0, fileRows = 0;
    for (int run = 0; run < Runs; ++run) {
        fs::remove_all(cache);
        cold = std::min(cold, timed([&] { coldRows = scan(archives); }));
        test = std::min(test, timed([&] {
                            for (int a = 0; a < Archives; ++a)
                                shell("7z t -bd " + quoted(archives / ("Set" + std::to_string(a) + ".7z")));
                        }));
        warm = std::min(warm, timed([&] { warmRows = scan(archives); }));
        files = std::min(files, timed([&] { fileRows = scan(plain); }));
    }
    std::printf("rows: cold %zu, cached %zu, plain files %zu\n", coldRows, warmRows, fileRows);
    show("list 20 solid 7z, no cache vs 7z t", cold, test, 1.0);
    show("list 20 solid 7z, cached vs plain files", warm, files, 1.2);

    std::printf("\nconverting one 8 MiB image inside a solid 7z of 5 such images (LZMA2 level 5; both flush)\n");
    const fs::path big = dir / "Big.7z", staging = dir / "big", unpacked = dir / "unpacked";
    if (!makeArchive(staging, big, 5, 8, 7, "-ms=on -mx5")) return 1;
    const fs::path pristine = dir / "Big.orig";
    fs::copy_file(big, pristine);
    settings.CreateBackups = false;
    settings.RenameExts = false;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress};
    kestrin::ZipArchivedRomIo io(context);
    context.archives = &io;
    double ours = 1e9, theirs = 1e9;
    // The best of three rounds each: a single round of the peer varied by a
    // factor of 1.6 on a loaded machine. The peer gets two threads, as ours
    // packs on two and as its default is on the two-core machine the goal was
    // set on: its default elsewhere is a thread per processor of the system,
    // whatever the run is pinned to (see scale.sh).
    for (int run = 0; run < 3; ++run) {
        fs::remove(big);
        fs::copy_file(pristine, big);
        kestrin::RomEntry row;
        row.path = big.string();
        std::size_t cursor = 0;
        if (!kestrin::probeArchivedRom(row, cursor)) return 1;
        const int target = row.byteOrder == kestrin::BigEndian ? kestrin::ToByteswapped : kestrin::ToBigEndian;
        ours = std::min(ours, timed([&] {
                            if (!kestrin::reorderRom(row, target, context)) std::fprintf(stderr, "conversion failed\n");
                        }));
        if (notices.count != 0) return 1; // a failed conversion has no figure
        const fs::path rebuilt = dir / "Rebuilt.7z";
        fs::remove_all(unpacked);
        fs::remove(rebuilt);
        theirs = std::min(theirs, timed([&] {
                              shell("7z x -bd -y -mmt=2 -o" + quoted(unpacked) + " " + quoted(pristine));
                              shell("cd " + quoted(unpacked) + " && 7z a -bd -y -t7z -ms=on -mx5 -mmt=2 " + quoted(rebuilt)
                                    + " . && sync " + quoted(rebuilt));
                          }));
    }
    show("convert in 7z vs 7z x + 7z a", ours, theirs, 1.5);
    std::printf("sizes: ours %.1f MiB, 7z a %.1f MiB; ours passes 7z t: %s\n", double(fs::file_size(big)) / 1048576.0,
                double(fs::file_size(dir / "Rebuilt.7z")) / 1048576.0, shell("7z t " + quoted(big)) ? "yes" : "NO");
    return notices.count == 0 ? 0 : 1;
}
