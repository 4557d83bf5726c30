// vandrel-cli: every cart operation of the programmer from a terminal, for
// scripts, SSH sessions and machines without a screen.
#include "common/cli/exit_codes.h"
#include "common/cli/usage.h"
#include "common/platform/console.h"
#include "vandrel/cli/commands.h"
#include "vandrel/operations/operations.h"

#include <CLI/CLI.hpp>

#include <clocale>
#include <cstdio>
#include <map>

namespace {

using vandrel::terminal::CommonOptions;
using vandrel::terminal::TransferOptions;

// Parses vandrel-cli's command line with CLI11 and hands each subcommand to its run function,
// whose return value becomes the exit code. The global --cart and --quiet options and every
// subcommand's flags fill one CommonOptions and one TransferOptions, and the memory word is mapped
// to a storage type through this table. Unknown subcommands and parse errors are turned into the
// Usage code before any cart is touched, while --help and --version end with Done.
const std::map<std::string, int> Memories = {
    {"rom", vandrel::ROM}, {"sram", vandrel::SRAM}, {"flash", vandrel::FLASHRAM}};

constexpr const char* Program = "vandrel-cli";
// The text each help page's exit-codes footer gives for the code that says no cart was found.
constexpr const char* NothingFound = "no cart answers (Quorrel is not found!, or Device is not present!)";

// The rest of the main --help, which help2man turns into the man page's
// EXAMPLES, FILES, ENVIRONMENT and SEE ALSO sections.
const char* const MoreHelp = R"help(
The game name that detect prints comes from the cart: control characters in it
are shown escaped (ESC as \033) and its padding blanks are left off; --json
gives it as the cart holds it.

Examples:
  $ vandrel-cli detect
  $ vandrel-cli read rom -o dumps/
  $ vandrel-cli read sram -o game.sra --force
  $ vandrel-cli write rom Game.z64 --verify
  $ vandrel-cli erase flash
  $ vandrel-cli --cart "$(vandrel-cli list | head -n 1)" verify rom Game.v64

Files:
  $XDG_RUNTIME_DIR/quorrel/ (/tmp/quorrel-UID/ where that is unset)
      emulated carts, one folder per cart, as the cart emulator makes them.
  /usr/lib/udev/rules.d/ (the package's udev rule)
      lets the logged-in user open the USB cart.

The real cart:
  On Linux the package's udev rule lets the logged-in user open it. On Windows
  it needs a driver: the cart's own, which offers its two pipes (PIPE00 and
  PIPE01), or the WinUSB driver that comes with Windows (in Device Manager open
  the cart, USB\VID_0A3C&PID_0002, then Update driver, Browse my computer for
  drivers, Let me pick from a list, Universal Serial Bus devices, WinUsb Device).
  Without one, "Quorrel is not found!" is followed by a line that says so.

Environment:
  XDG_RUNTIME_DIR
      where emulated carts are looked for (above).

*See also*
  Vandrel(1), kestrin-cli(1)
)help";

// Every subcommand gets the same exit-codes footer as the main help, so each `--help` lists them.
CLI::App* subcommand(CLI::App& app, const char* name, const char* description)
{
    CLI::App* sub = app.add_subcommand(name, description);
    sub->footer(cli::exitCodesFooter(NothingFound));
    return sub;
}

// All four transfer subcommands bind the same `memory` string; this is safe only because exactly
// one subcommand is parsed per run.
void addMemory(CLI::App* sub, std::string& memory)
{
    // The accepted words are the type name itself; the check adds no text to it.
    sub->add_option("memory", memory, "rom (64 MiB), sram (32 KiB) or flash (FLASHRAM, 96 KiB)")
        ->required()
        ->type_name("rom|sram|flash")
        ->check(CLI::IsMember({"rom", "sram", "flash"}).description(""));
}

} // namespace

