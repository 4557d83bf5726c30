#include "kestrin/cli/batch.h"

#include <algorithm>
#include <cstdio>

#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"

namespace kestrin::cmdline {

void runBatch(Session& session, std::vector<RomEntry>& rows, Tally& tally, const char* verb,
              const std::function<std::optional<std::string>(RomEntry& row, const std::string& name)>& handle,
              const std::function<std::string(const RomEntry& row)>& whySilent)
{
    session.progress.startBatch("kestrin-cli", totalSize(rows));
    for (RomEntry& row : rows) {
        // The image in hand is finished before the flag is looked at again.
        if (session.stop.load() == 1) {
            tally.stopped = true;
            break;
        }
        const std::string name = itemName(row);
        session.notices.setItem(name);
        session.progress.beginItem(name, row.fileSize);
        const int noticesBefore = session.notices.count();
        if (const auto line = handle(row, name)) {
            ++tally.done;
            // Done, but with an error told on the way (a rename that failed
            // after the conversion): a script must see it in the exit code.
            if (session.notices.count() != noticesBefore) ++tally.errorsTold;
            session.line.clear(); // stdout and stderr may be the same terminal
            printLine(*line);
            std::fflush(stdout);
        } else {
            ++tally.failed;
            // Some refusals are silent in the window; a script still needs a line.
            if (session.notices.count() == noticesBefore) {
                const std::string why = whySilent ? whySilent(row) : std::string();
                session.complain(name + ": not " + verb + (why.empty() ? "" : ": " + why));
            }
        }
        session.progress.endItem();
    }
    // The last progress line goes, as it does after a cart transfer: the
    // result lines say what was done.
    session.line.clear();
    session.reportStop(tally, int(rows.size()), verb);
}

void runGroupedBatch(Session& session, std::vector<RomEntry>& rows, Tally& tally, const char* verb,
                     const std::function<void(const BatchHooks& hooks)>& process,
                     const std::function<std::string(const RomEntry& row, const std::string& name)>& line,
                     const LateRows* late)
{
    session.progress.startBatch("kestrin-cli", totalSize(rows) + (late ? late->bytes : 0));
    // Names and message counts by row, taken when a row begins: a converted
    // entry is renamed before it ends.
    std::vector<std::pair<const RomEntry*, std::pair<std::string, int>>> begun;
    BatchHooks hooks;
    hooks.begin = [&](RomEntry& row) {
        const std::string name = itemName(row);
        session.notices.setItem(name);
        session.progress.beginItem(name, row.fileSize);
        begun.push_back({&row, {name, session.notices.count()}});
    };
    hooks.end = [&](RomEntry& row, bool ok) {
        auto known = std::find_if(begun.begin(), begun.end(), [&](const auto& b) { return b.first == &row; });
        const std::string name = known != begun.end() ? known->second.first : itemName(row);
        const int noticesBefore = known != begun.end() ? known->second.second : session.notices.count();
        // Rows of one archive may all begin before the first ends: the line
        // counts each row's bytes as it ends.
        session.progress.beginItem(name, row.fileSize);
        if (ok) {
            ++tally.done;
            // Done, but with an error told on the way: the exit code says so.
            if (session.notices.count() != noticesBefore) ++tally.errorsTold;
            session.line.clear();
            printLine(line(row, name));
            std::fflush(stdout);
        } else {
            ++tally.failed;
            if (session.notices.count() == noticesBefore) session.complain(name + ": not " + verb);
        }
        session.progress.endItem();
    };
    process(hooks);
    const int total = int(rows.size() + (late ? late->rows.size() + late->notReached : 0));
    if (session.stop.load() == 1 && tally.done + tally.failed < total) tally.stopped = true;
    session.line.clear(); // as in runBatch: the result lines say what was done
    session.reportStop(tally, total, verb);
}

} // namespace kestrin::cmdline
