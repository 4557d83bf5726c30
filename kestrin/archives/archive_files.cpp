/*
 * Path and entry-name helpers, checks on whether a ZIP entry's recorded sizes are plausible, and
 * file checks made before a rewrite or replace. The message builders all produce the message, then
 * a newline, then the reason. withReason builds that shape for most reasons, and refusedToReplace
 * spells it out itself. The functions share no state and may be called in any order.
 */
#include "kestrin/archives/archive_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/files.h"

namespace kestrin::archive_files {

using platform::files::Fd;

std::string_view entryFileNameOf(std::string_view entryName)
{
    // Either separator counts: "roms\\a/b.z64" gives "b.z64". A trailing separator gives an empty
    // name, which isUnsafeFileName rejects.
    auto sep = entryName.find_last_of("/\\");
    return sep == std::string_view::npos ? entryName : entryName.substr(sep + 1);
}

bool isUnsafeFileName(std::string_view name)
{
    // As file names these would be the folder itself or its parent, never a new file.
    return name.empty() || name == "." || name == "..";
}

std::optional<std::string> unusableNameError(std::string_view message, std::string_view fileName)
{
    const auto why = platform::files::unusableNameReason(fileName);
    if (!why) return std::nullopt;
    return withReason(message, "The name " + std::string(fileName) + " " + *why + ".");
}

bool isImageSize(std::uint64_t size)
{
    return isRomSize(size);
}

std::uint64_t inflatedSizeBound(const ZipEntryInfo& info)
{
    // Stored data cannot grow, so its bound is its compressed size.
    if (info.stored) return info.compressedSize;
    // A bound only for what we can inflate; other methods are refused when opened.
    if (info.deflated) return info.compressedSize * MaxDeflateRatio + 258;
    return info.size;
}

bool sizesCanBeTrue(const ZipEntryInfo& info, std::uint64_t archiveSize)
{
    // 30 is the fixed part of a ZIP local header. With archiveSize 1000, compressedSize 980 and a
    // 12-byte name, 1022 bytes would not fit, so the sizes are rejected.
    constexpr std::uint64_t LocalHeaderSize = 30;
    // The first comparison catches a huge compressed size before the sum could wrap around.
    if (info.compressedSize > archiveSize
        || info.compressedSize + LocalHeaderSize + info.name.size() > archiveSize)
        return false; // the data would run past the end of the archive
    // A stored entry must also claim exactly its compressed size.
    return info.size <= inflatedSizeBound(info) && (!info.stored || info.size == info.compressedSize);
}

std::string archivePathFor(std::string_view romPath)
{
    std::string_view name = fileNameOf(romPath);
    std::string_view prefix = romPath.substr(0, romPath.size() - name.size());
    auto dot = name.rfind('.');
    // With no dot, the whole name is the base. ".hidden" has its dot at 0, so the base is empty
    // and the result is just ".zip" in the same folder.
    std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string out(prefix);
    out += base;
    out += ".zip";
    return out;
}

std::string joinPath(std::string_view folder, std::string_view name)
{
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    // Only '/' is checked, so a folder ending in '\' still gets a '/' added.
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

bool sameArchiveFile(const platform::files::FileStatus& a, const platform::files::FileStatus& b)
{
    return a.identity == b.identity && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

bool holdsOtherFile(const std::string& path, std::uint64_t size)
{
    const auto name = platform::files::statusOfName(path);
    if (!name) return false; // nothing there
    // A link counts as another file even when its target would fit.
    if (name->link) return true;
    const auto st = platform::files::statusOfPath(path);
    // A path that cannot be stat'ed after its name was seen also counts as another file.
    return !st || !st->regular || st->size != size;
}

bool sameFileContent(const std::string& a, const std::string& b)
{
    platform::files::FileStatus sa, sb;
    Fd fa = platform::files::openRegular(a, &sa);
    Fd fb = platform::files::openRegular(b, &sb);
    // A file that cannot be opened, or a size mismatch, means different content without reading
    // anything.
    if (!fa || !fb || sa.size != sb.size) return false;
    constexpr std::size_t chunk = 1 << 20;
    auto bufA = std::make_unique<std::uint8_t[]>(chunk);
    auto bufB = std::make_unique<std::uint8_t[]>(chunk);
    for (std::uint64_t at = 0;;) {
        const auto na = platform::files::readAt(fa.get(), at, bufA.get(), chunk);
        if (!na) return false;
        // Reaching the end of `a` with every chunk equal, and with sizes already equal, means the
        // contents are equal.
        if (*na == 0) return true;
        // Exactly as many bytes as `a` gave are read from `b`, so short reads from `a` keep both
        // offsets in step.
        if (!platform::files::readAllAt(fb.get(), at, bufB.get(), *na)) return false;
        if (std::memcmp(bufA.get(), bufB.get(), *na) != 0) return false;
        at += *na;
    }
}

std::string refusedToReplace(std::string_view message, std::string_view fileName)
{
    std::string text(message);
    text += "\nA different file named ";
    text += fileName;
    text += " is already there.";
    return text;
}

std::string withReason(std::string_view message, std::string_view reason)
{
    std::string text(message);
    text += '\n';
    text += reason;
    return text;
}

std::string damagedData(std::string_view message)
{
    return withReason(message, DamagedArchiveData);
}

std::string entryNameTaken(std::string_view message, std::string_view entryName)
{
    return withReason(message, "An entry named " + std::string(entryName) + " is already in the archive.");
}

std::string refusedRewrite(std::string_view message, const std::string& archivePath)
{
    // Asked by opening it as a rewrite would: on Windows that also meets a
    // program that holds it open. Only opened, never written.
    if (!platform::files::openExisting(archivePath, platform::files::OpenFor::Updating) && errno != ENOENT)
        return withReason(message, std::string(fileNameOf(archivePath)) + ": " + platform::files::errorReason(errno) + ".");
    // When the archive opens for updating, or is gone, no file-system reason applies, so damage or
    // odd names are given instead.
    return withReason(message, "The archive is damaged or has entry names with control characters; "
                               "it is left as it is.");
}

std::string replaceRefused(std::string_view message, const std::string& archivePath, int error)
{
    if (error != EBUSY) return std::string(message);
    return withReason(message, std::string(fileNameOf(archivePath)) + ": " + platform::files::errorReason(error) + ".");
}

bool acceptLoadedImage(RomImage& read, const RomEntry& entry, RomImage& image, EngineContext& context)
{
    // Fewer than 4 bytes hold no byte-order word. On refusal, `image` is left as it was.
    if (entry.fileSize < 4 || byteOrderCode(read.get()) != entry.byteOrder) {
        showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
        return false;
    }
    image = std::move(read);
    return true;
}

Rewrite mayRewrite(const std::string& path)
{
    // Non-blocking, so a FIFO under that name cannot hang us; only opened, never written.
    Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Updating);
    if (fd) return Rewrite::Allowed;
    // The test descriptor closes on return. ENOENT and ENOTDIR mean the path is gone; any other
    // failure, such as permission or a read-only file system, is a refusal.
    return errno == ENOENT || errno == ENOTDIR ? Rewrite::Gone : Rewrite::Refused;
}

} // namespace kestrin::archive_files
