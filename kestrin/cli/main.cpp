// kestrin-cli: the window's jobs for scripts. Every subcommand calls the same
// engine, archive and scan functions as the window, through the terminal side
// of the same seams.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/cli/exit_codes.h"
#include "common/cli/usage.h"
#include "common/platform/console.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/commands.h"
#include "kestrin/cli/help_files.h"
#include "kestrin/cli/patch_command.h"

#ifndef KESTRIN_VERSION
// Without a build-supplied version, --version prints kestrin-cli 0.
#define KESTRIN_VERSION "0"
#endif

using namespace kestrin::cmdline;

namespace {

// Given to cli::exitCodesFooter for the main help and most subcommands; the catalog commands get
// the footer without it.
constexpr const char* NothingFound = "no N64 image found in what was named";

// The rest of the main --help, which help2man turns into the man page's
// EXAMPLES, FILES, ENVIRONMENT and SEE ALSO sections.
const char* const MoreHelp = R"help(
Names on stdout and stderr are escaped where they hold control characters or
bytes that are not UTF-8 (a tab as \t, ESC as \033), one line per image.
--json prints names as UTF-8, with U+FFFD for bytes that are not; a name that
is not UTF-8 also gets its exact bytes percent-encoded in a field of its own
(pathBytes, entryBytes, romNameBytes, RomsDirBytes, DatFilesBytes). Archives may
be ZIP or 7z wherever an archive is taken.

Catalogs: verify, rename --catalog and info match each image by its SHA-1, MD5
or CRC-32 and size against Logiqx XML and ClrMamePro DAT files and against the
emulator catalog (package mupen64plus-data) when it is installed. The DAT Files
added in Kestrin's Settings are used by default, as the window uses them; --dat
FILE adds one more for the run (repeatable) and --no-stored-dats leaves the
stored ones out. settings show lists them and settings set DatFiles FILE...
stores the list. An image no hash matches is still named after the game its
header's CRC pair is listed for, marked as a candidate by header CRC (in JSON:
candidateByHeader). verify exits 0 only when every image is Verified, and says
on stderr how many are not.

Examples:
  $ kestrin-cli list ~/roms --subfolders
  $ kestrin-cli info Game.v64 Pack.7z --json
  $ kestrin-cli convert --to z64 --no-backup *.v64
  $ kestrin-cli convert --to n64 Pack.zip --entry dir/Game.v64
  $ kestrin-cli zip --level max Game.z64
  $ kestrin-cli unzip Pack.zip Other.7z
  $ kestrin-cli settings set RomsDir ~/roms
  $ kestrin-cli settings set DatFiles ~/dats/n64.dat
  $ kestrin-cli verify ~/roms --missing
  $ kestrin-cli verify --no-stored-dats --dat my.dat a.z64 --json
  $ kestrin-cli rename --catalog --dry-run ~/roms

)help";

// The last part of the main help's footer, after the exit codes, the examples and filesHelp().
constexpr const char* SeeAlso = R"help(*See also*
  Kestrin(1), vandrel-cli(1)
)help";

// --name sets true, --no-name false; neither leaves the stored setting.
void addSwitch(CLI::App& command, const std::string& name, std::optional<bool>& value, const std::string& help)
{
    // The lambdas hold a reference to value, so the optional must live until parsing and the run
    // are done; main's option structs do.
    auto* on = command.add_flag_callback("--" + name, [&value] { value = true; }, help);
    auto* off = command.add_flag_callback("--no-" + name, [&value] { value = false; }, "the opposite");
    // Giving both --name and --no-name is a parse error, which main turns into the Usage exit
    // code.
    on->excludes(off);
}

// Each subcommand made here carries the exit-code footer in its own --help.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description)
{
    CLI::App* command = app.add_subcommand(name, description);
    command->footer(cli::exitCodesFooter(NothingFound));
    return command;
}

} // namespace

