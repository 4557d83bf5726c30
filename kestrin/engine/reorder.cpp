#include "kestrin/engine/reorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/platform/files.h"
#include "common/platform/memory.h"

namespace kestrin {
namespace {

using platform::files::Fd;
using platform::files::IoResult;

const std::string* extensionFor(int targetCommand, const Settings& settings)
{
    switch (targetCommand) {
    case ToByteswapped: return &settings.ExtByteswapped;
    case ToBigEndian: return &settings.ExtBigEndian;
    case ToLittleEndian: return &settings.ExtLittleEndian;
    default: return nullptr;
    }
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The name with the target extension, or nullopt when it already has it (in any
// case).
std::optional<std::string> renamedName(const std::string& name, const std::string& separators,
                                       const std::string& ext)
{
    const auto sep = name.find_last_of(separators);
    const std::size_t fileStart = sep == std::string::npos ? 0 : sep + 1;
    const std::string_view current = fileExtension(std::string_view(name).substr(fileStart));
    if (equalsNoCase(current.empty() ? current : current.substr(1), ext)) return std::nullopt;
    return name.substr(0, name.size() - current.size()) + "." + ext;
}

// `error`, and why when another program holds the image open (Windows lets
// no other program open a file that one holds without sharing: a sharing
// violation, EBUSY from the file seam). Called with errno as the failed call left it.
void showFileError(Notices& notices, const std::string& error, const std::string& path)
{
    if (errno == EBUSY)
        showError(notices, error + "\nAnother program has " + std::string(platform::files::fileNameOf(path))
                               + " open; it is not converted.");
    else
        showError(notices, error);
}

} // namespace

std::string_view fileExtension(std::string_view fileName)
{
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || fileName.find(' ', dot) != std::string_view::npos) return {};
    return fileName.substr(dot);
}

RomImage allocateRomImage(std::uint32_t size)
{
    RomImage image = platform::memory::CopyBuffer::allocate(size);
    if (image && size >= (4u << 20)) platform::memory::adviseHugePages(image.get(), size);
    return image;
}

std::vector<std::vector<std::size_t>> groupRowsByArchive(const std::vector<RomEntry>& rows)
{
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::pair<std::string, std::size_t>> archiveGroup; // archive path -> group
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].inArchive) {
            groups.push_back({i});
            continue;
        }
        auto known = std::find_if(archiveGroup.begin(), archiveGroup.end(),
                                  [&](const auto& g) { return g.first == rows[i].archivePath; });
        if (known != archiveGroup.end()) {
            groups[known->second].push_back(i);
        } else {
            archiveGroup.emplace_back(rows[i].archivePath, groups.size());
            groups.push_back({i});
        }
    }
    return groups;
}

