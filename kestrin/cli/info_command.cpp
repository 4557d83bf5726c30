// info: the Properties fields of one image (or of each image an archive holds),
// then its Integrity group, read once per image as the dialog's worker does.
#include <cstdio>
#include <optional>

#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/rom_properties.h"

namespace kestrin::cmdline {

int runInfo(Session& session, const InfoOptions& options)
{
    Tally tally;
    std::vector<RomEntry> rows;
    findImages(session, options.path, options.entries, rows, tally);

    EngineContext context{session.settings, session.notices, session.progress, nullptr};
    ZipArchivedRomIo archives(context);
    context.archives = &archives;
    session.catchInterrupt();

    // Every row's integrity first, in one pass per archive; printed in the
    // order asked for. A row not reached before Ctrl+C has none.
    std::vector<std::optional<RomIntegrity>> results(rows.size());
    checkRomsIntegrity(
        rows, context, &session.stop, [&](std::size_t i) { session.notices.setItem(itemName(rows[i])); },
        [&](std::size_t i, const RomIntegrity& integrity) { results[i] = integrity; });

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    bool first = true;
    for (std::size_t at = 0; at < rows.size(); ++at) {
        const RomEntry& row = rows[at];
        if (!results[at]) {
            tally.stopped = true;
            break;
        }
        using Fields = std::vector<std::pair<std::string, std::string>>;
        Fields fields;
        fields.emplace_back("Path", itemName(row));
        for (RomField& field : romProperties(row)) fields.emplace_back(field.label, std::move(field.text));

        const RomIntegrity& integrity = *results[at];
        Fields checks;
        for (RomField& field : integrityFields(integrity)) checks.emplace_back(field.label, std::move(field.text));

        if (options.json) {
            nlohmann::ordered_json item;
            for (const auto& [label, text] : fields) item[label] = text;
            // The integrity labels repeat two header labels, so they form a group of their own.
            nlohmann::ordered_json group = nlohmann::ordered_json::object();
            for (const auto& [label, text] : checks) group[label] = text;
            item["Integrity"] = integrity.result == RomIntegrity::Result::Done ? group : nlohmann::ordered_json();
            list.push_back(std::move(item));
        } else {
            if (!first) std::fputc('\n', stdout);
            printFields(fields);
            if (!checks.empty()) {
                std::puts("Integrity");
                printFields(checks, "  ");
            }
        }
        first = false;
        if (integrity.result == RomIntegrity::Result::Done)
            ++tally.done;
        else
            ++tally.failed; // the loader has said why
    }
    session.reportStop(tally, static_cast<int>(rows.size()), "checked");
    if (options.json) printJson(list);
    return tally.exitCode();
}

} // namespace kestrin::cmdline
