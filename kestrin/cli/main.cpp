// kestrin-cli: the window's jobs for scripts. Every subcommand calls the same
// engine, archive and scan functions as the window, through the terminal side
// of the same seams.
#include <CLI/CLI.hpp>

#include "common/cli/exit_codes.h"
#include "kestrin/engine/file_io.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/commands.h"

#ifndef KESTRIN_VERSION
#define KESTRIN_VERSION "0"
#endif

using namespace kestrin::cmdline;

namespace {

// --name sets true, --no-name false; neither leaves the stored setting.
void addSwitch(CLI::App& command, const std::string& name, std::optional<bool>& value, const std::string& help)
{
    auto* on = command.add_flag_callback("--" + name, [&value] { value = true; }, help);
    auto* off = command.add_flag_callback("--no-" + name, [&value] { value = false; }, "the opposite");
    on->excludes(off);
}

CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description)
{
    CLI::App* command = app.add_subcommand(name, description);
    command->footer(cli::exitCodesFooter());
    return command;
}

} // namespace

int main(int argc, char** argv)
{
    // A write past the file-size limit then fails with EFBIG and is told as a
    // failed write, instead of the signal ending the program mid-batch.
    kestrin::fileio::ignoreFileSizeSignal();
    CLI::App app{"N64 ROM images from the command line: list, inspect, convert the byte order, "
                 "zip and unzip, with Kestrin's settings and messages."};
    app.name("kestrin-cli");
    app.footer(cli::exitCodesFooter());
    app.set_version_flag("--version", "kestrin-cli " KESTRIN_VERSION);
    app.require_subcommand(1);
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no progress line and no notes on stderr; errors are still told");
    app.fallthrough();

    ListOptions list;
    CLI::App* listCommand = addCommand(app, "list", "the images of a folder, as Kestrin's list shows them");
    listCommand->add_option("DIR", list.folder, "folder to list (default: the stored RomsDir)");
    addSwitch(*listCommand, "subfolders", list.subfolders, "scan subfolders too (default: ViewSubdirectories)");
    addSwitch(*listCommand, "backups", list.backups, "list backup files too (default: ViewBackups)");
    listCommand->add_flag("--json", list.json, "one JSON array of rows");

    InfoOptions info;
    CLI::App* infoCommand = addCommand(app, "info", "the Properties fields of an image");
    infoCommand->add_option("PATH", info.path, "image file, or archive")->required();
    infoCommand->add_option("--entry", info.entries, "image inside the archive (default: every image)");
    infoCommand->add_flag("--json", info.json, "one JSON array, an object per image");
    infoCommand->add_option("--dat", info.dats, "a DAT file for the Catalog group (repeatable)");

    ConvertOptions convert;
    CLI::App* convertCommand = addCommand(app, "convert", "convert images to another byte order, in place");
    convertCommand->add_option("--to", convert.to, "z64 (Big Endian), v64 (Byteswapped) or n64 (Little Endian)")
        ->required()
        ->check(CLI::IsMember({"z64", "v64", "n64"}));
    convertCommand->add_option("PATH", convert.paths, "image files or archives")->required();
    convertCommand->add_option("--entry", convert.entries, "only this image of each archive (repeatable)");
    addSwitch(*convertCommand, "backup", convert.backup, "keep a backup first (default: CreateBackups)");
    addSwitch(*convertCommand, "rename", convert.rename, "give the new order's extension (default: RenameExts)");

    ZipOptions zip;
    CLI::App* zipCommand = addCommand(app, "zip", "pack each image into NAME.zip beside it");
    zipCommand->add_option("--level", zip.level, "fast, default or max")
        ->check(CLI::IsMember({"fast", "default", "max"}));
    zipCommand->add_option("FILE", zip.files, "image files")->required();

    UnzipOptions unzip;
    CLI::App* unzipCommand = addCommand(app, "unzip", "unpack the images of an archive beside it");
    unzipCommand->add_option("ARCHIVE", unzip.archive, "ZIP archive")->required();
    unzipCommand->add_option("--entry", unzip.entries, "only this image (repeatable; default: every image)");

    CLI::App* settingsCommand = addCommand(app, "settings", "Kestrin's stored settings");
    settingsCommand->require_subcommand(1);
    bool settingsJson = false;
    CLI::App* showCommand = addCommand(*settingsCommand, "show", "print every stored setting");
    showCommand->add_flag("--json", settingsJson, "one JSON object");
    std::string settingName, settingValue;
    CLI::App* setCommand = addCommand(*settingsCommand, "set", "store one setting (the window reads it at start)");
    setCommand->add_option("NAME", settingName, "a name that settings show prints")->required();
    setCommand->add_option("VALUE", settingValue, "1 or 0 for switches; an extension; a folder")->required();

    CatalogCommands catalogCommands;
    catalogCommands.add(app, cli::exitCodesFooter());

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? cli::Done : cli::Usage;
    }

    Session session(quiet);
    if (*showCommand) return runSettingsShow(session, settingsJson);
    if (*setCommand) return runSettingsSet(session, settingName, settingValue);
    session.loadSettings();
    if (*listCommand) return runList(session, list);
    if (*infoCommand) return runInfo(session, info);
    if (*convertCommand) return runConvert(session, convert);
    if (*zipCommand) return runZip(session, zip);
    if (*unzipCommand) return runUnzip(session, unzip);
    if (const auto code = catalogCommands.run(session)) return *code;
    return cli::Usage;
}