namespace {

// A whole image already in memory, read as a stream.
class MemoryStream : public ImageStream {
public:
    MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t read(void* buffer, std::size_t length) override
    {
        const std::size_t n = std::min(length, size_ - at_);
        std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return std::int64_t(n);
    }
    bool verifiedEnd() override { return at_ == size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

PassResult ArchivedRomIo::readArchivedImages(const std::string&, const std::vector<RomEntry>& wanted,
                                             const ImageHandler& handle, const std::atomic<int>* stop)
{
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (stop && stop->load() == 1) return PassResult::Stopped;
        RomImage image;
        // The loader has told the user why it failed.
        if (!loadArchivedRom(wanted[i], image) || !image) {
            handle(i, ImageFound::Gone, nullptr);
            continue;
        }
        MemoryStream stream(image.get(), wanted[i].fileSize);
        handle(i, ImageFound::Found, &stream);
    }
    return PassResult::Done;
}

void reorderRoms(std::vector<RomEntry>& rows, int targetCommand, EngineContext& context, const BatchHooks& hooks)
{
    auto begin = [&](RomEntry& row) { if (hooks.begin) hooks.begin(row); };
    auto end = [&](RomEntry& row, bool ok) { if (hooks.end) hooks.end(row, ok); };
    for (const auto& group : groupRowsByArchive(rows)) {
        if (context.progress.stopRequested()) return;
        if (rows[group.front()].inArchive && context.archives) {
            std::vector<RomEntry*> members;
            for (std::size_t i : group) members.push_back(&rows[i]);
            if (context.archives->reorderArchivedRoms(members, targetCommand, hooks)) continue;
        }
        for (std::size_t i : group) {
            // The image in hand is always finished: a file is wholly old or new.
            if (context.progress.stopRequested()) return;
            begin(rows[i]);
            end(rows[i], reorderRom(rows[i], targetCommand, context));
        }
    }
}

std::optional<std::uint32_t> targetOrderFor(int targetCommand)
{
    switch (targetCommand) {
    case ToByteswapped: return Byteswapped;
    case ToBigEndian: return BigEndian;
    case ToLittleEndian: return LittleEndian;
    default: return std::nullopt;
    }
}

bool reorderRom(RomEntry& entry, int targetCommand, EngineContext& context)
{
    const auto target = targetOrderFor(targetCommand);
    if (!target) return false;
    if (entry.byteOrder == *target) return true;
    if (!renameTargetFree(entry, targetCommand, context)) return false;

    context.progress.resetBar(3);
    context.progress.setStatus("Loading...");
    RomImage image = loadListedRom(entry, context);
    if (!image) return false;

    context.progress.advanceBar(1);
    context.progress.setStatus("Swapping...");
    // Converted and renamed in one step, the image's new name is synced into
    // the same folder before its old name goes, and that sync makes the
    // backup's name durable too: one sync of the folder fewer for each image.
    const bool syncLater = !entry.inArchive && plannedRenamePath(entry, targetCommand, context.settings).has_value();
    const auto backup = backupListedRom(image.get(), entry, context, !syncLater);
    const std::string* unsyncedBackup = syncLater && backup ? &backup->path : nullptr;

    const auto permutation = conversionFor(entry.byteOrder, *target);
    if (permutation) swapWords(image.get(), entry.fileSize, *permutation);
    context.progress.advanceBar(1);

    if (permutation && !saveListedRom(image.get(), entry, targetCommand, context, unsyncedBackup)) {
        dropBackup(backup); // no change happened: no backup of one either
        return false;
    }
    if (!permutation && unsyncedBackup) platform::files::syncFolderOf(*unsyncedBackup);
    tellBackupPlace(backup, context.notices);
    image.reset();
    context.progress.advanceBar(1);
    return permutation.has_value();
}

RomImage loadListedRom(const RomEntry& entry, EngineContext& context)
{
    RomImage image;
    if (entry.inArchive) {
        if (!context.archives) {
            // Without the archive module nothing inside an archive can be read.
            showError(context.notices, "Error Reading ROM: Read File");
            return nullptr;
        }
        const auto archive = platform::files::statusOfPath(entry.archivePath);
        if (!archive || !archive->regular) {
            // The archive went after the listing: say so, as for a plain file.
            showError(context.notices, "Error Reading ROM: Create File");
            return nullptr;
        }
        if (!context.archives->loadArchivedRom(entry, image)) return nullptr;
        if (!image) showError(context.notices, "Null Pointer");
        return image;
    }
    return loadRomFile(entry, context); // null: the loader has told the user, or failed silently
}

std::optional<MadeBackup> backupListedRom(const std::uint8_t* image, const RomEntry& entry, EngineContext& context,
                                          bool syncFolder)
{
    if (!context.settings.CreateBackups) return std::nullopt;
    // A failed or skipped backup does not stop the change.
    const auto made = entry.inArchive ? copyArchiveBackup(entry, context) : writeBackupFile(image, entry, context, syncFolder);
    MadeBackup backup;
    const auto name = made ? platform::files::statusOfName(*made) : std::nullopt;
    if (!name) return std::nullopt;
    backup.path = *made;
    backup.plain = backupNameOf(entry, context.settings);
    backup.device = name->identity.volume;
    backup.inode = name->identity.file;
    return backup;
}

void dropBackup(const std::optional<MadeBackup>& backup)
{
    const auto name = backup ? platform::files::statusOfName(backup->path) : std::nullopt;
    if (!name || name->identity != platform::files::FileIdentity{backup->device, backup->inode}) return;
    if (platform::files::removeFile(backup->path)) platform::files::syncFolderOf(backup->path);
}

bool saveListedRom(const std::uint8_t* image, RomEntry& entry, int command, EngineContext& context,
                   const std::string* unsyncedBackup)
{
    if (entry.inArchive) {
        context.progress.setStatus("Zipping...");
        return context.archives && context.archives->saveArchivedRom(image, entry, command);
    }
    context.progress.setStatus("Saving...");
    return saveRomFile(image, entry, command, context, unsyncedBackup);
}

RomImage loadRomFile(const RomEntry& entry, EngineContext& context)
{
    Fd fd = platform::files::openExisting(entry.path, platform::files::OpenFor::Reading);
    const auto status = fd ? platform::files::statusOf(fd.get()) : std::nullopt;
    if (!status || !status->regular) {
        // Gone (or replaced by something else) since it was listed: a silent
        // failure would leave the user guessing why nothing changed. Properties
        // says the same.
        if (!fd) showFileError(context.notices, "Error Reading ROM: Create File", entry.path);
        else showError(context.notices, "Error Reading ROM: Create File");
        return nullptr;
    }
    if (status->size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed Unexpectedly!");
        return nullptr;
    }
    RomImage image = allocateRomImage(entry.fileSize);
    if (!image) {
        showError(context.notices, "Out of Memory!");
        return nullptr;
    }
    platform::files::adviseSequentialRead(fd.get());
    switch (platform::files::readAll(fd.get(), image.get(), entry.fileSize)) {
    case IoResult::CallFailed: showError(context.notices, "Error Reading ROM: Read File"); return nullptr;
    case IoResult::Short: showError(context.notices, "Error Reading ROM: Size"); return nullptr;
    case IoResult::Ok: break;
    }
    if (entry.fileSize < 4 || byteOrderCode(image.get()) != entry.byteOrder) {
        showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
        return nullptr;
    }
    return image;
}

namespace {

// Puts a finished backup under the first free name: `plain`, else its next
// numbered name. `place` moves it there without replacing anything; another
// writer taking that name meanwhile moves us on to the next number.
template <typename Place>
std::optional<std::string> placeBackup(const std::string& plain, Place place)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = platform::files::freeBackupName(plain);
        errno = 0;
        if (place(name)) return name;
        if (errno != EEXIST) return std::nullopt; // a name that cannot exist: no backup, as ever silently
    }
    return std::nullopt;
}

} // namespace

