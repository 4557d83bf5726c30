// verify: each image's game and dump status from the catalogs, then a summary
// and, per DAT, the games present and missing (as a list or a fixdat).
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/cli/exit_codes.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "common/platform/files.h"
#include "kestrin/verify/verify.h"
#include "kestrin/verify/verify_summary.h"

namespace kestrin::cmdline {
namespace {

using catalog::DumpStatus;

// Gives the text of the JSON "matchedBy" field; Nothing, and any value the switch does not list,
// give an empty string.
const char* matchedByName(catalog::MatchedBy by)
{
    switch (by) {
    case catalog::MatchedBy::Sha1: return "sha1";
    case catalog::MatchedBy::Md5: return "md5";
    case catalog::MatchedBy::Crc32AndSize: return "crc32+size";
    case catalog::MatchedBy::HeaderCrc: return "header";
    case catalog::MatchedBy::Nothing: return "";
    }
    return "";
}

// Through a temporary file renamed into place: the old file stays whole until
// the new one is. False with the reason in `why`.
bool writeTextFile(const std::string& path, const std::string& text, std::string& why)
{
    platform::files::TempFile temp;
    // Cleared so that a short write which set no error can be told apart from one that did, and so
    // that EIO is used only when no call set errno at all.
    errno = 0;
    bool ok = temp.create(path, platform::files::newFileMode());
    if (ok) {
        const platform::files::IoResult written =
            platform::files::writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (written == platform::files::IoResult::Short && errno == 0) errno = ENOSPC; // a short write with no error: full
        // The && chain stops at the first step that fails, so the target is replaced only after
        // the whole text was written and the temporary file finished.
        ok = written == platform::files::IoResult::Ok && temp.finish() && temp.replace(path);
    }
    if (ok) return true;
    why = platform::files::failureReason(errno != 0 ? errno : EIO);
    // On any failure the temporary file is removed and the target is left as it was.
    temp.discard();
    return false;
}

} // namespace

int runVerify(Session& session, const VerifyOptions& options)
{
    catalog::CatalogSet catalogs;
    Tally tally;
    // A DAT that cannot be loaded ends the command with a usage exit before any image is looked
    // for.
    if (!loadCatalogs(session, options.dats, options.storedDats, catalogs, tally)) return ::cli::Usage;
    // Both options compare the images against a DAT's game list, so without a DAT they would have
    // nothing to report.
    if ((options.missing || !options.fixdat.empty()) && datCount(catalogs) == 0) {
        session.complain("--missing and --fixdat need a DAT file (--dat FILE, or DAT Files stored in the settings)");
        return ::cli::Usage;
    }
    std::vector<RomEntry> rows;
    gatherImages(session, options.paths, rows, tally);
    // With no images found the command ends here, before the progress line is started.
    if (rows.empty()) return ::cli::NothingFound;

    session.catchInterrupt();
    // Started with a total of 0; rowDone starts it again whenever verifyRoms reports a different
    // byte total.
    session.line.start("kestrin-cli verify", 0);
    std::mutex lineGuard;
    kestrin::VerifyOptions run;
    run.catalogs = &catalogs;
    run.stop = &session.stop;
    // The last total given to the progress line, so the line is restarted only when the reported
    // total changes.
    std::uint64_t bytesTotal = 0;
    run.rowDone = [&](std::size_t i, const VerifiedRom& result, const VerifyProgress& progress) {
        // Messages of the read, after the item they are about.
        for (const Notice& notice : result.messages) {
            session.notices.setItem(itemName(rows[i]));
            session.notices.notify(notice);
        }
        if (progress.bytesTotal != bytesTotal) {
            bytesTotal = progress.bytesTotal;
            session.line.start("kestrin-cli verify", bytesTotal);
        }
        session.line.update(progress.bytesDone);
    };
    // One result per row, in row order: the loop below reads results[i] for each index of rows.
    const std::vector<VerifiedRom> results = verifyRoms(rows, session.settings, run);
    session.line.finish();

    // An image that could not be read is told as not checked, as one that a stop left.
    VerifySummary summary;
    std::vector<catalog::ImageHashes> hashed;
    Table table(3);
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const VerifiedRom& r = results[i];
        // An image the run never reached means the run was stopped; this flag later blocks the
        // fixdat and the missing counts and sets the exit code.
        if (r.outcome == VerifiedRom::Outcome::NotRun) tally.stopped = true;
        if (r.outcome == VerifiedRom::Outcome::Failed) ++tally.failed;
        const DumpStatus status = r.hashed() ? r.match.status : DumpStatus::NotChecked;
        summary.count(r);
        // Only images that were hashed count toward the per-DAT tallies, so an image that was not
        // read can never mark a game as present.
        if (r.hashed()) hashed.push_back(catalogHashes(r.hashes, rows[i].fileSize));
        // A hash names the game; where none matched, the header's candidate
        // is named too, marked as no more than that (as the window's italics).
        catalog::Match shown = shownMatch(rows[i], r.match, catalogs);
        // The shown match carries the image's own status, so an image that was not hashed reads as
        // not checked even when a header candidate is named.
        shown.status = status;
        const bool named = shown.known();
        table.add({itemName(rows[i]), statusText(shown), named ? shown.entry->game : ""});
        if (options.json) {
            // Gives null in place of the game, catalog and match method when the image names no
            // game.
            auto orNull = [named](const std::string& text) {
                return named ? nlohmann::ordered_json(text) : nlohmann::ordered_json();
            };
            nlohmann::ordered_json item;
            // For an image inside an archive, "path" is the archive and "entry" is the path inside
            // it.
            const std::string& path = rows[i].inArchive ? rows[i].archivePath : rows[i].path;
            item["path"] = path;
            addNameBytes(item, "path", path);
            if (rows[i].inArchive) {
                item["entry"] = rows[i].path;
                addNameBytes(item, "entry", rows[i].path);
            }
            item["status"] = catalog::statusName(status);
            item["game"] = orNull(named ? shown.entry->game : "");
            item["candidateByHeader"] = named && shown.by == catalog::MatchedBy::HeaderCrc;
            item["catalog"] = orNull(shown.catalogName);
            item["matchedBy"] = orNull(matchedByName(shown.by));
            if (r.hashed()) {
                // Most significant byte first, so the hex reads as the CRC is usually written:
                // 0x1234ABCD gives the bytes 12 34 AB CD in that order.
                const std::uint8_t crc[4] = {std::uint8_t(r.hashes.crc32 >> 24), std::uint8_t(r.hashes.crc32 >> 16),
                                             std::uint8_t(r.hashes.crc32 >> 8), std::uint8_t(r.hashes.crc32)};
                item["crc32"] = hexDigits(crc, 4);
                item["md5"] = hexDigits(r.hashes.md5.data(), r.hashes.md5.size());
                item["sha1"] = hexDigits(r.hashes.sha1.data(), r.hashes.sha1.size());
            }
            // The save type comes from the emulator entry; without one the field is null.
            const catalog::CatalogEntry* facts = shown.emulatorEntry ? &*shown.emulatorEntry : nullptr;
            item["saveType"] = facts ? nlohmann::ordered_json(std::string(catalog::saveTypeName(facts->saveType)))
                                     : nlohmann::ordered_json();
            images.push_back(std::move(item));
        }
    }

