// settings show / settings set: the one place the command line writes the store.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "common/cli/exit_codes.h"
#include "common/platform/files.h"
#include "kestrin/cli/commands.h"
#include "common/catalog/catalog.h"
#include "common/cli/terminal_text.h"
#include "kestrin/cli/output.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin::cmdline {
namespace {

// The stored values in the store's order; `field` names the dialog's field in
// the window's refusal message.
struct StoredValue {
    // The key in the store and in settings show output, matched without regard to case by settings
    // set.
    const char* name;
    // In each row of Values, exactly one of text and flag is set; runSettingsSet picks flag
    // parsing or text checks by which one it is.
    std::string Settings::*text;
    bool Settings::*flag;
    // Set only on the extension rows, which routes them to checkExtension; RomsDir, the only text
    // row without it, goes to checkFolder.
    const char* field;
};

// The order here is the order in which settings show prints the values.
constexpr StoredValue Values[] = {
    {"RomsDir", &Settings::RomsDir, nullptr, nullptr},
    {"ViewSubdirectories", nullptr, &Settings::ViewSubdirectories, nullptr},
    {"CreateBackups", nullptr, &Settings::CreateBackups, nullptr},
    {"ViewBackups", nullptr, &Settings::ViewBackups, nullptr},
    {"RenameExts", nullptr, &Settings::RenameExts, nullptr},
    {"ExtByteswapped", &Settings::ExtByteswapped, nullptr, "Byteswapped"},
    {"ExtBigEndian", &Settings::ExtBigEndian, nullptr, "Big Endian"},
    {"ExtLittleEndian", &Settings::ExtLittleEndian, nullptr, "Little Endian"},
    {"ExtWordswapped", &Settings::ExtWordswapped, nullptr, "Wordswapped"},
    {"ExtBackup", &Settings::ExtBackup, nullptr, "Backup"},
};

// Matching ignores case, so "Yes" gives true and "OFF" gives false; anything else, such as "2",
// gives nullopt, which settings set reports as a usage error.
std::optional<bool> parseFlag(const std::string& value)
{
    for (const char* yes : {"1", "on", "true", "yes"})
        if (compareNoCase(value, yes) == 0) return true;
    for (const char* no : {"0", "off", "false", "no"})
        if (compareNoCase(value, no) == 0) return false;
    return std::nullopt;
}

// The folder as the window's folder chooser would give it: absolute, existing.
int checkFolder(Session& session, std::string& value)
{
    // An empty value is kept as it is and clears the folder, with no existence check.
    if (value.empty()) return ::cli::Done; // as File > Close: no folder
    std::error_code error;
    // Relative paths resolve against the working directory and dot segments are folded, so
    // "roms/../games" becomes the absolute games folder.
    std::filesystem::path folder = std::filesystem::absolute(platform::files::pathOfText(value), error).lexically_normal();
    // "roms/" is the folder "roms"; a root ("/", "C:\") keeps its separator.
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
    std::string text = platform::files::pathText(folder);
    // If absolute() failed, the status is never read and the value is reported as not a folder.
    const auto info = error ? std::nullopt : platform::files::statusOfPath(text);
    if (!info || !info->folder) {
        session.complain(value + ": not a folder");
        return ::cli::Failed;
    }
    // The text must be shorter than RomsDirCapacity: a capacity of N allows at most N-1
    // characters.
    if (text.size() >= RomsDirCapacity) {
        session.complain("Rom Directory Path Too Long.");
        return ::cli::Failed;
    }
    // The caller stores the normalized absolute path rather than what was typed.
    value = std::move(text);
    return ::cli::Done;
}

int checkExtension(Session& session, const StoredValue& stored, const std::string& value)
{
    // The first byte that isExtensionByte rejects is named in the message, and the check stops
    // there; bad values are usage errors, not failures.
    for (char c : value) {
        if (isExtensionByte(c)) continue;
        session.complain(std::string("Improper Character in ") + stored.field + " Extension. ' " + c + " '");
        return ::cli::Usage;
    }
    // The character check runs first, and the length must then stay below ExtensionCapacity, which
    // is why the message gives ExtensionCapacity - 1.
    if (value.size() >= ExtensionCapacity) {
        session.complain(std::string(stored.name) + " holds at most " + std::to_string(ExtensionCapacity - 1) +
                         " characters");
        return ::cli::Usage;
    }
    return ::cli::Done;
}

// The DAT Files list as the Settings dialog builds it: absolute paths of files
// that read as catalogs, each once, within what the store keeps. A lone ""
// empties it.
int checkDatFiles(Session& session, const std::vector<std::string>& values, std::vector<std::string>& list)
{
    // Cleared first, so a lone "" returns an empty list and the caller stores that.
    list.clear();
    // Only a single empty value empties the list; an empty value among others is rejected in the
    // loop below.
    if (values.size() == 1 && values[0].empty()) return ::cli::Done;
    // Each path then adds its length plus one zero: paths of 10 and 20 bytes bring the count to 2
    // + 11 + 21 = 34, and the count must stay below DatFilesCapacity.
    std::size_t stored = 2; // the list's own terminating zeros
    for (const std::string& value : values) {
        if (value.empty()) {
            session.complain("DatFiles: \"\" empties the list and stands alone");
            return ::cli::Usage;
        }
        std::error_code error;
        // Normalizing before the duplicate check makes "a.dat" and "./a.dat" the same entry.
        const std::string path = platform::files::pathText(
            std::filesystem::absolute(platform::files::pathOfText(value), error).lexically_normal());
        if (error) {
            session.complain(value + ": " + platform::files::failureReason(error.default_error_condition().value()));
            return ::cli::Failed;
        }
        // A per-path limit, separate from the total size of the list checked below.
        if (path.size() >= DatFilePathCapacity) {
            session.complain("DAT File Path Too Long.");
            return ::cli::Failed;
        }
        catalog::Catalog read;
        catalog::CatalogError why;
        // Every file must parse as a catalog, or the whole command fails with the loader's message
        // and nothing is written.
        if (!catalog::loadCatalogFile(path, read, why)) {
            session.complain(why.text());
            return ::cli::Failed;
        }
        // Duplicates are still read and checked above, but they add nothing to the byte count.
        if (std::find(list.begin(), list.end(), path) != list.end()) continue; // already listed
        stored += path.size() + 1;
        if (stored >= DatFilesCapacity) {
            session.complain("DatFiles: the list holds at most " + std::to_string(DatFilesCapacity - 3) + " bytes of paths");
            return ::cli::Failed;
        }
        list.push_back(path);
    }
    return ::cli::Done;
}

} // namespace