std::string backupNameOf(const RomEntry& entry, const Settings& settings)
{
    return (entry.inArchive ? entry.archivePath : entry.path) + "." + settings.ExtBackup;
}

void tellBackupPlace(const std::optional<MadeBackup>& backup, Notices& notices)
{
    if (!backup || backup->path == backup->plain) return;
    // The user's backup stays as it is; they learn where the new one went.
    notices.notify({std::string(platform::files::fileNameOf(backup->plain)) + " is already there and is kept; the backup of "
                        + "this change is " + std::string(platform::files::fileNameOf(backup->path)) + ".",
                    std::string(BackupNoteCaption), NoticeIcon::Information});
}

std::optional<std::string> writeBackupFile(const std::uint8_t* image, const RomEntry& entry, EngineContext& context,
                                           bool syncFolder)
{
    const std::string name = backupNameOf(entry, context.settings);
    // Written beside it under a temporary name and linked into place only when
    // complete, so a failed backup never blocks the next attempt.
    platform::files::TempFile temp;
    if (!temp.create(name, platform::files::newFileMode())) return std::nullopt;
    switch (platform::files::writeAllFlushing(temp.fd(), image, entry.fileSize)) {
    case IoResult::CallFailed: showError(context.notices, "Error Creating Backup: Write File"); return std::nullopt;
    case IoResult::Short: showError(context.notices, "Error Creating Backup: Size"); return std::nullopt;
    case IoResult::Ok: break;
    }
    if (!temp.finish()) {
        showError(context.notices, "Error Creating Backup: Write File");
        return std::nullopt;
    }
    return placeBackup(name, [&](const std::string& free) { return temp.linkNoReplace(free, syncFolder); });
}

std::optional<std::string> copyArchiveBackup(const RomEntry& entry, EngineContext& context)
{
    return placeBackup(backupNameOf(entry, context.settings),
                       [&](const std::string& free) { return platform::files::copyFileNoReplace(entry.archivePath, free); });
}

std::optional<std::string> plannedRenamePath(const RomEntry& entry, int targetCommand, const Settings& settings)
{
    const std::string* ext = extensionFor(targetCommand, settings);
    if (!settings.RenameExts || !ext || entry.inArchive) return std::nullopt;
    const auto name = platform::files::statusOfName(entry.path);
    if (!name || name->link) return std::nullopt;
    return renamedName(entry.path, platform::files::PathSeparators, *ext);
}

namespace {

// "Error Renaming File" and why: what stands in the way, and that the image was left alone.
void tellNameTaken(Notices& notices, const std::string& path, const std::string& renamed)
{
    showError(notices, "Error Renaming File\nA file named " + std::string(platform::files::fileNameOf(renamed))
                           + " is already there; " + std::string(platform::files::fileNameOf(path)) + " is not converted.");
}

} // namespace

bool renameTargetFree(const RomEntry& entry, int targetCommand, EngineContext& context)
{
    const auto renamed = plannedRenamePath(entry, targetCommand, context.settings);
    if (!renamed) return true;
    if (platform::files::statusOfName(*renamed)) {
        tellNameTaken(context.notices, entry.path, *renamed);
        return false;
    }
    if (errno != ENAMETOOLONG) return true;
    // A longer extension can push the name past the file system's limit.
    showError(context.notices, "Error Renaming File\nThe new name would be too long for the file system; "
                                   + std::string(platform::files::fileNameOf(entry.path)) + " is not converted.");
    return false;
}

namespace {
std::atomic<BeforeOldNameGoesHook> beforeOldNameGoes{nullptr};
} // namespace

