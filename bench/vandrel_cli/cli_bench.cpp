// vandrel-cli against the cart emulator: a 64 MiB ROM dump beside the bare dump
// loop over the same link (both flushed to disk, as the program keeps its dumps
// safe), and a 64 MiB write with --verify beside the same write without it.
#include "bench/cart/bench_cart.h"
#include "bench/support/goal.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

template <class F>
double seconds(F&& f)
{
    // Earlier dumps leave dirty pages; their write-back must not land in the next figure.
    ::sync();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool runCli(std::vector<std::string> args)
{
    args.insert(args.begin(), VANDREL_CLI_PATH);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The dump's name on stdout is not part of the figure.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    cartemu::PrivateRuntimeDir runtime;
    const std::string work = runtime.path();
    const std::string romPath = work + "/bench.z64";
    const auto emu = cartbench::startBenchCart(romPath);
    if (!emu)
        return 1;
    vandrel::CartLink link;
    const std::string dump = work + "/cli.v64";

    double cliDump = 1e9, bare = 1e9, plainWrite = 1e9, verifiedWrite = 1e9;
    bool ok = true;
    // Alternating which goes first, keeping each one's best round.
    for (int r = 0; r < rounds && ok; ++r) {
        auto cli = [&] { cliDump = std::min(cliDump, seconds([&] { ok = runCli({"read", "rom", "-o", dump, "--force", "-q"}) && ok; })); };
        auto loop = [&] { bare = std::min(bare, seconds([&] { ok = cartbench::bareDump(link, work + "/bare.v64", true) && ok; })); };
        auto plain = [&] { plainWrite = std::min(plainWrite, seconds([&] { ok = runCli({"write", "rom", romPath, "--no-erase", "-q"}) && ok; })); };
        auto verified = [&] { verifiedWrite = std::min(verifiedWrite, seconds([&] { ok = runCli({"write", "rom", romPath, "--no-erase", "--verify", "-q"}) && ok; })); };
        if (r % 2 == 0) {
            cli(); loop(); plain(); verified();
        } else {
            loop(); cli(); verified(); plain();
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double mib = double(cartbench::Total) / (1 << 20);
    std::printf("best of %d rounds, 64 MiB each, against the cart emulator\n", rounds);
    bench::goal("ROM dump (read rom), vandrel-cli vs the bare loop", cliDump / bare, 1.05, "x",
                bench::figures("vandrel-cli %.1f MiB/s, bare loop %.1f MiB/s", mib / cliDump, mib / bare));
    std::printf("%-28s with --verify %6.2f s   without %6.2f s   ratio (time) %.3f;  read-back %.2f s = %.2f x the dump\n",
                "ROM write (write rom)", verifiedWrite, plainWrite, verifiedWrite / plainWrite,
                verifiedWrite - plainWrite, (verifiedWrite - plainWrite) / cliDump);
    return 0;
}
