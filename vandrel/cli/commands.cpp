#include "vandrel/cli/commands.h"

#include "common/cli/exit_codes.h"
#include "common/cli/interrupt.h"
#include "vandrel/cli/pending_file.h"
#include "vandrel/cli/terminal_window.h"
#include "vandrel/link/cart_link.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sys/stat.h>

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

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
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
        for (const auto& p : paths)
            carts.push_back({{"path", p}, {"default", p == chosen}});
        printLine(nlohmann::json{{"carts", carts}}.dump(2));
    } else {
        for (const auto& p : paths)
            printLine(p);
    }
    if (paths.empty()) {
        if (!common.quiet)
            std::fprintf(stderr, "Quorrel is not found!\n");
        return ::cli::NothingFound;
    }
    return ::cli::Done;
}

int runDetect(const CommonOptions& common)
{
    Session s(common, {});
    const Outcome outcome = Detect(s.programmer);
    if (common.json) {
        printLine(nlohmann::json{{"path", s.link.devicePath()},
                                 {"detected", outcome == Outcome::Done},
                                 {"name", s.window.romName()},
                                 {"saveType", s.programmer.DetectedSaveType.empty()
                                                  ? nlohmann::json()
                                                  : nlohmann::json(s.programmer.DetectedSaveType)}}
                      .dump(2));
    } else if (outcome == Outcome::Done) {
        printLine(s.window.romName());
    }
    return exitCodeOf(outcome);
}

int runRead(const CommonOptions& common, const TransferOptions& options)
{
    // A named file that exists is refused before the cart is even asked.
    if (!options.file.empty() && !isFolder(options.file) && exists(options.file) && !options.force) {
        std::fprintf(stderr, "vandrel-cli: %s exists (--force replaces it)\n", options.file.c_str());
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
        if (!refusal.empty())
            return std::nullopt;
        if (log) log->showPathAs(pending.tempPath(), pending.target());
        return pending.tempPath();
    };
    Session s(common, std::move(choices));
    log = &s.window;
    const Outcome outcome = Read(s.programmer);
    if (!refusal.empty()) {
        s.window.message("vandrel-cli: " + refusal);
        return ::cli::Failed;
    }
    if (outcome != Outcome::Done && outcome != Outcome::Cancelled) {
        // The temporary file goes with `pending`.
        if (!pending.tempPath().empty())
            s.window.message("vandrel-cli: the dump failed; nothing was saved");
        return exitCodeOf(outcome);
    }

    struct stat st {};
    const long long kept = ::stat(pending.tempPath().c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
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
