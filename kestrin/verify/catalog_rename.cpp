#include "kestrin/verify/catalog_rename.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "common/text/utf8.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cache/cache.h"
#include "common/platform/files.h"

namespace kestrin {

namespace {

// The longest file name FAT32 and exFAT keep (255 UTF-16 units) is also the
// usual NAME_MAX in bytes; bytes are the stricter count for UTF-8 names.
constexpr std::size_t MaxFileNameBytes = 255;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    char32_t ignored;
    return common::decodeUtf8(s.substr(i), ignored);
}

std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

void trimTrailing(std::string& s)
{
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Anything under that name, a link (followed or not) included.
bool exists(const std::string& path) { return platform::files::statusOfName(path).has_value(); }

std::string folderPart(const std::string& path, const char* separators)
{
    const auto sep = path.find_last_of(separators);
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// The folder part of a file's path with its separator (the seam's separators:
// '/', and '\' too on Windows); empty for a bare name.
std::string folderPart(const std::string& path)
{
    return path.substr(0, path.size() - platform::files::fileNameOf(path).size());
}

// The images the archive holds, as the list shows them.
std::vector<RomEntry> archiveImages(const std::string& archivePath)
{
    std::vector<RomEntry> images;
    std::size_t cursor = 0;
    for (;;) {
        RomEntry probe;
        probe.path = archivePath;
        if (!probeArchivedRom(probe, cursor)) break;
        images.push_back(std::move(probe));
    }
    return images;
}

std::size_t imagesIn(const std::string& archivePath) { return archiveImages(archivePath).size(); }

// Whether `ext` (dot included) is one an image file takes: the usual ones and
// whatever the byte-order settings name.
bool isImageExtension(std::string_view ext, const Settings& settings)
{
    if (ext.size() < 2) return false;
    const std::string lower = lowerAscii(ext.substr(1));
    for (const char* usual : {"z64", "v64", "n64", "u64", "rom", "bin"})
        if (lower == usual) return true;
    for (const std::string* set : {&settings.ExtBigEndian, &settings.ExtByteswapped, &settings.ExtLittleEndian,
                                   &settings.ExtWordswapped})
        if (!set->empty() && lower == lowerAscii(*set)) return true;
    return false;
}

// The name a file takes from its catalog entry, without extension: the ROM's
// name in the DAT (its own extension gives way to the byte order's), else the
// game's name. The emulator catalog's names carry no extension, so a dot in
// them ("(V1.1)") stays.
std::string entryStem(const catalog::CatalogEntry& entry, const Settings& settings)
{
    if (entry.romName.empty()) return entry.game;
    const std::string_view ext = fileExtension(entry.romName);
    if (isImageExtension(ext, settings)) return entry.romName.substr(0, entry.romName.size() - ext.size());
    return entry.romName;
}

} // namespace

std::string safeCatalogFileName(std::string_view name, std::size_t maxBytes)
{
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8Length(name, i);
        if (n == 0) { // not UTF-8: the card's file system could not store it
            out += '_';
            ++i;
            continue;
        }
        const char c = name[i];
        if (n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
            // control characters are dropped
        } else if (n == 1 && std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
            out += '_';
        } else if (out.size() + n <= maxBytes) {
            out.append(name.substr(i, n));
        } else {
            break; // cut at a character boundary
        }
        i += n;
    }
    trimTrailing(out);
    // Only blanks and dots (or nothing) left is no name at all.
    if (out.find_first_not_of(". ") == std::string::npos) out.clear();
    return out;
}

std::string extensionForOrder(std::uint32_t byteOrder, const Settings& settings)
{
    if (!settings.RenameExts) return {};
    switch (byteOrder) {
    case BigEndian: return settings.ExtBigEndian;
    case Byteswapped: return settings.ExtByteswapped;
    case LittleEndian: return settings.ExtLittleEndian;
    case Wordswapped: return settings.ExtWordswapped;
    default: return {};
    }
}

std::vector<RenamePlan> planCatalogRenames(const std::vector<RomEntry>& rows, const std::vector<VerifiedRom>& results,
                                           const Settings& settings)
{
    std::vector<RenamePlan> plans(rows.size());
    std::set<std::string> taken; // planned targets, ignoring case as FAT does
    // The entry names each archive already holds, read once per archive.
    std::map<std::string, std::map<std::string, std::string>> entriesOf; // archive -> lower-case name -> name
    auto entryNames = [&](const std::string& archivePath) -> const std::map<std::string, std::string>& {
        auto [at, fresh] = entriesOf.try_emplace(archivePath);
        if (fresh)
            for (const auto& [name, crc] : archivedEntryCrcs(archivePath)) at->second.emplace(lowerAscii(name), name);
        return at->second;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& row = rows[i];
        RenamePlan& plan = plans[i];
        plan.item = row.inArchive ? row.archivePath + ":" + row.path : row.path;
        plan.from = std::string(romFileName(row));
        const VerifiedRom* result = i < results.size() ? &results[i] : nullptr;
        if (!result || !result->hashed()) {
            plan.reason = "not verified";
            continue;
        }
        const catalog::Match& match = result->match;
        if (!match.known() || match.by == catalog::MatchedBy::HeaderCrc || match.by == catalog::MatchedBy::Nothing) {
            plan.reason = "not in any catalog";
            continue;
        }
        std::string ext = extensionForOrder(row.byteOrder, settings);
        if (ext.empty()) {
            const std::string_view own = fileExtension(plan.from);
            ext = std::string(own.empty() ? own : own.substr(1));
        }
        const std::size_t room = MaxFileNameBytes - (ext.empty() ? 0 : ext.size() + 1);
        const std::string stem =
            safeCatalogFileName(entryStem(*match.entry, settings), std::min<std::size_t>(room, MaxFileNameBytes));
        if (stem.empty()) {
            plan.reason = "the catalog name leaves nothing to name a file by";
            continue;
        }
        plan.to = ext.empty() ? stem : stem + "." + ext;
        // What is left may still be a name the system keeps for itself (CON.z64 on Windows).
        if (const auto why = platform::files::unusableNameReason(plan.to)) {
            plan.reason = "the catalog name " + plan.to + " " + *why;
            continue;
        }
        const std::string folder = row.inArchive ? folderPart(row.path, "/\\") : folderPart(row.path);
        plan.newPath = folder + plan.to;
        const std::string scope = row.inArchive ? row.archivePath + ":" : std::string();

        // The archive takes the game's name when it holds this image only, as
        // a DAT names a set's archive after the game.
        const std::string gameStem = safeCatalogFileName(match.entry->game, MaxFileNameBytes - 8);
        if (row.inArchive && !gameStem.empty() && imagesIn(row.archivePath) == 1) {
            const std::string archiveName = row.archivePath.substr(folderPart(row.archivePath).size());
            const std::string_view archiveExt = fileExtension(archiveName);
            const std::string archiveTo = folderPart(row.archivePath) + gameStem + std::string(archiveExt);
            if (archiveTo != row.archivePath) {
                if (const auto why = platform::files::unusableNameReason(gameStem + std::string(archiveExt))) {
                    plan.archiveKept = "the name " + gameStem + std::string(archiveExt) + " " + *why;
                } else if (exists(archiveTo) || taken.count(lowerAscii(archiveTo))) {
                    plan.archiveKept = "a file named " + archiveTo.substr(folderPart(archiveTo).size()) + " exists";
                } else {
                    plan.renameArchive = true;
                    plan.archiveTo = archiveTo;
                }
            }
        }
        if (plan.to == plan.from && !plan.renameArchive) {
            plan.reason = "already named so";
            continue;
        }
        if (plan.to != plan.from) {
            const std::string key = lowerAscii(scope + plan.newPath);
            if (taken.count(key)) {
                plan.reason = "another image takes that name";
                plan.renameArchive = false;
                continue;
            }
            if (!row.inArchive && exists(plan.newPath)) {
                plan.reason = "a file of that name exists";
                plan.renameArchive = false;
                continue;
            }
            if (row.inArchive) {
                // Another entry of the archive (an image or not) may have it already.
                const auto& names = entryNames(row.archivePath);
                const auto other = names.find(lowerAscii(plan.newPath));
                if (other != names.end() && other->second != row.path) {
                    plan.reason = "the archive already has an entry named " + other->second;
                    plan.renameArchive = false;
                    continue;
                }
            }
            taken.insert(key);
        }
        if (plan.renameArchive) taken.insert(lowerAscii(plan.archiveTo));
        plan.action = RenamePlan::Action::Rename;
    }
    return plans;
}

std::vector<RenameResult> renameToCatalogNames(const std::vector<RomEntry>& rows, const std::vector<RenamePlan>& plans,
                                               EngineContext& context, const std::atomic<int>* stop,
                                               const std::function<void(const RenameResult&)>& done)
{
    std::vector<RenameResult> results;
    cache::Database& cache = cache::Database::user();
    for (std::size_t i = 0; i < plans.size() && i < rows.size(); ++i) {
        RenameResult result;
        result.plan = plans[i];
        if (plans[i].action == RenamePlan::Action::Skip) {
            results.push_back(result);
            if (done) done(results.back());
            continue;
        }
        if (stop && stop->load() == 1) break;
        const RomEntry& row = rows[i];
        const RenamePlan& plan = plans[i];
        // Rewriting an archive gives it a new identity: every image in it,
        // not just this one, needs its hashes carried over.
        const std::vector<RomEntry> imagesBefore = row.inArchive ? archiveImages(row.archivePath) : std::vector{row};
        const std::vector<std::optional<cache::ImageKey>> before = imageCacheKeys(imagesBefore);
        RomEntry renamed = row;
        bool ok = true;
        if (plan.to != plan.from) {
            if (!row.inArchive) {
                if (platform::files::renameNoReplace(row.path, plan.newPath)) {
                    renamed.path = plan.newPath;
                } else {
                    ok = false;
                    result.failure = errno == EEXIST ? "a file of that name exists" : "Error Renaming File";
                }
            } else {
                // What the archive module says becomes this row's reason.
                RecordingNotices told;
                EngineContext telling{context.settings, told, context.progress, context.archives};
                if (!renameArchivedRom(renamed, plan.newPath, telling)) {
                    ok = false;
                    for (const Notice& notice : told.notices)
                        result.failure += (result.failure.empty() ? "" : " ") + notice.text;
                    if (result.failure.empty()) result.failure = "Error Writing ROM: Unzip";
                }
            }
        }
        if (ok && plan.renameArchive) {
            if (platform::files::renameNoReplace(row.archivePath, plan.archiveTo)) {
                renamed.archivePath = plan.archiveTo;
            } else {
                result.plan.renameArchive = false;
                result.plan.archiveKept = errno == EEXIST ? "a file of that name exists" : "Error Renaming File";
            }
        }
        result.done = ok;
        // The images are the same bytes under new names: their hashes go with them.
        if (ok) {
            std::vector<RomEntry> imagesAfter = imagesBefore;
            for (RomEntry& image : imagesAfter) {
                if (image.path == row.path) image.path = renamed.path;
                if (row.inArchive) image.archivePath = renamed.archivePath;
            }
            const std::vector<std::optional<cache::ImageKey>> after = imageCacheKeys(imagesAfter);
            for (std::size_t k = 0; k < before.size() && k < after.size(); ++k)
                if (before[k] && after[k] && *before[k] != *after[k]) cache.moveHashes(*before[k], *after[k]);
        }
        results.push_back(result);
        if (done) done(results.back());
    }
    return results;
}

} // namespace kestrin
