#pragma once
// Starts the cart emulator (cartemu) as a real separate process for tests and
// benchmarks, waits until it serves its FIFOs, and stops it again. Qt-free.
//
// Usage:
//     cartemu::PrivateRuntimeDir runtime;          // own XDG_RUNTIME_DIR for this test
//     cartemu::EmulatorOptions opts;
//     opts.rom = romPath; opts.eraseMs = 0;
//     cartemu::EmulatorProcess emu(opts);
//     ASSERT_TRUE(emu.start()) << emu.error();     // returns once the FIFOs are served
//     vandrel::CartLink link;                      // finds the emulator like a real cart
//     ...
//     emu.stop();                                  // also done by the destructor
//
// PrivateRuntimeDir makes a fresh directory and points XDG_RUNTIME_DIR of this
// process (and so of every emulator it starts) at it, so parallel test runs never
// see each other's carts. It restores the old value and removes the directory when
// it goes. Keep one alive for as long as emulators and links are in use. On
// Windows the emulator's named pipes are the machine's, whatever the folder:
// the folder is only a scratch folder there, and tests that serve the same
// device path run one at a time (ctest's RESOURCE_LOCK).
#include <string>
#include <sys/types.h>
#include <vector>

namespace cartemu {

class PrivateRuntimeDir {
public:
    PrivateRuntimeDir();
    ~PrivateRuntimeDir();
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

struct EmulatorOptions {
    std::string rom;      // --rom
    std::string sram;     // --sram
    std::string flashRam; // --flashram
    bool saveOnExit = false;
    long eraseMs = 0;     // erases complete at once unless asked otherwise
    std::string name;     // --name (device path); empty: the emulator's default
    bool wrongLoopback = false;
    long stallAfter = -1;
    long shortAfter = -1;
    long unplugAfter = -1;
    bool endlessErase = false;
    std::vector<std::string> extraArgs;
};

class EmulatorProcess {
public:
    explicit EmulatorProcess(EmulatorOptions options = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // Spawns the emulator and waits (at most timeoutMs) for its "ready" line.
    bool start(int timeoutMs = 20000);
    // SIGTERM (Windows: its stop event), then waits for the exit; returns the
    // exit status (-1 if not started).
    int stop();
    // The requests that stop the emulator, each of which must let it save and
    // tidy up: SIGTERM and SIGINT on POSIX, its stop event on Windows (0).
    static std::vector<int> stopRequests();
    // Sends one of them without waiting; false when it could not be sent.
    bool requestStop(int request);
    // Whether its pipes are there to be opened (the FIFOs; the named pipe on
    // Windows, found by its name).
    bool servesPipes() const;
    // Waits for the process to end by itself (e.g. an injected unplug).
    bool waitForExit(int timeoutMs, int* status = nullptr);
    bool running() const { return pid_ > 0; }

    const std::string& devicePath() const { return devicePath_; } // its directory
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    static std::string binaryPath(); // the cartemu built with this tree

private:
    std::vector<std::string> arguments() const; // the program and its options

    EmulatorOptions options_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    void* process_ = nullptr; // Windows: the process and its output pipe
    void* output_ = nullptr;
    int exitStatus_ = -1;
    std::string devicePath_;
    std::string error_;
};

} // namespace cartemu