// Order matters: the console is prepared and the locale set before anything is printed, and the
// command line is parsed before the Session is made so --quiet is known. The settings subcommands
// run before loadSettings is called.
int main(int argc, char** argv)
{
    // UTF-8 out and in; a write past the file-size limit then fails with EFBIG
    // and is told as a failed write, instead of the signal ending the program mid-batch.
    platform::console::prepare();
    const platform::console::Utf8Argv utf8(argc, argv);
    // The user's character set for names, as the window has it from its
    // toolkit; numbers keep the '.' that scripts read.
    platform::console::useUserLocale();
    CLI::App app{"N64 ROM images from the command line: list, inspect, convert the byte order, "
                 "zip and unzip, verify against ROM catalogs (DAT files) and rename to catalog names, "
                 "with Kestrin's settings and messages."};
    app.name("kestrin-cli");
    cli::tellUsageErrorsAs(app, "kestrin-cli"); // before the subcommands, which inherit it
    app.footer(cli::exitCodesFooter(NothingFound) + MoreHelp + filesHelp() + SeeAlso);
    // The version text is joined with the macro at compile time.
    app.set_version_flag("--version", "kestrin-cli " KESTRIN_VERSION);
    // Exactly one subcommand must be given; none or two is a parse error.
    app.require_subcommand(1);
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no progress line and no notes on stderr; errors are still told");
    // Lets -q and --quiet also come after the subcommand's name, since a subcommand passes options
    // it doesn't know up to the main command.
    app.fallthrough();

    // Every option struct lives in main's frame, so the references CLI11 binds to stay valid
    // through parsing and the run.
    ListOptions list;
    CLI::App* listCommand = addCommand(app, "list", "the images of a folder (plain and inside ZIP or 7z archives), as Kestrin's list shows them");
    listCommand->add_option("DIR", list.folder, "folder to list (default: the stored RomsDir)");
    addSwitch(*listCommand, "subfolders", list.subfolders, "scan subfolders too (default: ViewSubdirectories)");
    addSwitch(*listCommand, "backups", list.backups, "list backup files too (default: ViewBackups)");
    listCommand->add_flag("--json", list.json, "one JSON array of rows");

    InfoOptions info;
    CLI::App* infoCommand = addCommand(app, "info", "the Properties fields of an image");
    infoCommand->add_option("PATH", info.paths, "image files or archives (ZIP or 7z)")->required();
    cli::oneValueEach(infoCommand->add_option("--entry", info.entries,
                                              "only this image of each archive (repeatable; default: every image); "
                                              "refused for a plain image file"));
    infoCommand->add_flag("--json", info.json, "one JSON array, an object per image");
    addCatalogOptions(*infoCommand, info.dats, info.storedDats);

    ConvertOptions convert;
    CLI::App* convertCommand = addCommand(app, "convert", "convert images to another byte order, in place");
    // --to is required and must be one of three names; anything else fails parsing with the Usage
    // code.
    convertCommand->add_option("--to", convert.to, "z64 (Big Endian), v64 (Byteswapped) or n64 (Little Endian)")
        ->required()
        ->check(CLI::IsMember({"z64", "v64", "n64"}));
    convertCommand->add_option("PATH", convert.paths, "image files or archives (ZIP or 7z)")->required();
    cli::oneValueEach(convertCommand->add_option("--entry", convert.entries,
                                                 "only this image of each archive (repeatable; default: every image); "
                                                 "refused for a plain image file"));
    addSwitch(*convertCommand, "backup", convert.backup,
              "keep a backup first, NAME.bak (the extension ExtBackup); one already there is kept "
              "and the new one is NAME.bak.~N~, as cp --backup=numbered names it (default: CreateBackups)");
    addSwitch(*convertCommand, "rename", convert.rename,
              "give the new order's extension; a file of the new name already there refuses the "
              "conversion before anything is written (default: RenameExts)");

    ZipOptions zip;
    CLI::App* zipCommand = addCommand(app, "zip", "pack each plain image into NAME.zip beside it");
    // --level is optional; when it is not given, zip.level keeps the value it was built with.
    zipCommand->add_option("--level", zip.level, "fast, default or max (default: default, zlib's own level)")
        ->check(CLI::IsMember({"fast", "default", "max"}));
    zipCommand->add_option("FILE", zip.files, "image files")->required();

    UnzipOptions unzip;
    CLI::App* unzipCommand = addCommand(app, "unzip", "unpack the images of archives beside them");
    unzipCommand->add_option("ARCHIVE", unzip.archives, "archives (ZIP or 7z)")->required();
    cli::oneValueEach(unzipCommand->add_option("--entry", unzip.entries,
                                               "only this image of each archive (repeatable; default: every image)"));

    CLI::App* settingsCommand = addCommand(app, "settings", "Kestrin's stored settings");
    // settings on its own, without show or set, is a parse error.
    settingsCommand->require_subcommand(1);
    bool settingsJson = false;
    CLI::App* showCommand = addCommand(*settingsCommand, "show", "print every stored setting");
    showCommand->add_flag("--json", settingsJson, "one JSON object");
    std::string settingName;
    std::vector<std::string> settingValues;
    CLI::App* setCommand = addCommand(*settingsCommand, "set", "store one setting (the window reads it at start)");
    setCommand->add_option("NAME", settingName, "a name that settings show prints, in any letter case")->required();
    // VALUE takes every remaining argument, so DatFiles can be given several files in one call.
    setCommand->add_option("VALUE", settingValues,
                           "switches: 1, on, true or yes / 0, off, false or no (any case); "
                           "an extension (letters and digits, at most 15); a folder (\"\" for none); "
                           "DatFiles: one or more DAT files, the whole list in match order (\"\" for none)")
        ->required();

    // The catalog and patch commands register their subcommands on app themselves, and later tell
    // through run whether one of theirs was chosen.
    CatalogCommands catalogCommands;
    catalogCommands.add(app, cli::exitCodesFooter());
    PatchCommands patchCommands;
    patchCommands.add(app, cli::exitCodesFooter(NothingFound));

    // Checked before parse, so a mistyped subcommand gets this message on stderr and the Usage
    // code instead of CLI11's own error.
    if (const auto unknown = cli::unknownSubcommand(app, "kestrin-cli", argc, argv)) {
        std::fputs(unknown->c_str(), stderr);
        return cli::Usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? cli::Done : cli::Usage;
    }

    // Made only after parsing, since it needs the --quiet value.
    Session session(quiet);
    // show and set are handled before loadSettings runs; every other command works on the loaded
    // settings.
    if (*showCommand) return runSettingsShow(session, settingsJson);
    if (*setCommand) return runSettingsSet(session, settingName, settingValues);
    session.loadSettings();
    // At most one of these is set, as the main command takes exactly one subcommand.
    if (*listCommand) return runList(session, list);
    if (*infoCommand) return runInfo(session, info);
    if (*convertCommand) return runConvert(session, convert);
    if (*zipCommand) return runZip(session, zip);
    if (*unzipCommand) return runUnzip(session, unzip);
    // run gives nullopt when none of its own subcommands was chosen, so the next one is tried.
    if (const auto code = catalogCommands.run(session)) return *code;
    if (const auto code = patchCommands.run(session)) return *code;
    // Reached only if no dispatch above matched.
    return cli::Usage;
}
