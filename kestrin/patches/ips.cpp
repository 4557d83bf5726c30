// IPS: "PATCH", records of a 24-bit offset and a 16-bit length (0: a run of one
// byte), "EOF", and optionally a 24-bit size to cut the result to.
#include <algorithm>
#include <cstring>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches::detail {
namespace {

constexpr std::uint32_t EndMarker = 0x454F46; // "EOF"

struct IpsRecord {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr; // null for a run
    std::uint8_t fill = 0;
};

enum class Next { Record, End, Damaged };

Next nextRecord(Cursor& in, IpsRecord& record, std::string& error)
{
    if (!in.bigEndian(3, record.offset)) {
        error = "the IPS patch is truncated: it has no end marker";
        return Next::Damaged;
    }
    if (record.offset == EndMarker) return Next::End;
    std::uint32_t length = 0;
    if (!in.bigEndian(2, length)) {
        error = "the IPS patch is truncated inside a record";
        return Next::Damaged;
    }
    record.data = nullptr;
    if (length == 0) {
        std::uint32_t run = 0;
        if (!in.bigEndian(2, run) || !in.byte(record.fill)) {
            error = "the IPS patch is truncated inside a run record";
            return Next::Damaged;
        }
        if (run == 0) {
            error = "the IPS patch has a run record of no bytes";
            return Next::Damaged;
        }
        record.length = run;
    } else {
        record.length = length;
        if (!in.take(length, record.data)) {
            error = "the IPS patch is truncated inside a record";
            return Next::Damaged;
        }
    }
    return Next::Record;
}

} // namespace

bool readIps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits&)
{
    Cursor in(patch, size);
    in.skip(5);
    IpsRecord record;
    for (;;) {
        const Next next = nextRecord(in, record, error);
        if (next == Next::Damaged) return false;
        if (next == Next::End) break;
        ++info.records;
        info.writesEnd = std::max<std::uint64_t>(info.writesEnd, std::uint64_t(record.offset) + record.length);
    }
    if (in.left() == 3) {
        std::uint32_t truncate = 0;
        in.bigEndian(3, truncate);
        info.truncateTo = truncate;
    } else if (!in.atEnd()) {
        error = "the IPS patch has " + std::to_string(in.left()) + " stray bytes after its end marker";
        return false;
    }
    return true;
}

ApplyResult applyIps(const PatchInfo&, const std::uint8_t* patch, std::size_t patchSize, const std::uint8_t* source,
                     std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize)
{
    // The result starts as the source (cut or padded with zeros), then each
    // record writes over it; what lies past a truncation is dropped.
    const std::size_t kept = std::min(sourceSize, targetSize);
    // In place the source is there already; an empty result has no buffer.
    if (kept && target != source) std::memcpy(target, source, kept);
    if (targetSize > kept) std::memset(target + kept, 0, targetSize - kept);
    Cursor in(patch, patchSize);
    in.skip(5);
    IpsRecord record;
    std::string error;
    for (;;) {
        const Next next = nextRecord(in, record, error);
        if (next == Next::Damaged) return failed(ApplyStatus::Damaged, error);
        if (next == Next::End) break;
        if (record.offset >= targetSize) continue;
        const std::size_t n = std::min<std::size_t>(record.length, targetSize - record.offset);
        if (record.data)
            std::memcpy(target + record.offset, record.data, n);
        else
            std::memset(target + record.offset, record.fill, n);
    }
    return done();
}

} // namespace kestrin::patches::detail
