// convert: the reorder job over the images named on the command line.
#include "common/cli/exit_codes.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/batch.h"
#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/engine/reorder.h"

namespace kestrin::cmdline {
namespace {

// Any word but these three, compared case by case, gives nullopt, and runConvert answers with the
// usage exit code.
std::optional<int> targetCommandFor(const std::string& to)
{
    if (to == "z64") return ToBigEndian;
    if (to == "v64") return ToByteswapped;
    if (to == "n64") return ToLittleEndian;
    return std::nullopt;
}

} // namespace

int runConvert(Session& session, const ConvertOptions& options)
{
    const auto command = targetCommandFor(options.to);
    if (!command) {
        session.complain("--to takes z64, v64 or n64");
        return ::cli::Usage;
    }
    // The target order is kept so each result line can tell a row already in it from one that was
    // changed.
    const std::uint32_t target = *targetOrderFor(*command);
    // The backup and rename options change a copy, so the session's settings stay as stored.
    Settings settings = session.settings;
    if (options.backup) settings.CreateBackups = *options.backup;
    if (options.rename) settings.RenameExts = *options.rename;

    session.catchInterrupt();
    Tally tally;
    std::vector<RomEntry> rows;
    for (const std::string& path : options.paths) findImages(session, path, options.entries, rows, tally);

    EngineContext context{settings, session.notices, session.progress, nullptr};
    ZipArchivedRomIo archives(context);
    // Set only after the archive reader is built from this same context.
    context.archives = &archives;

    // One rewrite per 7z archive, however many of its images are converted.
    runGroupedBatch(
        session, rows, tally, "converted", [&](const BatchHooks& hooks) { reorderRoms(rows, *command, context, hooks); },
        [&](const RomEntry& row, const std::string& name) {
            const std::string from = byteOrderName(row.byteOrder);
            // A row whose order equals the target prints "name: already X"; any other prints
            // "name: X -> Y", with the names byteOrderName gives.
            return name + ": " + (row.byteOrder == target ? "already " + from : from + " -> " + byteOrderName(target));
        });
    return tally.exitCode();
}

} // namespace kestrin::cmdline
