#pragma once
// The subcommands of vandrel-cli, each returning the program's exit code. They
// run the same operations as the window, through a TerminalWindow.
#include <optional>
#include <string>

namespace vandrel::terminal {

struct CommonOptions {
    std::string cart; // --cart: a device path from `list`; empty: the first cart
    bool quiet = false;
    bool json = false;
};

struct TransferOptions {
    int storage = 0;         // StorageType
    std::string file;        // read: -o (may be empty or a folder); write, verify: FILE
    bool force = false;      // read: replace an existing file
    bool noErase = false;    // write
    bool eraseAll = false;   // write
    bool verify = false;     // write
};

int runList(const CommonOptions& common);
int runDetect(const CommonOptions& common);
int runRead(const CommonOptions& common, const TransferOptions& options);
int runWrite(const CommonOptions& common, const TransferOptions& options);
int runErase(const CommonOptions& common, const TransferOptions& options);
int runVerify(const CommonOptions& common, const TransferOptions& options);

} // namespace vandrel::terminal
