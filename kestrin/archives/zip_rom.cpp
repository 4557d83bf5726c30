// Packing one plain image into <base>.zip beside it.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/zip_archive.h"
#include "common/platform/files.h"

namespace kestrin {

namespace {

constexpr const char* ZipError = "Error Creating Zip: Zip";

// An archive already at the target counts as done when it holds just this
// image under this name, and its data reads back and verifies.
bool holdsSameImage(const std::string& existingPath, const ZipEntryInfo& packed)
{
    ZipArchive existing;
    if (existing.openReadOnly(existingPath) != ZipOpen::Ok || existing.count() != 1) return false;
    auto info = existing.info(0);
    if (!info || info->name != packed.name || info->size != packed.size || info->crc != packed.crc)
        return false;
    if (existing.openEntry(0) != ZipEntryOpen::Ok) return false;
    auto buffer = std::make_unique<std::uint8_t[]>(ZipChunkSize);
    for (std::uint64_t done = 0; done < info->size;) {
        std::int64_t n = existing.read(buffer.get(), std::min<std::uint64_t>(ZipChunkSize, info->size - done));
        if (n <= 0) return false;
        done += std::uint64_t(n);
    }
    return existing.readsToVerifiedEnd();
}

} // namespace

bool reportZipProgress(std::uint64_t /*total*/, std::uint64_t done, RomProgress& progress)
{
    progress.setBarPosition(std::uint32_t(done));
    return true;
}

bool zipRom(const RomEntry& entry, EngineContext& context)
{
    using namespace archive_files;
    if (entry.inArchive) return false;

    const std::string archivePath = archivePathFor(entry.path);
    const std::string romName(fileNameOf(entry.path));
    context.progress.setNames(romName, fileNameOf(archivePath));

    // The archive is built in a temporary file beside the target, flushed, and
    // linked into place only when complete; every failure path drops it again.
    platform::files::TempFile temp;
    if (!temp.create(archivePath, platform::files::newFileMode()))
        return false; // the folder takes no new file: nothing to report
    ZipArchive archive;
    if (archive.create(temp) != ZipOpen::Ok) return false;
    auto fail = [&] {
        archive.discard();
        temp.discard();
        showError(context.notices, ZipError);
        return false;
    };

    context.progress.resetBar(entry.fileSize);
    RomProgress& progress = context.progress;
    ZipAdd added = archive.addFile(entry.path, romName, zipLevelFor(context.settings.CompressionLevel),
                                   [&progress](std::uint64_t total, std::uint64_t done) {
                                       return reportZipProgress(total, done, progress);
                                   });
    if (added != ZipAdd::Ok || !archive.close()) return fail();

    if (temp.linkNoReplace(archivePath)) return true;
    if (errno != EEXIST) return fail();
    ZipArchive built;
    std::optional<ZipEntryInfo> packed;
    if (built.openReadOnly(temp.path()) == ZipOpen::Ok) packed = built.info(0);
    built.discard();
    temp.discard();
    bool same = packed && holdsSameImage(archivePath, *packed);
    if (!same) showError(context.notices, refusedToReplace(ZipError, fileNameOf(archivePath)));
    return same;
}

} // namespace kestrin
