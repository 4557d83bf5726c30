// kestrin-cli patch apply beside its peers, measured in the same run by turns
// and printed as ratios of the medians.
//   patches_bench DIR
//     a VCDIFF patch (xdelta3's defaults) applied to a 64 MiB image   vs xdelta3 -d of the same patch
//     a BPS patch of 1 MiB of changes applied to a 64 MiB image        vs cp of the image
// Ours writes its result through a flushed temporary file, so each peer's
// output is flushed too (sync FILE).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/support/goal.h"
#include "bench/support/spawn.h"
#include "kestrin/patches/patch.h"
#include "tools/romgen/romgen.h"

namespace {

// Wall time of a program run with stdout and stderr to /dev/null; negative when it failed.
double run(std::vector<std::string> args)
{
    const auto start = std::chrono::steady_clock::now();
    if (!bench::spawnQuietly(std::move(args), true)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

struct Pair {
    const char* what;
    std::vector<std::string> ours, peer;
    std::string oursOut, peerOut;
    double goal;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: patches_bench DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    constexpr int Rounds = 7;
    romgen::RomSpec spec;
    spec.size = 64u << 20;
    const std::vector<std::uint8_t> original = romgen::makeRom(spec);
    std::vector<std::uint8_t> modified = original;
    // 1 MiB of changes: 1024 runs of 1 KiB spread over the image.
    for (std::size_t run = 0; run < 1024; ++run)
        for (std::size_t i = 0; i < 1024; ++i) modified[run * (64u << 10) + 4096 + i] ^= std::uint8_t(0x5A + i);
    const std::string source = dir + "/source.z64", target = dir + "/target.z64";
    if (!writeFile(source, original) || !writeFile(target, modified)) return 1;
    std::string bps, error;
    if (!kestrin::patches::makePatch(kestrin::patches::MakeFormat::Bps, original.data(), original.size(),
                                     modified.data(), modified.size(), bps, error) ||
        !writeFile(dir + "/changes.bps", std::vector<std::uint8_t>(bps.begin(), bps.end())))
        return 1;
    if (run({"xdelta3", "-e", "-f", "-s", source, target, dir + "/changes.vcdiff"}) < 0) {
        std::fprintf(stderr, "xdelta3 is needed (package xdelta3)\n");
        return 1;
    }
    const std::string flushed = "sync \"$2\"";
    std::vector<Pair> pairs = {
        {"apply VCDIFF to 64 MiB vs xdelta3 -d",
         {KESTRIN_CLI, "--quiet", "patch", "apply", dir + "/changes.vcdiff", source, "-o", dir + "/ours-v.z64"},
         {"sh", "-c", "xdelta3 -d -f -s \"$1\" \"$3\" \"$2\" && " + flushed, "sh", source, dir + "/peer-v.z64",
          dir + "/changes.vcdiff"},
         dir + "/ours-v.z64", dir + "/peer-v.z64", 1.0},
        {"apply BPS (1 MiB of changes) to 64 MiB vs cp",
         {KESTRIN_CLI, "--quiet", "patch", "apply", dir + "/changes.bps", source, "-o", dir + "/ours-b.z64"},
         {"sh", "-c", "cp \"$1\" \"$2\" && " + flushed, "sh", source, dir + "/peer-b.z64"},
         dir + "/ours-b.z64", dir + "/peer-b.z64", 1.5},
    };
    std::printf("patches: %d rounds each, ours and the peer by turns; wall-clock medians on a shared machine\n", Rounds);
    for (Pair& p : pairs) {
        std::vector<double> ours, peer;
        for (int r = 0; r < Rounds + 1; ++r) {
            std::remove(p.oursOut.c_str());
            std::remove(p.peerOut.c_str());
            const double a = run(p.ours), b = run(p.peer);
            if (a < 0 || b < 0) {
                std::fprintf(stderr, "%s: a run failed\n", p.what);
                return 1;
            }
            if (r == 0) continue; // the first round warms the page cache and the catalog cache
            ours.push_back(a);
            peer.push_back(b);
        }
        const double mo = median(ours), mp = median(peer);
        bench::goal(p.what, mo / mp, p.goal, "x",
                    bench::figures("ours %.3f s, peer %.3f s (medians); best %.3f / %.3f s", mo, mp,
                                   *std::min_element(ours.begin(), ours.end()),
                                   *std::min_element(peer.begin(), peer.end())));
    }
    return 0;
}
