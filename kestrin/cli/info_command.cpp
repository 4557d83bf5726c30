// info: the Properties fields of one image (or of each image an archive holds).
#include <cstdio>

#include "kestrin/cli/commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "kestrin/engine/rom_properties.h"

namespace kestrin::cmdline {

int runInfo(Session& session, const InfoOptions& options)
{
    Tally tally;
    std::vector<RomEntry> rows;
    findImages(session, options.path, options.entries, rows, tally);

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    bool first = true;
    for (const RomEntry& row : rows) {
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back("Path", itemName(row));
        for (RomField& field : romProperties(row)) fields.emplace_back(field.label, std::move(field.text));
        if (options.json) {
            nlohmann::ordered_json item;
            for (const auto& [label, text] : fields) item[label] = text;
            list.push_back(std::move(item));
        } else {
            if (!first) std::fputc('\n', stdout);
            printFields(fields);
        }
        first = false;
        ++tally.done;
    }
    if (options.json) printJson(list);
    return tally.exitCode();
}

} // namespace kestrin::cmdline
