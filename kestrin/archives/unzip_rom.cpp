// Unpacking one in-archive image into the archive's folder.
#include <cerrno>
#include <cstring>

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_rom.h"
#include "kestrin/archives/zip_archive.h"
#include "common/platform/files.h"

namespace kestrin {

namespace {

constexpr const char* UnzipError = "Error Extracting ROM: Unzip";

// Writes the entry to a temporary file beside target, stamped and flushed;
// false when anything failed (the temporary file is then gone again).
bool extractToTemporary(ZipArchive& archive, std::uint64_t index, const ZipEntryInfo& info,
                        const std::string& target, platform::files::TempFile& temp, RomProgress& progress,
                        std::string& why)
{
    // Read and write bits only, under the umask: an image is data, never a program.
    mode_t mode = info.hasUnixMode ? mode_t(info.unixMode & 0666u) : 0666;
    if (mode == 0) mode = 0666;
    errno = 0;
    if (!temp.create(target, mode & platform::files::newFileMode())) {
        if (errno != 0)
            why = std::string(archive_files::fileNameOf(platform::files::folderOf(target))) + ": "
                + platform::files::errorReason(errno) + ".";
        return false;
    }
    errno = 0;
    ZipExtract result = archive.extract(index, temp.fd(), [&progress](std::uint64_t total, std::uint64_t done) {
        return reportZipProgress(total, done, progress);
    });
    if (result != ZipExtract::Ok) {
        if (result == ZipExtract::Damaged) why = "The data in the archive is damaged (CRC mismatch).";
        if (result == ZipExtract::WriteFailed && errno != 0) why = platform::files::errorReason(errno) + ".";
        temp.discard();
        return false;
    }
    // A missing time stamp does not spoil the data.
    if (info.mtime != 0) platform::files::setModifiedTime(temp.fd(), std::int64_t(info.mtime));
    if (!temp.finish()) {
        temp.discard();
        return false;
    }
    return true;
}

} // namespace

bool unzipRom(const RomEntry& entry, EngineContext& context)
{
    using namespace archive_files;
    if (!entry.inArchive) return false;
    if (isSevenZipArchive(entry.archivePath)) return sevenzip::unzipRom(entry, context);

    const std::string fileName(entryFileNameOf(entry.path));
    context.progress.setNames(fileNameOf(entry.archivePath), fileName);

    ZipArchive archive;
    if (archive.openReadOnly(entry.archivePath) != ZipOpen::Ok) return false;
    auto found = archive.findEntry(entry.path);
    if (!found) return false;
    const std::uint64_t index = found->index;
    const ZipEntryInfo& info = found->info;
    if (info.size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed Unexpectedly!");
        return false;
    }
    if (isUnsafeFileName(fileName)) {
        showError(context.notices, UnzipError);
        return false;
    }
    if (const auto refused = unusableNameError(UnzipError, fileName)) {
        showError(context.notices, *refused);
        return false;
    }

    const std::string folder = platform::files::folderOf(entry.archivePath);
    const std::string target = joinPath(folder, fileName);
    // Something else already under that name is never replaced; a file of
    // another size cannot hold the same data, so do not even inflate.
    if (holdsOtherFile(target, info.size)) {
        showError(context.notices, refusedToReplace(UnzipError, fileName));
        return false;
    }

    context.progress.resetBar(entry.fileSize);
    platform::files::TempFile temp;
    std::string why;
    bool extracted = extractToTemporary(archive, index, info, target, temp, context.progress, why);
    archive.discard();
    if (!extracted) {
        showError(context.notices, why.empty() ? std::string(UnzipError) : withReason(UnzipError, why));
        return false;
    }
    if (temp.linkNoReplace(target)) return true;
    const bool taken = errno == EEXIST;
    bool same = taken && sameFileContent(temp.path(), target);
    temp.discard();
    if (!same) showError(context.notices, taken ? refusedToReplace(UnzipError, fileName) : std::string(UnzipError));
    return same;
}

} // namespace kestrin
