/*
 * Explains in one sentence why an archive yielded no image. It walks the ZIP or 7z entries and
 * counts three things: entries of an image's size, the encrypted ones among them, and those whose
 * first 64 bytes cannot be read. reasonFor turns the counts into the first reason that applies,
 * and a path that isArchiveFileName rejects gets an empty string.
 */
#include "kestrin/archives/archive_diagnosis.h"

#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/zip_archive.h"

namespace kestrin {
namespace {

// What the entries of one archive came to; the first reason that applies wins.
struct Findings {
    int imageSized = 0;
    int encrypted = 0;
    int damaged = 0;
};

std::string reasonFor(const Findings& found)
{
    if (found.imageSized == 0) return "no entry has an image's size (a whole number of MiB)";
    // This applies only when every image-sized entry is encrypted: 3 sized entries with 1
    // encrypted and none damaged fall through to the last reason.
    if (found.encrypted == found.imageSized) return "its images are encrypted (no password is ever asked for)";
    if (found.damaged > 0) return "its data is damaged";
    return "no entry starts like an N64 image";
}

std::string zipReason(const std::string& path)
{
    ZipArchive archive;
    if (archive.openReadOnly(path) != ZipOpen::Ok) return "not a ZIP archive, or damaged or cut short";
    Findings found;
    for (std::uint64_t i = 0; i < archive.count(); ++i) {
        const auto info = archive.info(i);
        if (!info || !archive_files::isImageSize(info->size)) continue;
        ++found.imageSized;
        if (info->encrypted) {
            ++found.encrypted;
            continue;
        }
        std::uint8_t head[64];
        if (archive.openEntry(i, ZipArchive::Reading::Start) != ZipEntryOpen::Ok || archive.read(head, sizeof head) != std::int64_t(sizeof head))
            ++found.damaged;
        // Closed unverified because only the first 64 bytes were read.
        archive.closeEntryUnverified();
    }
    archive.discard();
    return reasonFor(found);
}

std::string sevenZipReason(const std::string& path)
{
    sevenzip::Reader reader;
    if (!reader.open(path, true)) return "not a 7z archive, or damaged or cut short";
    Findings found;
    sevenzip::EntryInfo info;
    for (;;) {
        const auto next = reader.next(info);
        if (next == sevenzip::Reader::Next::End) break;
        // A 7z listing that fails gives up at once, with no counts; the ZIP walk instead skips
        // entries whose info cannot be read.
        if (next == sevenzip::Reader::Next::Failed) return "damaged or cut short";
        if (!info.regular || !archive_files::isImageSize(info.size)) continue;
        ++found.imageSized;
        if (info.encrypted) {
            ++found.encrypted;
            continue;
        }
        std::uint8_t head[64];
        // A read shorter than 64 bytes counts the entry as damaged.
        if (reader.read(head, sizeof head) != std::int64_t(sizeof head)) ++found.damaged;
    }
    return reasonFor(found);
}

} // namespace

std::string whyNoImageInArchive(const std::string& path)
{
    if (!isArchiveFileName(path)) return {};
    return sevenzip::isSevenZipPath(path) ? sevenZipReason(path) : zipReason(path);
}

} // namespace kestrin
