// kestrin-cli beside its peers, measured in the same run and printed as a ratio.
//   kestrin_cli_bench convert DIR   100 8 MiB v64 images to z64 with backup and rename,
//                                   vs cp + sync + dd conv=swab,fsync + mv per image
//   kestrin_cli_bench list DIR      list of 10,000 images vs a readdir/open/read/close loop
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/goal.h"
#include "bench/support/spawn.h"
#include "tools/romgen/romgen.h"


namespace {

double seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A program with stdout to /dev/null; false when it did not exit 0.
bool spawn(std::vector<std::string> args, double* cpu = nullptr) { return bench::spawnQuietly(std::move(args), false, cpu); }

void report(const char* what, double ours, double peer, double goal) { bench::ratio(what, ours, peer, goal); }

int benchConvert(const std::string& dir)
{
    constexpr int Images = 100;
    romgen::RomSpec shape;
    shape.size = 8u << 20;
    shape.order = romgen::Order::Byteswapped;
    std::vector<std::string> ours{KESTRIN_CLI, "--quiet", "convert", "--to", "z64", "--backup", "--rename"};
    std::string script = "set -e\n";
    for (const char* side : {"/ours", "/peer"}) ::mkdir((dir + side).c_str(), 0755);
    for (int i = 0; i < Images; ++i) {
        shape.seed = std::uint32_t(i + 1);
        const std::string name = "/Game" + std::to_string(i);
        const std::string mine = dir + "/ours" + name + ".v64", peer = dir + "/peer" + name;
        if (!romgen::writeRom(mine, shape) || !romgen::writeRom(peer + ".v64", shape)) return 1;
        ours.push_back(mine);
        // The same work with standard tools, every file flushed as ours is; the
        // backup copy writes every byte, as ours does.
        script += "cp --sparse=never '" + peer + ".v64' '" + peer + ".v64.bak'; sync '" + peer + ".v64.bak'\n" +
                  "dd if='" + peer + ".v64' of='" + peer + ".tmp' bs=1M conv=swab,fsync status=none\n" +
                  "mv '" + peer + ".tmp' '" + peer + ".v64'; mv -n '" + peer + ".v64' '" + peer + ".z64'; sync '" +
                  dir + "/peer'\n";
    }
    ::sync();
    const std::string scriptPath = dir + "/peer.sh";
    if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    bool ok = true;
    const double peerTime = seconds([&] { ok = spawn({"/bin/sh", scriptPath}) && ok; });
    const double ourTime = seconds([&] { ok = spawn(ours) && ok; });
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    report("convert --to z64, 100 x 8 MiB v64, backup + rename", ourTime, peerTime, 1.0);
    return 0;
}

// withSize: also fstat each file, as a listing that shows sizes must.
int rawList(const char* dir, bool withSize)
{
    DIR* d = ::opendir(dir);
    if (!d) return 1;
    unsigned char header[64];
    long found = 0;
    std::string path;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        path = std::string(dir) + "/" + e->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        struct stat info {};
        if (withSize && ::fstat(fd, &info) != 0) info.st_size = 0;
        if (::read(fd, header, sizeof header) == ssize_t(sizeof header) && header[0] == 0x80) ++found;
        ::close(fd);
    }
    ::closedir(d);
    std::printf("%ld\n", found);
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int benchList(const std::string& dir, const char* self)
{
    constexpr int Images = 10000;
    const std::string folder = dir + "/list";
    ::mkdir(folder.c_str(), 0755);
    romgen::RomSpec shape;
    shape.size = 1u << 20;
    const auto header = romgen::makeHeader(shape);
    for (int i = 0; i < Images; ++i) {
        // A header and a hole: the list reads nothing else.
        const std::string path = folder + "/rom" + std::to_string(i) + ".z64";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, header.data(), header.size()) != ssize_t(header.size()) ||
            ::ftruncate(fd, 1 << 20) != 0)
            return 1;
        ::close(fd);
    }
    std::vector<double> ours, peer, oursCpu, peerCpu, sizedCpu;
    bool ok = true;
    for (int round = 0; round < 7; ++round) {
        double cpu = 0;
        peer.push_back(seconds([&] { ok = spawn({self, "rawlist", folder}, &cpu) && ok; }));
        peerCpu.push_back(cpu);
        ok = spawn({self, "rawlist-size", folder}, &cpu) && ok;
        sizedCpu.push_back(cpu);
        ours.push_back(seconds([&] { ok = spawn({KESTRIN_CLI, "--quiet", "list", folder}, &cpu) && ok; }));
        oursCpu.push_back(cpu);
    }
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    report("list of 10,000 images, wall (median of 7, warm)", median(ours), median(peer), 1.2);
    report("list of 10,000 images, CPU user+sys (median of 7)", median(oursCpu), median(peerCpu), 1.2);
    // For reference: the same loop when it also asks each file's size, which the list shows.
    std::printf("  the same against the peer loop with an fstat per file: %.2fx (CPU)\n",
                median(oursCpu) / median(sizedCpu));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "convert") return benchConvert(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "list") return benchList(argv[2], argv[0]);
    if (argc == 3 && std::string(argv[1]) == "rawlist") return rawList(argv[2], false);
    if (argc == 3 && std::string(argv[1]) == "rawlist-size") return rawList(argv[2], true);
    std::fprintf(stderr, "usage: kestrin_cli_bench convert|list DIR\n");
    return 2;
}