void setBeforeOldNameGoesHook(BeforeOldNameGoesHook hook) { beforeOldNameGoes.store(hook); }

bool saveRomFile(const std::uint8_t* image, const RomEntry& entry, int targetCommand, EngineContext& context,
                 const std::string* unsyncedBackup)
{
    // Opening for writing first keeps the meaning of a read-only ROM; the
    // descriptor also tells us later whether the file was swapped under us.
    Fd original = platform::files::openExisting(entry.path, platform::files::OpenFor::Writing);
    const auto opened = original ? platform::files::statusOf(original.get()) : std::nullopt;
    if (!opened || !opened->regular) {
        if (!original) showFileError(context.notices, "Error Saving ROM: Create File", entry.path);
        else showError(context.notices, "Error Saving ROM: Create File");
        return false;
    }
    if (opened->size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed After Reorder!");
        return false;
    }
    // A link is followed: the real file is replaced and the link keeps pointing at it.
    std::string real;
    platform::files::TempFile temp;
    if (!platform::files::resolveLinks(entry.path, real)
        || !temp.create(real, platform::files::permissionsOf(original.get()))) {
        showError(context.notices, "Error Saving ROM: Create File");
        return false;
    }
    platform::files::copyOwnerAndPermissions(original.get(), temp.fd());

    switch (platform::files::writeAllFlushing(temp.fd(), image, entry.fileSize)) {
    case IoResult::CallFailed: showError(context.notices, "Error Writing ROM: Write File"); return false;
    case IoResult::Short: showError(context.notices, "Error Writing ROM: Size"); return false;
    case IoResult::Ok: break;
    }
    if (!temp.finish()) {
        showError(context.notices, "Error Writing ROM: Write File");
        return false;
    }
    // Last look before the swap: the file we opened must still be the one at that
    // path, with the size we converted.
    const auto unchanged = [&] {
        const auto still = platform::files::statusOf(original.get());
        const auto now = platform::files::statusOfPath(real);
        return still && still->size == entry.fileSize && now && now->identity == opened->identity;
    };
    if (!unchanged()) {
        showError(context.notices, "ROM File Size Error: Changed After Reorder!");
        return false;
    }
    // A link is converted through, never renamed: renaming the link would make its
    // name disagree with its target's, renaming the target would leave it dangling.
    const auto renamed = real == entry.path ? plannedRenamePath(entry, targetCommand, context.settings) : std::nullopt;
    if (!renamed) {
        // Windows replaces no file that is open, even by us; the check is done.
        original.reset();
        // The backup's name is durable before the old content goes.
        if (unsyncedBackup) platform::files::syncFolderOf(*unsyncedBackup);
        if (!temp.replace(real)) {
            showFileError(context.notices, "Error Writing ROM: Write File", entry.path); // opened meanwhile
            return false;
        }
        return true;
    }
    // Converted and renamed in one step: the new content appears under the new
    // name, never over a file, and only then does the old name go.
    // An unnamed file's link syncs its folder; a named one's move does not.
    const bool linkSyncsFolder = temp.unnamed();
    if (!temp.linkNoReplace(*renamed)) {
        if (errno == EEXIST)
            tellNameTaken(context.notices, entry.path, *renamed); // taken since the check before the load
        else
            showError(context.notices, "Error Writing ROM: Write File");
        return false;
    }
    // The new name and the backup's are durable before the old name goes.
    if (unsyncedBackup
        && !(linkSyncsFolder && platform::files::folderOf(*unsyncedBackup) == platform::files::folderOf(*renamed)))
        platform::files::syncFolderOf(*unsyncedBackup);
    if (const auto hook = beforeOldNameGoes.load()) hook(entry.path, *renamed);
    const bool stillOurs = unchanged();
    original.reset(); // nor removes one that is open
    if (!stillOurs || !platform::files::removeFile(entry.path)) {
        // Another program's change meanwhile, or the old name cannot go (held
        // open meanwhile, on Windows): the new file goes again, and the old one
        // is as it was (or as they made it).
        const int why = errno;
        platform::files::removeFile(*renamed);
        platform::files::syncFolderOf(*renamed);
        errno = why;
        if (stillOurs) showFileError(context.notices, "Error Renaming File", entry.path);
        else showError(context.notices, "ROM File Size Error: Changed After Reorder!");
        return false;
    }
    platform::files::syncFolderOf(entry.path);
    return true;
}

bool renameEntryExtension(std::string& name, int targetCommand, const Settings& settings)
{
    const std::string* ext = extensionFor(targetCommand, settings);
    if (!ext) return false;
    // Entry names may use either separator.
    if (auto renamed = renamedName(name, "/\\", *ext)) name = std::move(*renamed);
    return true;
}

} // namespace kestrin
