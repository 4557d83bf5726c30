#include "vandrel/cli/commands.h"

#include "common/cli/exit_codes.h"
#include "common/cli/interrupt.h"
#include "common/cli/json_text.h"
#include "common/cli/terminal_text.h"
#include "common/platform/files.h"
#include "vandrel/cli/pending_file.h"
#include "vandrel/cli/terminal_window.h"
#include "vandrel/link/cart_link.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vandrel::terminal {
namespace {

// The link, clock, terminal and programmer of one command; Ctrl+C sets the
// programmer's Cancel.
struct Session {
    CartLink link;
    SystemClock clock;
    TerminalWindow window;
    Programmer programmer{link, window, clock};

    Session(const CommonOptions& common, TerminalChoices choices) : window(common.quiet, std::move(choices))
    {
        link.selectDevicePath(common.cart);
        window.watchCancel(&programmer.CancelRequested);
        ::cli::installInterruptHandler(&programmer.CancelRequested);
    }
};

TerminalChoices choicesFor(const TransferOptions& o)
{
    TerminalChoices c;
    c.storage = o.storage;
    c.autoErase = !o.noErase;
    c.eraseOnSize = !o.eraseAll;
    c.verify = o.verify;
    if (!o.file.empty())
        c.openFile = o.file;
    return c;
}

void printLine(const std::string& text)
{
    std::printf("%s\n", text.c_str());
}

// Names from outside (device folders, the cart's header) need not be UTF-8:
// shown with U+FFFD in JSON rather than ending the program, with the exact
// bytes beside them, percent-encoded; controls escaped as in every JSON output.
std::string jsonText(const nlohmann::json& value)
{
    return ::cli::jsonText(value);
}

void addBytes(nlohmann::json& item, const std::string& key, const std::string& bytes)
{
    if (!::cli::isValidUtf8(bytes))
        item[key + "Bytes"] = ::cli::percentEncoded(bytes);
}

bool isFolder(const std::string& path)
{
    const auto status = platform::files::statusOfPath(path);
    return status && status->folder;
}

bool exists(const std::string& path)
{
    return platform::files::statusOfName(path).has_value();
}

} // namespace

int runList(const CommonOptions& common)
{
    CartLink link;
    const auto paths = link.listDevicePaths();
    // The cart the other commands would use: the one asked for, else the first match.
    std::string chosen;
    if (link.FindCartDevice())
        chosen = link.devicePath();
    if (!common.cart.empty())
        chosen = common.cart;
    if (common.json) {
        nlohmann::json carts = nlohmann::json::array();
        for (const auto& p : paths) {
            nlohmann::json cart{{"path", p}, {"default", p == chosen}};
            addBytes(cart, "path", p);
            carts.push_back(std::move(cart));
        }
        printLine(jsonText(nlohmann::json{{"carts", carts}}));
    } else {
        for (const auto& p : paths)
            printLine(::cli::printable(p));
    }
    if (paths.empty()) {
        if (!common.quiet) {
            std::fprintf(stderr, "Quorrel is not found!\n");
            for (const auto& reason : link.unavailableReasons())
                std::fprintf(stderr, "%s\n", reason.c_str());
        }
        return ::cli::NothingFound;
    }
    return ::cli::Done;
}

int runDetect(const CommonOptions& common)
{
    Session s(common, {});
    const Outcome outcome = Detect(s.programmer);
    if (common.json) {
        nlohmann::json result{{"path", s.link.devicePath()},
                              {"detected", outcome == Outcome::Done},
                              {"name", s.window.romName()},
                              {"saveType", s.programmer.DetectedSaveType.empty()
                                               ? nlohmann::json()
                                               : nlohmann::json(s.programmer.DetectedSaveType)}};
        addBytes(result, "name", s.window.romName());
        printLine(jsonText(result));
    } else if (outcome == Outcome::Done) {
        // The name is the cart's bytes: its padding left off, control bytes escaped.
        printLine(::cli::printable(::cli::trimmedBlanks(s.window.romName())));
    }
    return exitCodeOf(outcome);
}

int runRead(const CommonOptions& common, const TransferOptions& options)
{
    // A named file that exists is refused before the cart is even asked.
    if (!options.file.empty() && !isFolder(options.file) && exists(options.file) && !options.force) {
        std::fprintf(stderr, "vandrel-cli: %s exists (--force replaces it)\n", ::cli::printable(options.file).c_str());
        return ::cli::Failed;
    }
    PendingFile pending;
    TerminalChoices choices = choicesFor(options);
    choices.openFile.reset();
    std::string refusal;
    TerminalWindow* log = nullptr; // set once the session exists, before Read asks
    choices.chooseSaveFile = [&](std::string_view proposed) -> std::optional<std::string> {
        // The proposed name is already cleaned of separators and control bytes.
        std::string target = options.file.empty() ? std::string(proposed) : options.file;
        if (isFolder(target))
            target += "/" + std::string(proposed);
        if (exists(target) && !options.force)
            refusal = target + " exists (--force replaces it)";
        else if (!pending.create(target))
            refusal = pending.error();
        if (!refusal.empty()) {
            // Said now, before the operation logs that no file was saved.
            if (log) log->message("vandrel-cli: " + refusal);
            return std::nullopt;
        }
        if (log) log->showPathAs(pending.tempPath(), pending.target());
        return pending.tempPath();
    };
    Session s(common, std::move(choices));
    log = &s.window;
    const Outcome outcome = Read(s.programmer);
    if (!refusal.empty())
        return ::cli::Failed;
    // A failed dump is removed by Read, which says so, as in the window.
    if (outcome != Outcome::Done && outcome != Outcome::Cancelled)
        return exitCodeOf(outcome);

    const auto status = platform::files::statusOfPath(pending.tempPath());
    const long long kept = status ? static_cast<long long>(status->size) : 0;
    if (!pending.place(options.force)) {
        s.window.message("vandrel-cli: " + pending.error() + "; nothing was saved");
        return ::cli::Failed;
    }
    if (outcome == Outcome::Cancelled) {
        s.window.message("vandrel-cli: interrupted; " + pending.target() + " keeps the first "
                         + std::to_string(kept / static_cast<long long>(BlockSize)) + " whole blocks ("
                         + std::to_string(kept) + " bytes)");
    }
    printLine(pending.target());
    return exitCodeOf(outcome);
}

int runWrite(const CommonOptions& common, const TransferOptions& options)
{
    Session s(common, choicesFor(options));
    const Outcome outcome = Write(s.programmer);
    if (outcome == Outcome::Cancelled)
        s.window.message("vandrel-cli: interrupted; the cart holds whole blocks up to the Write size above");
    return exitCodeOf(outcome);
}

int runErase(const CommonOptions& common, const TransferOptions& options)
{
    Session s(common, choicesFor(options));
    return exitCodeOf(Erase(s.programmer, false));
}

int runVerify(const CommonOptions& common, const TransferOptions& options)
{
    Session s(common, choicesFor(options));
    return exitCodeOf(Verify(s.programmer));
}

} // namespace vandrel::terminal
