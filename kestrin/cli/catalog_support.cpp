// What verify, rename --catalog and info share: the catalogs of a run, the
// images of the paths given and the catalog fields of one image.
#include <sys/stat.h>

#include "common/cli/exit_codes.h"
#include "kestrin/cache/cache.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin::cmdline {

void CatalogCommands::add(CLI::App& app, const std::string& footer)
{
    verifyCommand = app.add_subcommand("verify", "match images against ROM catalogs: game, dump status, what is missing");
    verifyCommand->footer(footer);
    verifyCommand->add_option("--dat", verify.dats, "a Logiqx XML or ClrMamePro DAT file (repeatable)");
    verifyCommand->add_option("PATH", verify.paths, "image files, archives or folders (with everything below)")->required();
    verifyCommand->add_flag("--json", verify.json, "one JSON object: images, summary and DATs");
    verifyCommand->add_flag("--missing", verify.missing, "list the games of each DAT that no image matched");
    verifyCommand->add_option("--fixdat", verify.fixdat, "write the missing games as a Logiqx XML DAT to FILE");

    renameCommand = app.add_subcommand("rename", "rename images to their catalog names");
    renameCommand->footer(footer);
    renameCommand->add_flag("--catalog", rename.catalog, "the name the catalogs give the verified image")->required();
    renameCommand->add_option("--dat", rename.dats, "a Logiqx XML or ClrMamePro DAT file (repeatable)");
    renameCommand->add_option("PATH", rename.paths, "image files, archives or folders (with everything below)")->required();
    renameCommand->add_flag("--dry-run", rename.dryRun, "show what would change and change nothing");
}

std::optional<int> CatalogCommands::run(Session& session)
{
    if (verifyCommand && *verifyCommand) return runVerify(session, verify);
    if (renameCommand && *renameCommand) return runRename(session, rename);
    return std::nullopt;
}

bool loadCatalogs(Session& session, const std::vector<std::string>& dats, catalog::CatalogSet& set)
{
    for (const std::string& dat : dats) {
        catalog::Catalog loaded;
        catalog::CatalogError error;
        if (!catalog::loadCatalogFile(dat, loaded, error)) {
            session.complain(error.text());
            return false;
        }
        set.add(std::move(loaded));
    }
    catalog::CatalogError error;
    if (!set.addEmulatorCatalog(error, cache::emulatorCatalogCacheFile())) {
        if (!error.message.empty())
            session.complain(error.text());
        else if (dats.empty())
            session.say("the emulator catalog is not installed (package mupen64plus-data); give DAT files with --dat");
    }
    return true;
}

void gatherImages(Session& session, const std::vector<std::string>& paths, std::vector<RomEntry>& rows, Tally& tally)
{
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Settings settings = session.settings;
            settings.RomsDir = path;
            settings.ViewSubdirectories = true;
            settings.ViewBackups = false;
            session.notices.setItem(path);
            std::vector<RomEntry> found = scanRomsDir(settings, session.notices);
            if (found.empty()) {
                session.complain(path + ": no N64 image there");
                ++tally.notFound;
            }
            for (const int index : sortedRowOrder(found, ColFileName, false))
                rows.push_back(std::move(found[std::size_t(index)]));
        } else {
            findImages(session, path, {}, rows, tally);
        }
    }
}

std::vector<std::pair<std::string, std::string>> catalogFields(const catalog::Match& match)
{
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("Game", match.entry ? match.entry->game : "");
    std::string status(catalog::statusName(match.status));
    if (match.by == catalog::MatchedBy::HeaderCrc) status += " (candidate by header CRC)";
    fields.emplace_back("Status", status);
    fields.emplace_back("Catalog", match.entry ? match.catalogName : "");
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
