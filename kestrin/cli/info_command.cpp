// info: the Properties fields of one image (or of each image an archive holds),
// then its Integrity group, read once per image as the dialog's worker does.
#include <cstdio>

#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "common/cli/exit_codes.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/engine/rom_properties.h"
#include "kestrin/verify/verify.h"

namespace kestrin::cmdline {

int runInfo(Session& session, const InfoOptions& options)
{
    catalog::CatalogSet catalogs;
    if (!loadCatalogs(session, options.dats, catalogs)) return ::cli::Usage;
    Tally tally;
    std::vector<RomEntry> rows;
    findImages(session, options.path, options.entries, rows, tally);

    EngineContext context{session.settings, session.notices, session.progress, nullptr};
    ZipArchivedRomIo archives(context);
    context.archives = &archives;
    session.catchInterrupt();

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    bool first = true;
    for (const RomEntry& row : rows) {
        if (session.stop.load() != 0) {
            tally.stopped = true;
            break;
        }
        using Fields = std::vector<std::pair<std::string, std::string>>;
        Fields fields;
        fields.emplace_back("Path", itemName(row));
        for (RomField& field : romProperties(row)) fields.emplace_back(field.label, std::move(field.text));

        session.notices.setItem(itemName(row));
        const RomIntegrity integrity = checkRomIntegrity(row, context, &session.stop);
        if (integrity.result == RomIntegrity::Result::Stopped) {
            tally.stopped = true;
            break;
        }
        Fields checks;
        for (RomField& field : integrityFields(integrity)) checks.emplace_back(field.label, std::move(field.text));
        // What the catalogs say: by hash once read, by the header's CRC pair otherwise.
        catalog::Match match = headerCandidate(row, catalogs);
        if (integrity.result == RomIntegrity::Result::Done) {
            const catalog::Match byHash = catalogs.match(catalogHashes(integrity.hashes, row.fileSize));
            match = byHash;
            if (!match.emulatorEntry) match.emulatorEntry = headerCandidate(row, catalogs).emulatorEntry;
        }
        const Fields catalogGroup = catalogFields(match);

        if (options.json) {
            nlohmann::ordered_json item;
            for (const auto& [label, text] : fields) item[label] = text;
            // The integrity labels repeat two header labels, so they form a group of their own.
            nlohmann::ordered_json group = nlohmann::ordered_json::object();
            for (const auto& [label, text] : checks) group[label] = text;
            item["Integrity"] = integrity.result == RomIntegrity::Result::Done ? group : nlohmann::ordered_json();
            nlohmann::ordered_json catalogJson = nlohmann::ordered_json::object();
            for (const auto& [label, text] : catalogGroup) catalogJson[label] = text;
            item["Catalog"] = std::move(catalogJson);
            list.push_back(std::move(item));
        } else {
            if (!first) std::fputc('\n', stdout);
            printFields(fields);
            if (!checks.empty()) {
                std::puts("Integrity");
                printFields(checks, "  ");
            }
            std::puts("Catalog");
            printFields(catalogGroup, "  ");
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
