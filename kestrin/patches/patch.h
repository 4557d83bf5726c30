#pragma once
// ROM patches: IPS, BPS, VCDIFF (as xdelta3 writes it) and APS, read from
// memory, told apart by content. Reading a patch walks its structure once,
// bounded by its own length, and never trusts a size it states: every offset
// and length is checked before use, and a result larger than MaxTargetSize is
// refused before anything is allocated. Applying writes exactly the result's
// bytes into a buffer the caller owns, in one pass, with no allocation per
// record. No Qt, no files: the apply job and the fuzz targets use this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/engine/rom.h"

namespace kestrin::patches {

enum class Format { Ips, Bps, Vcdiff, Aps };
// "IPS", "BPS", "VCDIFF", "APS".
std::string_view formatName(Format format);
// By the first bytes; none when they are no patch we read.
std::optional<Format> detectFormat(const std::uint8_t* data, std::size_t size);

// The largest result a patch may make: the largest image the engine lists.
inline constexpr std::uint64_t MaxTargetSize = MaxRomSize;

struct Limits {
    std::uint64_t maxTarget = MaxTargetSize; // the fuzz targets use less
};

// What a patch says of itself, learnt by reading it (not the image).
struct PatchInfo {
    Format format = Format::Ips;
    std::uint64_t patchSize = 0;
    std::size_t records = 0; // IPS and APS records, BPS actions, VCDIFF windows

    // Sizes the patch states (BPS, APS, VCDIFF's total); IPS states none.
    std::optional<std::uint64_t> sourceSize;
    std::optional<std::uint64_t> targetSize;
    // BPS: CRC-32 of the source, the result and the patch itself (checked on reading).
    std::optional<std::uint32_t> sourceCrc32, targetCrc32;
    std::uint32_t patchCrc32 = 0;
    // BPS metadata, APS description, xdelta3's application header: bytes as stored.
    std::string metadata;

    // IPS and APS: the end of the furthest write; IPS: the truncation size after the end marker.
    std::uint64_t writesEnd = 0;
    std::optional<std::uint32_t> truncateTo;

    // APS for the N64: the original's byte order (Byteswapped or BigEndian),
    // its cart identity (header 0x3C..0x3E) and header CRC (0x10..0x17) as stored.
    bool apsN64 = false;
    std::uint32_t apsOrder = BigEndian;
    std::array<std::uint8_t, 3> apsCartId{};
    std::array<std::uint8_t, 8> apsHeaderCrc{};

    // VCDIFF: the secondary compressor named in the header ("" when none;
    // "LZMA", "DJW", "FGK" or "id N"), whether every window carries xdelta3's
    // Adler-32, and whether any window copies from the source.
    std::string secondary;
    bool windowChecksums = false;
    bool usesSource = false;
    std::uint64_t sourceSpan = 0; // the end of the furthest source window

    // BPS: every action reads the source where it writes, or reads the patch
    // (what a linear encoder makes), so the result can be made in place.
    bool sequential = false;
    std::uint64_t targetReadBytes = 0; // BPS: the bytes its actions take from the patch

    // The result's size for a source of `sourceSize` bytes.
    std::uint64_t resultSize(std::uint64_t sourceSize) const;
};

// Reads and checks a patch's structure (for BPS its own CRC-32 too). False
// with `error` saying why, in words for the user.
bool readPatch(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error,
               const Limits& limits = {});

enum class ApplyStatus {
    Done,
    Damaged,        // the patch reads past its end, or names bytes that are not there
    SourceMismatch, // the source is not the one the patch states (size, CRC-32, APS identity)
    TargetMismatch, // the result's checksum is not the one the patch states
    Unsupported,    // a feature we do not read (VCDIFF secondary compression, custom code table)
};

struct ApplyResult {
    ApplyStatus status = ApplyStatus::Damaged;
    std::string message;
    bool ok() const { return status == ApplyStatus::Done; }
};

// Checks only what can be known before applying: the source's size, BPS's
// source CRC-32, APS's cart identity. Done when the source fits.
ApplyResult checkSource(const PatchInfo& info, const std::uint8_t* source, std::size_t sourceSize);

// Applies `patch` (read by readPatch into `info`) to `source`, writing the
// result into `target`, which holds exactly info.resultSize(sourceSize)
// bytes. Never reads outside the patch or the source, never writes outside
// the target. The checks of checkSource come first unless the caller made
// them already (or was told to apply regardless).
// With checkResult false, the result's own checksum (BPS's target CRC-32) is
// left to checkResult, so a caller can check it beside other work.
ApplyResult applyPatch(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                       const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
                       std::size_t targetSize, bool sourceChecked = false, bool checkResult = true);
// True when the patch can be applied inside the image's own buffer: each
// write lands where nothing later reads, and the result is no larger (IPS and
// APS that do not grow the image, a sequential BPS). Saves a whole second
// buffer and its copy.
bool canApplyInPlace(const PatchInfo& info, std::size_t imageSize);
// Applies such a patch to `image` itself; the result is its first
// info.resultSize(imageSize) bytes. The source checks are the caller's
// (checkSource, before the image changes).
ApplyResult applyInPlace(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                         std::uint8_t* image, std::size_t imageSize, bool checkResult = true);

// A sequential BPS patch applied in place to an image of exactly its source
// size before its source CRC-32 is known: the bytes it overwrites are kept in
// `undo` (one buffer, at most the patch's size), so that the source's CRC-32
// can be worked out from the result (sourceCrcAfter, beside other work) and
// the image given back as it was (undoInPlace) if it was the wrong one.
ApplyResult applyInPlaceUndoable(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                                 std::uint8_t* image, std::size_t imageSize, std::vector<std::uint8_t>& undo);
std::uint32_t sourceCrcAfter(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                             const std::uint8_t* image, std::size_t imageSize, const std::vector<std::uint8_t>& undo);
void undoInPlace(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize, std::uint8_t* image,
                 const std::vector<std::uint8_t>& undo);

// The result against the checksum the patch states for it (BPS); Done for
// formats that state none or check as they go (VCDIFF's windows).
ApplyResult checkResult(const PatchInfo& info, const std::uint8_t* target, std::size_t targetSize);

// Making patches from two images (in one byte order).
enum class MakeFormat { Bps, Ips };
// The patch's bytes, or false with `error` saying why (IPS: a change past
// 16 MiB, or a result it cannot size).
bool makePatch(MakeFormat format, const std::uint8_t* original, std::size_t originalSize,
               const std::uint8_t* modified, std::size_t modifiedSize, std::string& out, std::string& error);

} // namespace kestrin::patches