int main(int argc, char** argv)
{
    // UTF-8 out and in; a dump past the file-size limit then fails as a write
    // error with its log line, instead of the signal ending the program with no word.
    platform::console::prepare();
    const platform::console::Utf8Argv utf8(argc, argv);
    // The user's character set, as the window has it from its toolkit; numbers
    // keep the '.' that scripts read.
    std::setlocale(LC_ALL, "");
    // This must come after LC_ALL. Otherwise a locale such as one using a decimal comma would
    // change how numbers are printed for the scripts that read them.
    std::setlocale(LC_NUMERIC, "C");
    CLI::App app{"Reads, writes, erases and verifies the flash cart's ROM, SRAM and FLASHRAM, "
                 "as the Vandrel window does.\nLog lines and progress go to stderr, results to stdout.",
                 Program};
    cli::tellUsageErrorsAs(app, Program); // before the subcommands, which inherit it
    app.footer(cli::exitCodesFooter(NothingFound) + MoreHelp);
    app.set_version_flag("--version", "vandrel-cli " N64_VERSION);
    // Exactly one subcommand is required, which the dispatch at the end relies on when it falls
    // through to verify.
    app.require_subcommand(1);
    app.fallthrough(); // --cart and --quiet may follow the subcommand

    CommonOptions common;
    // Shared by every subcommand; fields the chosen one does not set keep their defaults, for
    // example `storage` stays 0 until it is mapped below.
    TransferOptions options;
    // The default lets list and detect, which take no memory argument, still pass the lookup after
    // parsing.
    std::string memory = "rom";
    app.add_option("--cart", common.cart, "the cart's device path, as `list` shows it (default: the first cart)");
    app.add_flag("-q,--quiet", common.quiet, "no progress line, and only the lines that say why something failed");

    CLI::App* list = subcommand(app, "list", "List the carts found (USB, then emulated), one device path a line");
    list->add_flag("--json", common.json, "print a JSON object {\"carts\": [{\"path\", \"default\"}]}");

    CLI::App* detect = subcommand(app, "detect", "Run the loopback test and print the game name on the cart");
    detect->add_flag("--json", common.json, "print a JSON object {\"path\", \"detected\", \"name\"}");

    CLI::App* read = subcommand(app, "read", "Dump a memory of the cart to a file and print the file's name");
    addMemory(read, memory);
    read->add_option("-o,--output", options.file,
                     "file or folder to write (default: the game name with .v64, .sra or .fla, here)");
    read->add_flag("-f,--force", options.force, "replace an existing file");

    CLI::App* write = subcommand(app, "write", "Program a file into a memory of the cart (a ROM in any byte order)");
    addMemory(write, memory);
    write->add_option("file", options.file, "the image to send")->required();
    write->add_flag("--no-erase", options.noErase, "do not erase first (Auto Erase off)");
    write->add_flag("--erase-all", options.eraseAll, "erase the whole ROM, not only the image's size (Erase on Size off)");
    write->add_flag("--verify", options.verify, "read the written range back and compare it");

    CLI::App* erase = subcommand(app, "erase", "Erase a memory of the cart");
    addMemory(erase, memory);
    erase->add_flag("--erase-all", options.eraseAll, "ROM: wait the whole-chip time, not the size-based one");

    CLI::App* verify = subcommand(app, "verify",
                                  "Compare a memory of the cart with a file, brought into the cart's byte order");
    addMemory(verify, memory);
    verify->add_option("file", options.file, "the image to compare with")->required();

    // Checked before parsing, so a mistyped subcommand gets its own message instead of CLI11's
    // generic error, and it ends with the Usage code.
    if (const auto unknown = cli::unknownSubcommand(app, Program, argc, argv)) {
        std::fputs(unknown->c_str(), stderr);
        return cli::Usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error. It returns 0 only for --help and
        // --version, which end as Done; anything else is a usage error.
        const int code = app.exit(e);
        return code == 0 ? cli::Done : cli::Usage;
    }
    // `at` cannot throw here: memory is either the default "rom" or one of the three words the
    // IsMember check accepts.
    options.storage = Memories.at(memory);

    // A subcommand tests true only when it was parsed. Because exactly one must be, reaching the
    // last line means verify was chosen.
    if (*list)
        return vandrel::terminal::runList(common);
    if (*detect)
        return vandrel::terminal::runDetect(common);
    if (*read)
        return vandrel::terminal::runRead(common, options);
    if (*write)
        return vandrel::terminal::runWrite(common, options);
    if (*erase)
        return vandrel::terminal::runErase(common, options);
    return vandrel::terminal::runVerify(common, options);
}
