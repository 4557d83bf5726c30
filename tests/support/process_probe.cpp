// The program the process runner's tests run: it shows what arrived (its
// arguments, folder, environment), floods both pipes, hangs, or waits for Ctrl+C.
#include "common/platform/console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> gInterrupted{0};
void onInterrupt() { gInterrupted.store(1); }

} // namespace

int main(int argc, char** argv)
{
    platform::console::prepare();
    const std::vector<std::string> args = platform::console::utf8Arguments(argc, argv);
    const std::string what = args.size() > 1 ? args[1] : "";
    if (what == "args") { // each argument after "args" in brackets, one a line
        for (std::size_t i = 2; i < args.size(); ++i)
            std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (what == "touch" && args.size() == 3) { // a file by a relative name: lands in the working folder
        std::ofstream(args[2]) << "here\n";
        return 0;
    }
    if (what == "env" && args.size() == 3) {
        const char* value = std::getenv(args[2].c_str());
        std::printf("%s\n", value ? ("=" + std::string(value)).c_str() : "unset");
        return 0;
    }
    if (what == "flood" && args.size() == 3) { // N blocks of 4 KiB on each pipe, in turn
        const std::string block(4096, 'o'), errBlock(4096, 'e');
        for (int i = 0, n = std::atoi(args[2].c_str()); i < n; ++i) {
            std::fwrite(block.data(), 1, block.size(), stdout);
            std::fflush(stdout);
            std::fwrite(errBlock.data(), 1, errBlock.size(), stderr);
        }
        return 0;
    }
    if (what == "exit" && args.size() == 3)
        return std::atoi(args[2].c_str());
    if (what == "hang") {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (what == "interrupt") {
        platform::console::onInterrupt(onInterrupt);
        std::fputs("waiting for Ctrl+C\n", stderr);
        for (int i = 0; i < 6000 && gInterrupted.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return gInterrupted.load() ? platform::console::InterruptedStatus : 3;
    }
    std::fputs("process_probe: args|touch NAME|env NAME|flood N|exit N|hang|interrupt\n", stderr);
    return 2;
}
