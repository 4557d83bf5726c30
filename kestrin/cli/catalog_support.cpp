// What verify, rename --catalog and info share: the catalogs of a run, the
// images of the paths given and the catalog fields of one image.
#include <set>
#include <utility>

#include "common/cli/exit_codes.h"
#include "common/cli/usage.h"
#include "common/platform/files.h"
#include "kestrin/cache/cache.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/shell/rom_scan.h"
#include "kestrin/verify/verify.h"

namespace kestrin::cmdline {

// The option fills the caller's vector and the flag's callback captures storedDats by reference,
// so both must outlive the parse; storedDats is only ever set to false here, so its default is
// whatever the caller's struct holds.
void addCatalogOptions(CLI::App& command, std::vector<std::string>& dats, bool& storedDats)
{
    ::cli::oneValueEach(command.add_option(
        "--dat", dats, "a Logiqx XML or ClrMamePro DAT file, one per --dat (repeatable), besides the stored ones"))
        ->type_name("FILE");
    command.add_flag_callback(
        "--no-stored-dats", [&storedDats] { storedDats = false; },
        "leave out the DAT Files stored in the settings (Kestrin's Settings, settings set DatFiles); "
        "without it they are used as the window uses them");
}

// Keeps the two subcommand pointers so run() can tell which was given; the parsed values land in
// the verify and rename members, so this object must stay alive from parsing until run().
void CatalogCommands::add(CLI::App& app, const std::string& footer)
{
    verifyCommand = app.add_subcommand("verify", "match images against ROM catalogs: game, dump status, what is missing "
                                                 "(exit 0 only when every image is Verified)");
    verifyCommand->footer(footer);
    addCatalogOptions(*verifyCommand, verify.dats, verify.storedDats);
    verifyCommand->add_option("PATH", verify.paths, "image files, archives or folders (with everything below)")->required();
    verifyCommand->add_flag("--json", verify.json, "one JSON object: images, summary and DATs");
    verifyCommand->add_flag("--missing", verify.missing, "list the games of each DAT that no image matched");
    verifyCommand->add_option("--fixdat", verify.fixdat, "write the missing games as a Logiqx XML DAT to FILE")
        ->type_name("FILE");

    renameCommand = app.add_subcommand("rename", "rename images to their catalog names");
    renameCommand->footer(footer);
    // Marked required, so the parser refuses rename without --catalog; it is the only renaming
    // mode offered.
    renameCommand->add_flag("--catalog", rename.catalog, "the name the catalogs give the verified image")->required();
    addCatalogOptions(*renameCommand, rename.dats, rename.storedDats);
    renameCommand->add_option("PATH", rename.paths, "image files, archives or folders (with everything below)")->required();
    renameCommand->add_flag("--dry-run", rename.dryRun, "show what would change and change nothing");
}

std::optional<int> CatalogCommands::run(Session& session)
{
    // A subcommand tests true only when it was given on the command line; when neither was given
    // the result is nullopt.
    if (verifyCommand && *verifyCommand) return runVerify(session, verify);
    if (renameCommand && *renameCommand) return runRename(session, rename);
    return std::nullopt;
}

bool loadCatalogs(Session& session, const std::vector<std::string>& dats, bool storedDats, catalog::CatalogSet& set,
                  Tally& tally)
{
    // A file named twice (by --dat and in the settings, or by two names) would
    // count its games twice.
    std::set<platform::files::FileIdentity> seen;
    // Files are told apart by the identity from their status, so two paths to one file count once;
    // a path whose status cannot be read always counts as new and is left for loadCatalogFile to
    // report.
    auto firstTime = [&seen](const std::string& path) {
        const auto status = platform::files::statusOfPath(path);
        return !status || seen.insert(status->identity).second;
    };
    for (const std::string& dat : dats) {
        if (!firstTime(dat)) continue;
        catalog::Catalog loaded;
        catalog::CatalogError error;
        // A given DAT that cannot be read ends the load at once: false comes back, and no later
        // --dat, stored DAT or emulator catalog is added.
        if (!catalog::loadCatalogFile(dat, loaded, error)) {
            session.complain(error.text());
            return false;
        }
        set.add(std::move(loaded));
    }
    if (storedDats)
        for (const std::string& dat : session.settings.DatFiles) {
            if (!firstTime(dat)) continue;
            catalog::Catalog loaded;
            catalog::CatalogError error;
            // A stored DAT is only told about, counted as failed and skipped, so the run goes on
            // with the others.
            if (!catalog::loadCatalogFile(dat, loaded, error)) {
                session.complain(error.text() + " (a stored DAT file; left out)");
                ++tally.failed;
                continue;
            }
            set.add(std::move(loaded));
        }
    catalog::CatalogError error;
    // A failure with no message is taken as the catalog not being installed; that is only said
    // when the set is still empty. Either way the function returns true.
    if (!set.addEmulatorCatalog(error, cache::emulatorCatalogCacheFile())) {
        if (!error.message.empty())
            session.complain(error.text());
        else if (set.empty())
            session.say("the emulator catalog is not installed (package mupen64plus-data); give DAT files with --dat "
                        "or store them with settings set DatFiles");
    }
    return true;
}

std::size_t datCount(const catalog::CatalogSet& set)
{
    std::size_t count = 0;
    // Counts every catalog whose kind is not Emulator.
    for (const catalog::Catalog& c : set.catalogs())
        if (c.kind != catalog::CatalogKind::Emulator) ++count;
    return count;
}

catalog::Match shownMatch(const RomEntry& row, const catalog::Match& byHash, const catalog::CatalogSet& catalogs)
{
    // A known hash match always wins. Otherwise the header candidate is used only when it names
    // something, carrying the hash result's status instead of its own and the hash result's
    // emulator facts when it has any.
    if (byHash.known()) return byHash;
    catalog::Match candidate = headerCandidate(row, catalogs);
    if (!candidate.known()) return byHash;
    candidate.status = byHash.status; // Unknown once hashed, Not Checked before
    if (byHash.emulatorEntry) candidate.emulatorEntry = byHash.emulatorEntry;
    return candidate;
}

void gatherImages(Session& session, const std::vector<std::string>& paths, std::vector<RomEntry>& rows, Tally& tally)
{
    for (const std::string& path : paths) {
        // A folder is scanned as the list scans it, with subfolders on and backups off, on a copy
        // so the session's settings stay unchanged.
        if (const auto status = platform::files::statusOfPath(path); status && status->folder) {
            Settings settings = session.settings;
            settings.RomsDir = path;
            settings.ViewSubdirectories = true;
            settings.ViewBackups = false;
            session.notices.setItem(path);
            std::vector<RomEntry> found = scanRomsDir(settings, session.notices);
            // An empty folder counts once in notFound; a missing path or a plain file goes to
            // findImages instead, which says its own reasons.
            if (found.empty()) {
                session.complain(path + ": no N64 image there");
                ++tally.notFound;
            }
            // Appended in the order sortedRowOrder gives by file name, each row moved out of the
            // scan's vector.
            for (const int index : sortedRowOrder(found, ColFileName, false))
                rows.push_back(std::move(found[std::size_t(index)]));
        } else {
            findImages(session, path, {}, rows, tally);
        }
    }
}

std::string statusText(const catalog::Match& match)
{
    std::string status(catalog::statusName(match.status));
    // Both tests are needed: a HeaderCrc match without an entry shows the bare status name.
    if (match.by == catalog::MatchedBy::HeaderCrc && match.entry) status += " (candidate by header CRC)";
    return status;
}

std::vector<std::pair<std::string, std::string>> catalogFields(const catalog::Match& match)
{
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("Game", match.entry ? match.entry->game : "");
    fields.emplace_back("Status", statusText(match));
    fields.emplace_back("Catalog", match.entry ? match.catalogName : "");
    // Always eight pairs in a fixed order, so every image shows the same labels; anything unknown
    // is an empty string. Game and Catalog come from the matched entry, the rest from the emulator
    // entry; zero players and unset flags also show empty.
    const catalog::CatalogEntry* facts = match.emulatorEntry ? &*match.emulatorEntry : nullptr;
    auto yesNo = [](const std::optional<bool>& v) { return v ? (*v ? "Yes" : "No") : ""; };
    fields.emplace_back("Save Type", facts ? std::string(catalog::saveTypeName(facts->saveType)) : "");
    fields.emplace_back("Players", facts && facts->players ? std::to_string(facts->players) : "");
    fields.emplace_back("Rumble", facts ? yesNo(facts->rumble) : "");
    fields.emplace_back("Controller Pak", facts ? yesNo(facts->controllerPak) : "");
    fields.emplace_back("Transfer Pak", facts ? yesNo(facts->transferPak) : "");
    return fields;
}

} // namespace kestrin::cmdline
