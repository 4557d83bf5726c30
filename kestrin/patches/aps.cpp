// APS for the N64: "APS10", a type (1: N64, with the original's identity), an
// encoding (0), a 50-byte description; for the N64 type the original's byte
// order (0: Doctor V64 byteswapped, 1: big-endian), its cart identity
// (header 0x3C..0x3E), its header CRC (0x10..0x17) and 5 padding bytes; then
// the result's size and records: a 32-bit offset and a length byte (0: a run,
// a byte and its count), all little-endian.
#include <algorithm>
#include <cstring>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches::detail {
namespace {

constexpr std::size_t DescriptionSize = 50;
constexpr std::size_t CartIdOffset = 0x3C;
constexpr std::size_t HeaderCrcOffset = 0x10;

// One decoded record. The record is reused across calls, and data points into the patch buffer, so
// it is valid only while those bytes live.
struct ApsRecord {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr; // null for a run
    std::uint8_t fill = 0;
};

// A length byte of 0 marks a run: a fill byte and a count follow. For example, 10 00 00 00 00 FF
// 04 fills 4 bytes of 0xFF at offset 0x10. Either kind covers 1 to 255 bytes.
bool nextRecord(Cursor& in, ApsRecord& record, std::string& error)
{
    std::uint8_t length = 0;
    if (!in.littleEndian32(record.offset) || !in.byte(length)) {
        error = "the APS patch is truncated inside a record";
        return false;
    }
    // Cleared because the record is reused: without this, a run that follows a data record would
    // keep the old pointer and be copied instead of filled.
    record.data = nullptr;
    if (length == 0) {
        std::uint8_t count = 0;
        if (!in.byte(record.fill) || !in.byte(count)) {
            error = "the APS patch is truncated inside a run record";
            return false;
        }
        if (count == 0) {
            error = "the APS patch has a run record of no bytes";
            return false;
        }
        record.length = count;
    } else {
        record.length = length;
        if (!in.take(length, record.data)) {
            error = "the APS patch is truncated inside a record";
            return false;
        }
    }
    return true;
}

// Where the records start: after the header of either type.
bool readHeader(Cursor& in, PatchInfo& info, std::string& error)
{
    std::uint8_t type = 0, encoding = 0;
    const std::uint8_t* description = nullptr;
    // The five magic bytes are passed over here, and the fields after them are read in order.
    if (!in.skip(5) || !in.byte(type) || !in.byte(encoding) || !in.take(DescriptionSize, description)) {
        error = "the APS patch is truncated in its header";
        return false;
    }
    // Type 0 has no N64 block, so its result size follows the description directly.
    if (type > 1) {
        error = "the APS patch has type " + std::to_string(type) + "; only 0 and 1 (N64) are read";
        return false;
    }
    if (encoding != 0) {
        error = "the APS patch has encoding " + std::to_string(encoding) + "; only 0 is read";
        return false;
    }
    // Trailing spaces and NULs are trimmed, so a blank description gives empty metadata.
    std::size_t textEnd = DescriptionSize;
    while (textEnd > 0 && (description[textEnd - 1] == ' ' || description[textEnd - 1] == 0)) --textEnd;
    info.metadata.assign(reinterpret_cast<const char*>(description), textEnd);
    info.apsN64 = type == 1;
    if (info.apsN64) {
        std::uint8_t order = 0;
        const std::uint8_t *id = nullptr, *crc = nullptr;
        if (!in.byte(order) || !in.take(3, id) || !in.take(8, crc) || !in.skip(5)) {
            error = "the APS patch is truncated in its header";
            return false;
        }
        if (order > 1) {
            error = "the APS patch names an unknown byte order (" + std::to_string(order) + ")";
            return false;
        }
        info.apsOrder = order == 0 ? Byteswapped : BigEndian;
        std::memcpy(info.apsCartId.data(), id, 3);
        std::memcpy(info.apsHeaderCrc.data(), crc, 8);
    }
    // The result size comes last in both header types, so the records start right after it.
    std::uint32_t size = 0;
    if (!in.littleEndian32(size)) {
        error = "the APS patch is truncated in its header";
        return false;
    }
    info.targetSize = size;
    return true;
}

} // namespace

bool apsIdentityMatches(const PatchInfo& info, const std::uint8_t* source, std::size_t sourceSize)
{
    // A source shorter than the header never matches, so neither compare reads past its end.
    if (sourceSize < RomHeaderSize) return false;
    return std::memcmp(source + CartIdOffset, info.apsCartId.data(), 3) == 0 &&
           std::memcmp(source + HeaderCrcOffset, info.apsHeaderCrc.data(), 8) == 0;
}

// Checks the whole patch without applying it: each record must end within the stated size,
// writesEnd keeps the furthest end, and records counts them. With a size of 0x100, a record at
// 0xF0 of length 0x20 ends at 0x110 and is rejected; the 64-bit sum keeps a 32-bit offset near its
// top from wrapping.
bool readAps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits)
{
    Cursor in(patch, size);
    if (!readHeader(in, info, error)) return false;
    if (*info.targetSize > limits.maxTarget) {
        error = "the APS patch states a result larger than any N64 image";
        return false;
    }
    ApsRecord record;
    while (!in.atEnd()) {
        if (!nextRecord(in, record, error)) return false;
        if (std::uint64_t(record.offset) + record.length > *info.targetSize) {
            error = "the APS patch writes past the end of its result";
            return false;
        }
        info.writesEnd = std::max<std::uint64_t>(info.writesEnd, std::uint64_t(record.offset) + record.length);
        ++info.records;
    }
    return true;
}

// The result starts as the source's common prefix, zero-filled where it grows (an 8 MiB source
// into a 12 MiB target gets 4 MiB of zeros). Records are then applied in patch order, so a later
// record overwrites an earlier one. It also works in place when target is source.
ApplyResult applyAps(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                     const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize)
{
    const std::size_t kept = std::min(sourceSize, targetSize);
    // In place the source is there already; an empty result has no buffer.
    if (kept && target != source) std::memcpy(target, source, kept);
    if (targetSize > kept) std::memset(target + kept, 0, targetSize - kept);
    Cursor in(patch, patchSize);
    PatchInfo header;
    std::string error;
    // The header is parsed again only to reach the first record; its fields are discarded.
    if (!readHeader(in, header, error)) return failed(ApplyStatus::Damaged, error);
    (void)info;
    ApsRecord record;
    while (!in.atEnd()) {
        if (!nextRecord(in, record, error)) return failed(ApplyStatus::Damaged, error);
        // Each record is checked against the buffer actually given, not the size stated in the
        // header, so no write lands outside target.
        if (std::uint64_t(record.offset) + record.length > targetSize)
            return failed(ApplyStatus::Damaged, "the APS patch writes past the end of its result");
        if (record.data)
            std::memcpy(target + record.offset, record.data, record.length);
        else
            std::memset(target + record.offset, record.fill, record.length);
    }
    return done();
}

} // namespace kestrin::patches::detail
