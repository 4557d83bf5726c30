#pragma once
// verify and rename --catalog: images against ROM catalogs (the emulator
// catalog when installed, the DAT files given with --dat and those stored in
// the settings, as the window uses them).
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
    bool storedDats = true; // the settings' DatFiles too
    std::vector<std::string> paths;
    bool json = false;
    bool missing = false;
    std::string fixdat;
};
int runVerify(Session& session, const VerifyOptions& options);

struct RenameOptions {
    bool catalog = false;
    std::vector<std::string> dats;
    bool storedDats = true;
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

// --dat FILE (one a time, repeatable) and --no-stored-dats on a command.
void addCatalogOptions(CLI::App& command, std::vector<std::string>& dats, bool& storedDats);

// Every DAT given, then those of the settings (unless left out) that were not
// given, each file once, then the emulator catalog (when installed). False,
// having said which file and line, when a DAT given cannot be read; a stored
// one that cannot be read is told, left out and counted in tally.failed, as
// the window leaves it out.
bool loadCatalogs(Session& session, const std::vector<std::string>& dats, bool storedDats, catalog::CatalogSet& set,
                  Tally& tally);

// How many DAT files (not the emulator catalog) a set holds.
std::size_t datCount(const catalog::CatalogSet& set);

// What the command line shows of an image: the match by hash; when no hash
// matched, or none was read, the header's candidate (headerCandidate, as the
// window's row shows it in italics) with the status kept and `by` HeaderCrc.
catalog::Match shownMatch(const RomEntry& row, const catalog::Match& byHash, const catalog::CatalogSet& catalogs);

// The images of PATHS: a folder with everything below it, a file or an archive.
void gatherImages(Session& session, const std::vector<std::string>& paths, std::vector<RomEntry>& rows, Tally& tally);

// The status as the command line prints it: "Unknown (candidate by header
// CRC)" where the game named is only the header's candidate.
std::string statusText(const catalog::Match& match);

// The catalog's fields of one image, labelled for info and verify; a header
// candidate's status says so.
std::vector<std::pair<std::string, std::string>> catalogFields(const catalog::Match& match);

} // namespace kestrin::cmdline