    const std::vector<catalog::GameTally> tallies = catalog::tallyGames(catalogs, hashed);
    if (!options.fixdat.empty()) {
        std::string why;
        if (tally.stopped) {
            // It would list as missing the games whose images were never read.
            session.complain(options.fixdat + ": the fixdat is not written, as the verify was stopped");
        } else if (!writeTextFile(options.fixdat, catalog::fixdatXml(catalogs, tallies), why)) {
            session.complain(options.fixdat + ": the fixdat could not be written: " + why);
            // A fixdat that could not be written counts as a failure, so the exit code is Failed
            // even when every image verified.
            ++tally.failed;
        }
    }

    if (options.json) {
        nlohmann::ordered_json out;
        out["images"] = std::move(images);
        out["summary"] = {{"verified", summary.verified}, {"bad", summary.bad}, {"unknown", summary.unknown},
                          {"other", summary.other}, {"notChecked", summary.notChecked + summary.failed}};
        nlohmann::ordered_json dats = nlohmann::ordered_json::array();
        for (const catalog::GameTally& t : tallies) {
            const catalog::Catalog& c = catalogs.catalogs()[t.catalogIndex];
            nlohmann::ordered_json dat;
            dat["name"] = c.name;
            dat["file"] = c.path;
            dat["games"] = c.games.size();
            dat["present"] = t.presentCount();
            // A stopped run never read some images: it cannot say what is missing.
            dat["missing"] = tally.stopped ? nlohmann::ordered_json() : nlohmann::ordered_json(t.missingCount());
            if (options.missing && !tally.stopped) {
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                // t.present runs parallel to c.games, one flag per game in the DAT's order.
                for (std::size_t g = 0; g < c.games.size(); ++g)
                    if (!t.present[g]) list.push_back(c.games[g]);
                dat["missingGames"] = std::move(list);
            }
            dats.push_back(std::move(dat));
        }
        out["dats"] = std::move(dats);
        printJson(out);
    } else {
        table.print();
        // Catalog texts are data: they go through the same output as the table.
        Table lines(1);
        lines.add({std::to_string(summary.verified) + " verified, " + std::to_string(summary.bad) + " bad, "
                   + std::to_string(summary.unknown) + " unknown, " + std::to_string(summary.other) + " other, "
                   + std::to_string(summary.notChecked + summary.failed) + " not checked"});
        for (const catalog::GameTally& t : tallies) {
            const catalog::Catalog& c = catalogs.catalogs()[t.catalogIndex];
            const std::string present =
                c.name + ": " + std::to_string(t.presentCount()) + " of " + std::to_string(c.games.size())
                + " games present, ";
            // After a stop only the present count is trustworthy, so no missing count or list is
            // printed for any DAT.
            if (tally.stopped) {
                lines.add({present + "missing not counted, as the verify was stopped"});
                continue;
            }
            lines.add({present + std::to_string(t.missingCount()) + " missing"});
            if (options.missing)
                for (std::size_t g = 0; g < c.games.size(); ++g)
                    if (!t.present[g]) lines.add({"  " + c.games[g]});
        }
        lines.print();
    }
    // A stop takes precedence over every other outcome; it is reported after the output and gives
    // the Interrupted exit.
    if (tally.stopped) {
        session.complain("stopped: " + std::to_string(summary.notChecked) + " images not checked");
        return ::cli::Interrupted;
    }
    // Every exit 1 has its line: what is not verified, counted.
    const std::size_t notVerified = rows.size() - summary.verified;
    if (notVerified > 0) {
        std::string why;
        // The first part is joined with ": " and each later one with ", "; a count of 0 adds
        // nothing.
        auto part = [&why](std::size_t count, const char* what) {
            if (count > 0) why += (why.empty() ? ": " : ", ") + std::to_string(count) + " " + what;
        };
        part(summary.bad, "bad");
        part(summary.unknown, "unknown");
        part(summary.other, "other");
        part(summary.notChecked + summary.failed, "not checked");
        session.complain(std::to_string(notVerified) + " of " + std::to_string(rows.size())
                         + (rows.size() == 1 ? " image" : " images") + " not verified" + why);
    }
    // Load failures and paths that were not found give Failed even when every image that was read
    // verified.
    if (tally.failed > 0 || tally.notFound > 0) return ::cli::Failed;
    return notVerified == 0 ? ::cli::Done : ::cli::Failed;
}

} // namespace kestrin::cmdline
