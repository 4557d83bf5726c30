// Telling the formats apart and handing each to its reader.
#include <algorithm>
#include <cstring>

#include <isa-l/crc.h>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches {

using namespace detail;

std::string_view formatName(Format format)
{
    switch (format) {
    case Format::Ips: return "IPS";
    case Format::Bps: return "BPS";
    case Format::Vcdiff: return "VCDIFF";
    case Format::Aps: return "APS";
    }
    return "";
}

// Each check first confirms `size` covers the whole magic, so data shorter than a magic is never
// read past its end; no magic is a prefix of another, so the order of the checks does not change
// the answer.
std::optional<Format> detectFormat(const std::uint8_t* data, std::size_t size)
{
    auto starts = [&](const char* magic) {
        const std::size_t n = std::strlen(magic);
        return size >= n && std::memcmp(data, magic, n) == 0;
    };
    if (starts("PATCH")) return Format::Ips;
    if (starts("BPS1")) return Format::Bps;
    if (starts("\xD6\xC3\xC4")) return Format::Vcdiff;
    if (starts("APS10")) return Format::Aps;
    return std::nullopt;
}

// Precedence: a size the patch states (BPS, APS, VCDIFF), then IPS's truncation, else the source
// grown to the furthest write. For example, an IPS patch with no truncation, a 1000-byte source
// and writesEnd 1010 gives 1010.
std::uint64_t PatchInfo::resultSize(std::uint64_t sourceSize) const
{
    if (targetSize) return *targetSize;
    if (truncateTo) return *truncateTo;
    return std::max(sourceSize, writesEnd);
}

namespace detail {

// `start` chains runs, as sourceCrcAfter does: the CRC of one piece is passed as the start of the
// next. An empty run returns `start` unchanged without calling the library.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t start)
{
    // ISA-L's CRC-32 (zlib's polynomial and chaining) runs about four times as fast as
    // zlib's on whole images; it takes a 64-bit length.
    return size == 0 ? start : crc32_gzip_refl(start, data, size);
}

} // namespace detail

bool readPatch(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits)
{
    const auto format = detectFormat(patch, size);
    if (!format) {
        error = "not a patch this program reads (IPS, BPS, VCDIFF or APS)";
        return false;
    }
    // Reads into a local, so `info` keeps its old contents on every failure and is replaced only
    // once all checks pass.
    PatchInfo read;
    read.format = *format;
    read.patchSize = size;
    bool ok = false;
    switch (*format) {
    case Format::Ips: ok = readIps(patch, size, read, error, limits); break;
    case Format::Bps: ok = readBps(patch, size, read, error, limits); break;
    case Format::Vcdiff: ok = readVcdiff(patch, size, read, error, limits); break;
    case Format::Aps: ok = readAps(patch, size, read, error, limits); break;
    }
    if (!ok) return false;
    // The real source size is not known yet, so resultSize(0) gives only what the patch itself
    // fixes. writesEnd is checked apart from it because an IPS truncation can be smaller than how
    // far its records reach.
    if (read.resultSize(0) > limits.maxTarget || read.writesEnd > limits.maxTarget) {
        error = "the patch makes a result larger than any N64 image";
        return false;
    }
    info = std::move(read);
    return true;
}

