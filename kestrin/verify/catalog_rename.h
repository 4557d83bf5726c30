#pragma once
// Rename to Catalog Name: gives plain files and archive entries the name their
// catalog entry has, with the extension their byte order calls for (the same
// settings the reorder's extension rename reads). Names are made safe for the
// FAT32 and exFAT cards users copy images to; nothing is ever replaced. No Qt.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"
#include "kestrin/verify/verify.h"

namespace kestrin {

// What the catalog name becomes as a file name on FAT32/exFAT: no control
// characters and none of < > : " / \ | ? *, no trailing dots or blanks, at most
// `maxBytes` bytes (cut at a UTF-8 character boundary). Empty when nothing is left.
std::string safeCatalogFileName(std::string_view catalogName, std::size_t maxBytes = 200);

// The extension (no dot) an image of this byte order takes: the Ext setting of
// the order; the file's own extension is kept when that setting is empty.
std::string extensionForOrder(std::uint32_t byteOrder, const Settings& settings);

struct RenamePlan {
    enum class Action { Rename, Skip };
    Action action = Action::Skip;
    std::string item;      // what is renamed: a path, or "archive:entry"
    std::string from;      // the current file or entry name (file-name part)
    std::string to;        // the new file-name part
    std::string newPath;   // plain file: the new path; entry: the new entry name
    bool renameArchive = false;  // a single-image archive: the archive too
    std::string archiveTo;       // its new path
    std::string archiveKept;     // why a single-image archive keeps its name, if it does
    std::string reason;          // for Skip: why, in the program's words
};

struct RenameResult {
    RenamePlan plan;
    bool done = false;       // the rename happened (false for every Skip and failure)
    std::string failure;     // why a planned rename failed
};

// The plan for each row with its verify result: rows that are not hashed to a
// catalog entry, already named so, or whose name would clash are skipped.
std::vector<RenamePlan> planCatalogRenames(const std::vector<RomEntry>& rows,
                                           const std::vector<VerifiedRom>& results, const Settings& settings);

// Carries out the plans (Skip ones are passed through); never replaces an
// existing file or entry. `stop` is read between renames.
std::vector<RenameResult> renameToCatalogNames(const std::vector<RomEntry>& rows,
                                               const std::vector<RenamePlan>& plans, EngineContext& context,
                                               const std::atomic<int>* stop = nullptr,
                                               const std::function<void(const RenameResult&)>& done = {});

} // namespace kestrin
