// zip and unzip: the archive job over the images named on the command line.
#include <cerrno>

#include "common/cli/exit_codes.h"
#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/batch.h"
#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "common/platform/files.h"

namespace kestrin::cmdline {
namespace {

std::optional<std::int32_t> levelFor(const std::string& level)
{
    if (level == "fast") return 1;
    if (level == "default") return -1;
    if (level == "max") return 9;
    return std::nullopt;
}

// The window says nothing when the folder takes no new archive; here the
// folder's own refusal says why.
std::string whyNotPacked(const RomEntry& row)
{
    const std::string folder = platform::files::folderOf(row.path);
    if (!platform::files::mayCreateIn(folder)) return folder + ": " + platform::files::failureReason(errno);
    return {};
}

// Zip takes plain images and unzip images inside archives; the job passes
// the other kind over, and so do we, with a word.
void keepKind(Session& session, std::vector<RomEntry>& rows, bool inArchive, Tally& tally, const char* why)
{
    std::erase_if(rows, [&](const RomEntry& row) {
        if (row.inArchive == inArchive) return false;
        session.complain(itemName(row) + ": " + why);
        ++tally.notFound;
        return true;
    });
}

} // namespace

int runZip(Session& session, const ZipOptions& options)
{
    const auto level = levelFor(options.level);
    if (!level) {
        session.complain("--level takes fast, default or max");
        return ::cli::Usage;
    }
    Settings settings = session.settings;
    settings.CompressionLevel = *level;

    session.catchInterrupt();
    Tally tally;
    std::vector<RomEntry> rows;
    for (const std::string& file : options.files) findImages(session, file, {}, rows, tally);
    keepKind(session, rows, false, tally, "already inside an archive");

    EngineContext context{settings, session.notices, session.progress, nullptr};
    runBatch(session, rows, tally, "packed", [&](RomEntry& row, const std::string& name) {
        std::optional<std::string> line;
        if (zipRom(row, context)) line = name + " -> " + archive_files::archivePathFor(row.path);
        return line;
    }, whyNotPacked);
    return tally.exitCode();
}

int runUnzip(Session& session, const UnzipOptions& options)
{
    session.catchInterrupt();
    Tally tally;
    std::vector<RomEntry> rows;
    // A 7z not listed before is listed and unpacked in the same pass: listing
    // it first would decompress it twice.
    std::vector<std::pair<std::string, UnlistedImages>> unlisted;
    LateRows late;
    for (const std::string& archive : options.archives) {
        const auto images = options.entries.empty() ? unlistedImages(archive) : std::nullopt;
        if (images && session.firstMention(archive)) {
            unlisted.emplace_back(archive, *images);
            late.bytes += images->bytes;
            continue;
        }
        findImages(session, archive, options.entries, rows, tally);
    }
    keepKind(session, rows, true, tally, "not inside an archive");

    EngineContext context{session.settings, session.notices, session.progress, nullptr};
    const auto unpackUnlisted = [&](const std::string& archive, const BatchHooks& hooks) {
        session.notices.setItem(archive);
        const std::size_t before = late.rows.size();
        const UnlistedPass pass = unzipUnlistedArchive(archive, late.rows, context, hooks);
        late.notReached += pass.notReached;
        if (pass.stopped) return;
        const bool any = late.rows.size() != before;
        if (!pass.done) {
            // No longer a 7z: it changed after it was looked at.
            session.complain(archive + ": changed while it was read; nothing unpacked");
            ++tally.failed;
        } else if (!any) {
            tellNoImage(session, archive, tally);
        } else if (pass.damaged) {
            session.complain(archive + ": its data is damaged after the images above; the rest was not reached");
            ++tally.failed;
        }
    };
    // One pass per archive, however many of its images are named.
    runGroupedBatch(
        session, rows, tally, "unpacked",
        [&](const BatchHooks& hooks) {
            unzipRoms(rows, context, hooks);
            for (const auto& [archive, images] : unlisted) {
                if (context.progress.stopRequested())
                    late.notReached += images.count;
                else
                    unpackUnlisted(archive, hooks);
            }
        },
        [](const RomEntry& row, const std::string& name) {
            return name + " -> " +
                   archive_files::joinPath(platform::files::folderOf(row.archivePath), archive_files::entryFileNameOf(row.path));
        },
        &late);
    return tally.exitCode();
}

} // namespace kestrin::cmdline