ApplyResult checkSource(const PatchInfo& info, const std::uint8_t* source, std::size_t sourceSize)
{
    switch (info.format) {
    case Format::Bps:
        // The size and the CRC are each checked only when the patch states them.
        if (info.sourceSize && *info.sourceSize != sourceSize)
            return failed(ApplyStatus::SourceMismatch, "the patch is for an image of " +
                                                           std::to_string(*info.sourceSize) + " bytes; this one has " +
                                                           std::to_string(sourceSize));
        if (info.sourceCrc32 && crc32Of(source, sourceSize) != *info.sourceCrc32)
            return failed(ApplyStatus::SourceMismatch, "the image's CRC-32 is not the one the patch was made for");
        break;
    case Format::Aps:
        // APS checks the cart identity only for N64 patches.
        if (info.apsN64 && !apsIdentityMatches(info, source, sourceSize))
            return failed(ApplyStatus::SourceMismatch,
                          "the image's cart identity and header CRC are not the ones the patch was made for");
        break;
    case Format::Vcdiff:
        // VCDIFF needs only a source long enough for its furthest source window, not one of an
        // exact size.
        if (info.sourceSpan > sourceSize)
            return failed(ApplyStatus::SourceMismatch, "the patch reads " + std::to_string(info.sourceSpan) +
                                                           " bytes of its source; this image has " +
                                                           std::to_string(sourceSize));
        break;
    case Format::Ips: break;
    }
    return done();
}

ApplyResult applyPatch(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                       const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
                       std::size_t targetSize, bool sourceChecked, bool checkResultToo)
{
    // A caller that already ran checkSource, or that forces the apply, passes true so the source
    // CRC is not worked out a second time.
    if (!sourceChecked)
        if (ApplyResult fits = checkSource(info, source, sourceSize); !fits.ok()) return fits;
    if (patchSize != info.patchSize) return failed(ApplyStatus::Damaged, "the patch changed since it was read");
    // The appliers write exactly resultSize(sourceSize) bytes, so any other buffer size is refused
    // before anything is written.
    if (targetSize != info.resultSize(sourceSize))
        return failed(ApplyStatus::Damaged, "the result's buffer has the wrong size");
    switch (info.format) {
    case Format::Ips: return applyIps(info, patch, patchSize, source, sourceSize, target, targetSize);
    case Format::Bps: {
        ApplyResult applied = applyBps(info, patch, patchSize, source, sourceSize, target, targetSize);
        // Only BPS states a result checksum; with checkResultToo false the caller runs checkResult
        // itself later.
        if (applied.ok() && checkResultToo) return checkResult(info, target, targetSize);
        return applied;
    }
    case Format::Vcdiff: return applyVcdiff(info, patch, patchSize, source, sourceSize, target, targetSize);
    case Format::Aps: return applyAps(info, patch, patchSize, source, sourceSize, target, targetSize);
    }
    return failed(ApplyStatus::Damaged, "unknown format");
}

bool canApplyInPlace(const PatchInfo& info, std::size_t imageSize)
{
    switch (info.format) {
    case Format::Ips: return info.resultSize(imageSize) <= imageSize;
    case Format::Aps: return info.resultSize(imageSize) <= imageSize;
    // BPS also needs `sequential`: a SourceCopy or TargetCopy could read image bytes that earlier
    // actions had already overwritten.
    case Format::Bps: return info.sequential && info.resultSize(imageSize) <= imageSize;
    case Format::Vcdiff: return false; // copies from anywhere in its source
    }
    return false;
}

ApplyResult applyInPlace(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                         std::uint8_t* image, std::size_t imageSize, bool checkResultToo)
{
    // Passes sourceChecked as true, so the caller must run checkSource before the image changes.
    // The result is the first resultSize(imageSize) bytes of the image.
    if (!canApplyInPlace(info, imageSize)) return failed(ApplyStatus::Damaged, "the patch cannot be applied in place");
    // The readers skip the copy of a source onto itself.
    return applyPatch(info, patch, patchSize, image, imageSize, image, std::size_t(info.resultSize(imageSize)), true,
                      checkResultToo);
}

ApplyResult checkResult(const PatchInfo& info, const std::uint8_t* target, std::size_t targetSize)
{
    // Done for every format other than BPS, and for a BPS patch that states no target CRC.
    if (info.format == Format::Bps && info.targetCrc32 && crc32Of(target, targetSize) != *info.targetCrc32)
        return failed(ApplyStatus::TargetMismatch, "the result's CRC-32 is not the one the patch states");
    return done();
}

} // namespace kestrin::patches
