#pragma once
// patch info, patch apply and patch make: ROM patches from the command line.
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kestrin/cli/session.h"

namespace kestrin::cmdline {

struct PatchInfoOptions {
    std::string patch;
    std::optional<std::string> image;
    std::vector<std::string> entries;
    std::vector<std::string> dats;
    bool storedDats = true; // and the settings' DatFiles
    bool json = false;
};

struct PatchApplyOptions {
    std::string patch;
    std::string image;
    std::vector<std::string> entries;
    std::string output;
    std::string to;         // z64, v64 or n64; empty: the image's own order
    std::string patchOrder; // the order an IPS patch was made for; empty: big-endian
    std::optional<bool> rename; // RenameExts otherwise
    bool fixChecksums = false;
    bool force = false;
    std::vector<std::string> dats;
    bool storedDats = true;
    bool json = false;
};

struct PatchMakeOptions {
    std::string format;
    std::string original, modified;
    std::string output;
    bool force = false;
    bool json = false;
};

// Registered on the program's parser like the catalog commands; run() calls
// the one that was given, or returns nothing.
struct PatchCommands {
    PatchInfoOptions info;
    PatchApplyOptions apply;
    PatchMakeOptions make;
    CLI::App* patchCommand = nullptr;
    CLI::App* infoCommand = nullptr;
    CLI::App* applyCommand = nullptr;
    CLI::App* makeCommand = nullptr;
    void add(CLI::App& app, const std::string& exitCodesFooter);
    std::optional<int> run(Session& session);
};

} // namespace kestrin::cmdline
