#pragma once
// Names of zip and unzip (parts of paths and of entry names) and the few file
// checks they need beyond the engine's file helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/archives/zip_archive.h"
#include "common/platform/files.h"
#include "kestrin/engine/reorder.h"

namespace kestrin::archive_files {

// Text after the last '/' of a file path.
using platform::files::fileNameOf;
// Entry names may use either separator; the part after the last '/' or '\'.
std::string_view entryFileNameOf(std::string_view entryName);
// An entry file-name part that must never become a file: empty, "." or "..".
bool isUnsafeFileName(std::string_view name);
// `message` with the reason when this system cannot hold a file of that name
// (a Windows device name such as NUL.z64, say); nothing when it can.
std::optional<std::string> unusableNameError(std::string_view message, std::string_view fileName);
// An entry that may be an image: whole MiB, from 1 MiB to MaxRomSize.
bool isImageSize(std::uint64_t size);
// Deflate expands at most 1032 times: one 258-byte match costs at least two bits.
inline constexpr std::uint64_t MaxDeflateRatio = 1032;
// The most bytes an entry's data can inflate to, whatever its header claims.
std::uint64_t inflatedSizeBound(const ZipEntryInfo& info);
// Whether an entry's recorded sizes could be true in an archive of
// `archiveSize` bytes: stored data as long as its compressed size, deflated
// data within deflate's ratio, and the data inside the archive.
bool sizesCanBeTrue(const ZipEntryInfo& info, std::uint64_t archiveSize);
// <folder>/<base>.zip where the extension is the text after the last dot of the
// file-name part ("Mario.Kart.v64" -> "Mario.Kart.zip", "Game" -> "Game.zip").
std::string archivePathFor(std::string_view romPath);

// Joins folder and name with one '/'.
std::string joinPath(std::string_view folder, std::string_view name);

// A message refusing to replace another file, its reason on a second line.
std::string refusedToReplace(std::string_view message, std::string_view fileName);
// The same pattern for the other reasons: the message, then why on a line of its own.
std::string withReason(std::string_view message, std::string_view reason);
// Why: an entry's data failed its CRC-32 (or ran short or long of its size).
std::string damagedData(std::string_view message);
// Why: another entry already has the name the image would get.
std::string entryNameTaken(std::string_view message, std::string_view entryName);
// Why an archive may not be rewritten: why the file refuses writing
// (permission, read-only file system, another program holding it open on
// Windows), else its damage or odd names.
std::string refusedRewrite(std::string_view message, const std::string& archivePath);

// After the replace of an archive failed with `error`: the message with the
// reason when another program held the archive open (EBUSY, a sharing
// violation on Windows), the message alone otherwise.
std::string replaceRefused(std::string_view message, const std::string& archivePath, int error);

// The last check of every archived load, ZIP or 7z: the image read must still
// be in the order it was listed in. Moves `read` into `image`, or tells why not.
bool acceptLoadedImage(RomImage& read, const RomEntry& entry, RomImage& image, EngineContext& context);

// Whether the archive at a path is still the file that was read: the same
// file (device and inode; volume and file index on Windows), size and
// modification time.
bool sameArchiveFile(const platform::files::FileStatus& a, const platform::files::FileStatus& b);

// Something is under that name that cannot be an image of `size` bytes: a
// link (never followed), a folder or device, or a file of another size.
bool holdsOtherFile(const std::string& path, std::uint64_t size);

// True when both paths are regular files of equal size and content.
bool sameFileContent(const std::string& a, const std::string& b);
// Whether an archive may be rewritten in place: it opens for writing, as a ROM
// must before its write-back, so a read-only archive is refused as a read-only
// ROM is instead of being replaced by rename. Gone: it no longer exists.
enum class Rewrite { Allowed, Refused, Gone };
Rewrite mayRewrite(const std::string& path);

} // namespace kestrin::archive_files
