// The emulator harness's part that both systems share: the program and its
// arguments. Starting, waiting and stopping are in emulator_process_posix.cpp
// and emulator_process_win32.cpp.
#include "tools/cartemu/emulator_process.h"

#include <cstdlib>

namespace cartemu {

EmulatorProcess::EmulatorProcess(EmulatorOptions options) : options_(std::move(options)) {}

EmulatorProcess::~EmulatorProcess()
{
    // stop() returns at once when no emulator was started.
    stop();
}

std::string EmulatorProcess::binaryPath()
{
    // The CARTEMU environment variable takes precedence over the build-time CARTEMU_PATH, which
    // takes precedence over a bare program name.
    if (const char* p = std::getenv("CARTEMU"))
        return p;
#ifdef CARTEMU_PATH
    return CARTEMU_PATH;
#else
    return "cartemu";
#endif
}

std::vector<std::string> EmulatorProcess::arguments() const
{
    std::vector<std::string> args{binaryPath()};
    // Empty strings and negative counts are left out, so the emulator's own defaults apply to
    // them.
    auto add = [&](const char* opt, const std::string& v) {
        if (!v.empty()) {
            args.push_back(opt);
            args.push_back(v);
        }
    };
    auto addCount = [&](const char* opt, long v) {
        if (v >= 0) {
            args.push_back(opt);
            args.push_back(std::to_string(v));
        }
    };
    add("--rom", options_.rom);
    add("--sram", options_.sram);
    add("--flashram", options_.flashRam);
    add("--name", options_.name);
    // eraseMs defaults to 0 here, so it is passed unless it is set negative, replacing the
    // emulator's 2000 ms.
    addCount("--erase-ms", options_.eraseMs);
    addCount("--stall-after", options_.stallAfter);
    addCount("--short-after", options_.shortAfter);
    addCount("--unplug-after", options_.unplugAfter);
    if (options_.saveOnExit)
        args.push_back("--save-on-exit");
    if (options_.wrongLoopback)
        args.push_back("--wrong-loopback");
    if (options_.endlessErase)
        args.push_back("--endless-erase");
    // Extra arguments come last, after every option built above.
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    return args;
}

} // namespace cartemu
