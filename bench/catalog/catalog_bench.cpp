// ROM catalogs, each figure beside a peer measured in the same run:
//   parse: the system's emulator catalog and a generated Logiqx DAT of 50,000
//          games, in ms (goals: 50 ms and 300 ms); also the emulator catalog's
//          compact scan and its read back from the cache file, as the programs
//          load it;
//   verify: 1 GiB of generated images hashed cold by kestrin-cli verify
//          (CRC-32, MD5 and SHA-1 in one pass, two images at a time) against
//          sha1sum then md5sum over the same files (goal <= 0.6x); then the warm
//          re-verify from the hash cache against kestrin-cli list of the same
//          folder (goal <= 1.2x). The page cache is warmed first for both sides,
//          so the figures compare the work, not the disk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "common/catalog/emulator_catalog.h"
#include "bench/support/goal.h"
#include "tools/romgen/romgen.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double timeCommand(const std::string& command)
{
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return since(start);
}

template <typename F> double bestOf(int runs, F f)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

int parse(const fs::path& work)
{
    if (auto file = catalog::findEmulatorCatalog()) {
        const double ms = bestOf(5, [&] {
            const auto start = Clock::now();
            catalog::Catalog c;
            catalog::CatalogError error;
            if (!catalog::loadCatalogFile(*file, c, error)) std::fprintf(stderr, "%s\n", error.text().c_str());
            return since(start);
        });
        bench::goal("parse emulator catalog", ms, 50, "ms", "");
        // What the programs do: the compact scan, and the read of what it made
        // from the cache file on later runs.
        const fs::path cacheFile = work / "emulator-catalog.index";
        auto openCompact = [&](bool cached) {
            const auto start = Clock::now();
            catalog::EmulatorCatalog c;
            catalog::CatalogError error;
            const bool read = cached ? catalog::EmulatorCatalog::openCached(*file, cacheFile, c, error)
                                     : catalog::EmulatorCatalog::open(*file, c, error);
            if (!read) std::fprintf(stderr, "%s\n", error.text().c_str());
            if (cached && !c.fromCache()) std::fprintf(stderr, "the cache file was not used\n");
            return since(start);
        };
        const double scan = bestOf(5, [&] { return openCompact(false); });
        openCompact(true); // writes the cache file
        const double cached = bestOf(5, [&] { return openCompact(true); });
        std::printf("emulator catalog scanned to its compact form: %.2f ms; read back from its cache file: %.2f ms\n",
                    scan, cached);
    } else {
        std::printf("parse emulator catalog: not installed (mupen64plus-data)\n");
    }
    std::string xml = "<?xml version=\"1.0\"?>\n<datafile><header><name>Bench</name></header>\n";
    std::mt19937 random(1);
    auto hex = [&](int digits) {
        std::string s;
        for (int i = 0; i < digits; ++i) s += "0123456789abcdef"[random() % 16];
        return s;
    };
    for (int i = 0; i < 50000; ++i) {
        const std::string name = "Game " + std::to_string(i) + " (World) (Rev " + std::to_string(i % 3) + ")";
        xml += "\t<game name=\"" + name + "\">\n\t\t<description>" + name + "</description>\n\t\t<rom name=\"" + name
            + ".z64\" size=\"8388608\" crc=\"" + hex(8) + "\" md5=\"" + hex(32) + "\" sha1=\"" + hex(40)
            + "\" status=\"verified\"/>\n\t</game>\n";
    }
    xml += "</datafile>\n";
    const fs::path dat = work / "bench.dat";
    FILE* out = std::fopen(dat.c_str(), "wb");
    std::fwrite(xml.data(), 1, xml.size(), out);
    std::fclose(out);
    const double ms = bestOf(5, [&] {
        const auto start = Clock::now();
        catalog::Catalog c;
        catalog::CatalogError error;
        catalog::loadCatalogFile(dat, c, error);
        catalog::CatalogSet set;
        set.add(std::move(c)); // indexes included: what a run pays before matching
        return since(start);
    });
    bench::goal("parse 50,000-game Logiqx DAT with indexes", ms, 300, "ms",
                bench::figures("%.1f MiB of XML", double(xml.size()) / (1 << 20)));
    return 0;
}

int verify(const fs::path& work)
{
    const fs::path roms = work / "roms";
    fs::create_directories(roms);
    // 1 GiB: sixteen 64 MiB images, written whole (no holes) so every byte is read.
    for (int i = 0; i < 16; ++i) {
        romgen::RomSpec spec;
        spec.size = 64u << 20;
        spec.seed = std::uint32_t(i + 1);
        spec.order = i % 2 ? romgen::Order::Byteswapped : romgen::Order::BigEndian;
        const fs::path file = roms / ("image" + std::to_string(i) + (i % 2 ? ".v64" : ".z64"));
        auto bytes = romgen::makeRom(spec);
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    const std::string files = "'" + roms.string() + "'/*";
    const std::string cli = KESTRIN_CLI;
    const std::string cache = (work / "cache").string();
    timeCommand("cat " + files + " >/dev/null"); // page cache warm for both sides
    const double peer = bestOf(2, [&] { return timeCommand("sha1sum " + files + " >/dev/null && md5sum " + files + " >/dev/null"); });
    const double cold = bestOf(2, [&] {
        timeCommand("rm -rf '" + cache + "'");
        return timeCommand(cli + " -q verify '" + roms.string() + "' >/dev/null || true");
    });
    bench::goal("verify 1 GiB cold vs sha1sum then md5sum", cold / peer, 0.6, "x",
                bench::figures("ours %.0f ms, peer %.0f ms", cold, peer));
    // Both take some 15-25 ms, mostly starting the process, so single runs
    // scatter: the two are run by turns, 21 times each, and the best and the
    // middle runs compared.
    std::vector<double> warm, list;
    for (int i = 0; i < 21; ++i) {
        warm.push_back(timeCommand(cli + " -q verify '" + roms.string() + "' >/dev/null || true"));
        list.push_back(timeCommand(cli + " -q list --subfolders '" + roms.string() + "' >/dev/null"));
    }
    std::sort(warm.begin(), warm.end());
    std::sort(list.begin(), list.end());
    bench::goal("verify warm (hash cache) vs kestrin-cli list, median of 21", warm[10] / list[10], 1.2, "x",
                bench::figures("ours %.1f ms, list %.1f ms; best %.1f / %.1f ms = %.2fx", warm[10], list[10],
                               warm.front(), list.front(), warm.front() / list.front()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: catalog_bench parse|verify WORKDIR\n");
        return 2;
    }
    const std::string what = argv[1];
    if (what == "parse") return parse(argv[2]);
    if (what == "verify") return verify(argv[2]);
    return 2;
}
