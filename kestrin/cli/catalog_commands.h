#pragma once
// verify and rename --catalog: images against ROM catalogs (the emulator
// catalog when installed, and the DAT files given with --dat).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/catalog/catalog.h"
#include "kestrin/cli/session.h"
#include "kestrin/engine/rom.h"

namespace kestrin::cmdline {

struct VerifyOptions {
    std::vector<std::string> dats;
    std::vector<std::string> paths;
    bool json = false;
    bool missing = false;
    std::string fixdat;
};
int runVerify(Session& session, const VerifyOptions& options);

struct RenameOptions {
    bool catalog = false;
    std::vector<std::string> dats;
    std::vector<std::string> paths;
    bool dryRun = false;
};
int runRename(Session& session, const RenameOptions& options);

// The subcommands and their options, registered on the program's parser;
// run() calls the one that was given, or returns nothing.
struct CatalogCommands {
    VerifyOptions verify;
    RenameOptions rename;
    CLI::App* verifyCommand = nullptr;
    CLI::App* renameCommand = nullptr;
    void add(CLI::App& app, const std::string& exitCodesFooter);
    std::optional<int> run(Session& session);
};

// The emulator catalog (when installed) and every DAT; false, having said
// which file and line, when a DAT cannot be read.
bool loadCatalogs(Session& session, const std::vector<std::string>& dats, catalog::CatalogSet& set);

// The images of PATHS: a folder with everything below it, a file or an archive.
void gatherImages(Session& session, const std::vector<std::string>& paths, std::vector<RomEntry>& rows, Tally& tally);

// The catalog's fields of one image, labelled for info and verify.
std::vector<std::pair<std::string, std::string>> catalogFields(const catalog::Match& match);

} // namespace kestrin::cmdline
