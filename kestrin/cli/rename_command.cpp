// rename --catalog: each verified image takes its catalog name, with the
// extension of its byte order; --dry-run only shows the plan.
#include "common/cli/exit_codes.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "kestrin/verify/catalog_rename.h"

namespace kestrin::cmdline {

namespace {

// Builds the suffix that follows a row in the table: a planned archive rename takes precedence
// over a kept archive name, and loose files get an empty suffix, so their row ends at the target
// name.
std::string archiveNote(const RenamePlan& plan)
{
    if (plan.renameArchive) return "; archive -> " + plan.archiveTo;
    if (!plan.archiveKept.empty()) return "; the archive keeps its name: " + plan.archiveKept;
    return {};
}

} // namespace

// Loads the catalogs (a failure is a usage error), gathers the images (none gives NothingFound),
// verifies them, plans each rename, and then either prints the plan or carries it out.
int runRename(Session& session, const RenameOptions& options)
{
    catalog::CatalogSet catalogs;
    Tally tally;
    if (!loadCatalogs(session, options.dats, options.storedDats, catalogs, tally)) return ::cli::Usage;
    std::vector<RomEntry> rows;
    gatherImages(session, options.paths, rows, tally);
    if (rows.empty()) return ::cli::NothingFound;

    // Installed before verification, so Ctrl+C sets session.stop, which both verifyRoms and
    // renameToCatalogNames watch.
    session.catchInterrupt();
    kestrin::VerifyOptions verify;
    verify.catalogs = &catalogs;
    verify.stop = &session.stop;
    const std::vector<VerifiedRom> verified = verifyRoms(rows, session.settings, verify);
    // verified is read by the same index as rows, one result per gathered image; setting the item
    // first makes each notice name its image.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (const Notice& notice : verified[i].messages) {
            session.notices.setItem(itemName(rows[i]));
            session.notices.notify(notice);
        }
    const std::vector<RenamePlan> plans = planCatalogRenames(rows, verified, session.settings);

    Table table(1);
    // A dry run builds no engine context and touches nothing, so its exit code comes only from
    // what loading and gathering put in the tally.
    if (options.dryRun) {
        for (const RenamePlan& plan : plans)
            table.add({plan.action == RenamePlan::Action::Rename
                           ? plan.item + " -> " + plan.to + archiveNote(plan)
                           : plan.item + ": skipped, " + plan.reason});
        table.print();
        return tally.failed > 0 || tally.notFound > 0 ? ::cli::Failed : ::cli::Done;
    }

    // The archive I/O is built from the context, and the context then points back at it, so the
    // archives pointer can only be filled in after the construction.
    EngineContext context{session.settings, session.notices, session.progress, nullptr};
    ZipArchivedRomIo archives(context);
    context.archives = &archives;
    // These counters feed only the summary line; a failure also bumps tally.failed so that the
    // exit code becomes Failed.
    int renamed = 0, skipped = 0, failed = 0;
    const std::vector<RenameResult> results = renameToCatalogNames(
        rows, plans, context, &session.stop, [&](const RenameResult& result) {
            session.notices.setItem(result.plan.item);
            if (result.done) {
                ++renamed;
                table.add({result.plan.item + " -> " + result.plan.to + archiveNote(result.plan)});
            } else if (result.plan.action == RenamePlan::Action::Skip) {
                ++skipped;
                table.add({result.plan.item + ": skipped, " + result.plan.reason});
            } else {
                ++tally.failed;
                ++failed;
                session.complain(result.plan.item + ": not renamed: " + result.failure);
            }
        });
    table.print();
    Table summary(1);
    summary.add({std::to_string(renamed) + " renamed, " + std::to_string(skipped) + " skipped, "
                 + std::to_string(failed) + " failed"});
    summary.print();
    // Fewer results than plans means the stop flag ended the batch: with 10 plans and 7 results, 3
    // images are reported untouched and the exit code is Interrupted, whatever failed before.
    if (results.size() < plans.size()) {
        session.complain("stopped: " + std::to_string(plans.size() - results.size()) + " images left as they were");
        return ::cli::Interrupted;
    }
    return tally.failed > 0 || tally.notFound > 0 ? ::cli::Failed : ::cli::Done;
}

} // namespace kestrin::cmdline
