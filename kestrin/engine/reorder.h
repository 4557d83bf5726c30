#pragma once
// Converting one listed image to another byte order, in place, with its backup
// and extension rename.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/engine/image_pass.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "kestrin/engine/rom_progress.h"
#include "kestrin/settings/settings.h"
#include "common/platform/memory.h"

namespace kestrin {

// Command ids that name a target order.
enum TargetCommand : int {
    ToByteswapped = 40008,
    ToBigEndian = 40009,
    ToLittleEndian = 40010,
};

// Placed for the kernel's copies: a file read into a plain new[] array runs
// three times slower on some machines.
using RomImage = platform::memory::CopyBuffer::Owned;
// A whole-image buffer, or null when memory is short. Asks for huge pages: a
// 64 MiB image otherwise costs 16,384 page faults before the first byte is read.
RomImage allocateRomImage(std::uint32_t size);

// The images that live inside ZIP archives; the archive module provides it so
// the engine never sees the ZIP library.
class ArchivedRomIo {
public:
    virtual ~ArchivedRomIo() = default;
    virtual bool loadArchivedRom(const RomEntry& entry, RomImage& image) = 0;
    // targetCommand names the extension the entry takes when RenameExts is on;
    // KeepName (or any command that names no order) keeps the entry's name.
    virtual bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand) = 0;
    // The wanted images of one archive (all rows of `archivePath`) in one pass;
    // see ImageHandler. The default loads each whole through loadArchivedRom.
    virtual PassResult readArchivedImages(const std::string& archivePath, const std::vector<RomEntry>& wanted,
                                          const ImageHandler& handle, const std::atomic<int>* stop);
    // Converts rows (all of one archive) to targetCommand's order in a single
    // rewrite of the archive, calling hooks per row; false when this archive
    // is not done that way (the caller converts row by row instead).
    virtual bool reorderArchivedRoms(std::vector<RomEntry*>& rows, int targetCommand, const BatchHooks& hooks)
    {
        (void)rows, (void)targetCommand, (void)hooks;
        return false;
    }
};

// Everything a per-image operation reads or reports through.
struct EngineContext {
    const Settings& settings;
    Notices& notices;
    RomProgress& progress;
    ArchivedRomIo* archives = nullptr; // null: in-archive images cannot be converted
};

bool reorderRom(RomEntry& entry, int targetCommand, EngineContext& context);
// reorderRom over a batch: the images of one archive in one rewrite of it
// where the archive module can, the others one by one. Stop
// (context.progress.stopRequested()) is seen between images and, inside a
// rewrite, between chunks; a stopped rewrite leaves its archive as it was.
void reorderRoms(std::vector<RomEntry>& rows, int targetCommand, EngineContext& context, const BatchHooks& hooks);
RomImage loadRomFile(const RomEntry& entry, EngineContext& context);
// The backup's name: the image's path (an archived image: its archive's) with
// a dot and ExtBackup.
std::string backupNameOf(const RomEntry& entry, const Settings& settings);
// A backup never replaces a file: with the backup name taken (the user's older
// backup) it takes the next numbered name (freeBackupName). The name it was
// written under, or nothing (a failure it has told, or none told for a name
// that cannot exist).
// With `syncFolder` false the new name is not yet synced into the folder: the
// caller does that before the image's old content can go (see saveListedRom).
std::optional<std::string> writeBackupFile(const std::uint8_t* image, const RomEntry& entry, EngineContext& context,
                                           bool syncFolder = true);
std::optional<std::string> copyArchiveBackup(const RomEntry& entry, EngineContext& context);
// With targetCommand naming an order and RenameExts on, the converted image
// takes its new name in the same step: it appears under that name (never
// replacing a file) and only then the old name goes, so a failure at any point
// leaves the old file as it was.
bool saveRomFile(const std::uint8_t* image, const RomEntry& entry, int targetCommand, EngineContext& context,
                 const std::string* unsyncedBackup = nullptr);
// The path a plain file is renamed to when it is converted to targetCommand's
// order: nothing when RenameExts is off, the entry is in an archive or reached
// through a link (converted through, never renamed), or it has that extension.
std::optional<std::string> plannedRenamePath(const RomEntry& entry, int targetCommand, const Settings& settings);
// False, told, when the planned new name is taken: checked before anything is
// written, so nothing is converted, backed up or renamed.
bool renameTargetFree(const RomEntry& entry, int targetCommand, EngineContext& context);
bool renameEntryExtension(std::string& name, int targetCommand, const Settings& settings);
// Tests set a hook that runs in saveRomFile's renaming step once the new name
// holds the converted image and before the old name goes, to change the files
// at exactly that moment; null (the default) in the programs.
using BeforeOldNameGoesHook = void (*)(const std::string& oldPath, const std::string& newPath);
void setBeforeOldNameGoesHook(BeforeOldNameGoesHook hook);

std::optional<std::uint32_t> targetOrderFor(int targetCommand);
// The extension of a file name part, dot included: from its last dot on, or empty
// when there is no dot or a blank follows it ("My. Game" has none). The rename,
// the list's Ext column and its sort all go by this one rule.
std::string_view fileExtension(std::string_view fileName);

// A save that names no target order: the file or entry keeps its name.
inline constexpr int KeepName = 0;

// The steps every rewrite of one listed image shares, plain or in an archive.
// Each tells the user of its own failures.
RomImage loadListedRom(const RomEntry& entry, EngineContext& context);
// A backup made by this rewrite: when the rewrite then fails or is refused,
// no change happened and dropBackup removes it again.
struct MadeBackup {
    std::string path;
    std::string plain; // the backup name; path differs when the user's backup had it
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// When CreateBackups is on; a failed backup never stops the rewrite. The
// backup it made, if any.
std::optional<MadeBackup> backupListedRom(const std::uint8_t* image, const RomEntry& entry, EngineContext& context,
                                          bool syncFolder = true);
// Removes the backup, when the file of that name is still the one this rewrite made.
void dropBackup(const std::optional<MadeBackup>& backup);
// Once the change is done: when the backup took a numbered name, tells the user
// that their backup is kept and where the new one is.
void tellBackupPlace(const std::optional<MadeBackup>& backup, Notices& notices);
// Writes back in place (status "Saving...") or into its archive ("Zipping...");
// command is the target order's command, or KeepName.
// `unsyncedBackup`: a backup whose name is not yet synced into its folder
// (backupListedRom with syncFolder false); it is, before the old content goes.
bool saveListedRom(const std::uint8_t* image, RomEntry& entry, int command, EngineContext& context,
                   const std::string* unsyncedBackup = nullptr);

} // namespace kestrin