// Reads the store afresh rather than using session.settings; if the read fails, whatever was read
// is still printed and the result is Failed.
int runSettingsShow(Session& session, bool json)
{
    Settings settings;
    const bool read = readSettingsFromRegistry(settings);
    if (!read) session.complain("Reading From Registry.");
    nlohmann::ordered_json object;
    for (const StoredValue& value : Values) {
        if (json) {
            // In JSON, flags stay booleans; the text output writes them as 1 or 0.
            if (value.flag) object[value.name] = settings.*value.flag;
            else object[value.name] = settings.*value.text;
        } else {
            const std::string text = value.flag ? (settings.*value.flag ? "1" : "0") : settings.*value.text;
            printLine(std::string(value.name) + "=" + text);
        }
    }
    // The DAT Files: a JSON array; one line per file in text (none: one empty line).
    if (json) {
        addNameBytes(object, "RomsDir", settings.RomsDir);
        object["DatFiles"] = settings.DatFiles;
        // DatFilesBytes, with every path percent-encoded, is added next to DatFiles only when some
        // path is not valid UTF-8.
        if (!std::all_of(settings.DatFiles.begin(), settings.DatFiles.end(), ::cli::isValidUtf8)) {
            nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
            for (const std::string& path : settings.DatFiles) bytes.push_back(::cli::percentEncoded(path));
            object["DatFilesBytes"] = std::move(bytes);
        }
        printJson(object);
    } else {
        // An empty list still prints one "DatFiles=" line, so the key always appears.
        if (settings.DatFiles.empty()) printLine("DatFiles=");
        for (const std::string& path : settings.DatFiles) printLine("DatFiles=" + path);
    }
    return read ? ::cli::Done : ::cli::Failed;
}

// Checks the name and value count, reads the whole store, checks and replaces the one value, and
// then writes the whole store back.
int runSettingsSet(Session& session, const std::string& name, const std::vector<std::string>& values)
{
    const StoredValue* stored = nullptr;
    for (const StoredValue& v : Values)
        if (compareNoCase(v.name, name) == 0) stored = &v;
    // DatFiles is not in Values because it is a list and takes any number of values.
    const bool datFiles = compareNoCase(name, "DatFiles") == 0;
    if (!stored && !datFiles) {
        if (compareNoCase(name, "CompressionLevel") == 0)
            session.complain("CompressionLevel is not stored; zip takes --level");
        else
            session.complain(name + ": no such setting (settings show lists them)");
        return ::cli::Usage;
    }
    // With datFiles false, the name matched a row of Values, so stored is not null here.
    if (!datFiles && values.size() != 1) {
        session.complain(std::string(stored->name) + " takes one value");
        return ::cli::Usage;
    }

    // A store that cannot be read is left as it is: writing it now would put
    // defaults over the values that could not be read.
    Settings settings;
    // A failed read returns before any value is checked, so nothing is written.
    if (!readSettingsFromRegistry(settings)) {
        session.complain("Reading From Registry.");
        session.complain(settingsStoreName() + " left unchanged");
        return ::cli::Failed;
    }

    if (datFiles) {
        std::vector<std::string> list;
        const int checked = checkDatFiles(session, values, list);
        if (checked != ::cli::Done) return checked;
        settings.DatFiles = std::move(list);
    } else if (stored->flag) {
        const std::string& value = values[0];
        const auto flag = parseFlag(value);
        if (!flag) {
            session.complain(std::string(stored->name) + " takes 1 or 0");
            return ::cli::Usage;
        }
        settings.*stored->flag = *flag;
    } else {
        std::string text = values[0];
        // A bad extension returns Usage, while a missing folder or an over-long path returns
        // Failed.
        const int checked = stored->field ? checkExtension(session, *stored, text) : checkFolder(session, text);
        if (checked != ::cli::Done) return checked;
        settings.*stored->text = std::move(text);
    }
    // errno is cleared so that it reflects only the write, and it is saved before complain writes
    // to stderr and could change it.
    errno = 0;
    if (!writeSettingsToRegistry(settings)) {
        const int savedErrno = errno;
        session.complain("Writing to Registry.");
        // The store's own words say only that it failed; it says why.
        const SettingsNotWritten why = whySettingsNotWritten(savedErrno);
        // whySettingsNotWritten turns the saved errno into the part of the store that failed and
        // its error, which failureReason puts into words.
        session.complain(why.what + ": " + platform::files::failureReason(why.error) + "; the store is left as it was");
        return ::cli::Failed;
    }
    return ::cli::Done;
}

} // namespace kestrin::cmdline
