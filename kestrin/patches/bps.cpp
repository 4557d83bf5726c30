// BPS: "BPS1", the source, target and metadata sizes as variable-length
// numbers, the metadata, actions up to the last 12 bytes, then the CRC-32 of
// the source, of the target and of the patch before that last field.
#include <algorithm>
#include <cstring>

#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches::detail {
namespace {

constexpr std::size_t FooterSize = 12;

// The format's number: seven bits a byte, least significant first, the high
// bit ending it, and each continuation adding one (so every number has a single
// encoding). Anything past 2^56 is no size of ours and stops the read.
bool number(Cursor& in, std::uint64_t& out)
{
    std::uint64_t data = 0, shift = 1;
    for (int i = 0; i < 8; ++i) {
        std::uint8_t x = 0;
        if (!in.byte(x)) return false;
        data += std::uint64_t(x & 0x7F) * shift;
        if (x & 0x80) {
            out = data;
            return true;
        }
        shift <<= 7;
        data += shift;
    }
    return false;
}

enum Action { SourceRead = 0, TargetRead = 1, SourceCopy = 2, TargetCopy = 3 };

// A relative offset: the low bit is the sign.
bool moveOffset(Cursor& in, std::uint64_t& offset)
{
    std::uint64_t data = 0;
    if (!number(in, data)) return false;
    const std::uint64_t delta = data >> 1;
    if (data & 1) {
        if (delta > offset) return false;
        offset -= delta;
    } else {
        offset += delta;
    }
    return true;
}

// Walks every action. With a target, writes them; without, only checks that
// each stays inside the sizes the patch states.
bool walk(const std::uint8_t* patch, std::size_t size, const PatchInfo& info, const std::uint8_t* source,
          std::uint64_t sourceBytes, std::uint8_t* target, std::string& error)
{
    Cursor in(patch, size - FooterSize);
    std::uint64_t skipHeader = 0;
    in.skip(4);
    for (int i = 0; i < 3; ++i) number(in, skipHeader);
    in.skip(skipHeader); // the metadata
    // A forced apply may give a source of another size than the patch states: never read past it.
    const std::uint64_t sourceSize = std::min(*info.sourceSize, sourceBytes), targetSize = *info.targetSize;
    std::uint64_t output = 0, sourceOffset = 0, targetOffset = 0;
    while (!in.atEnd()) {
        std::uint64_t data = 0;
        if (!number(in, data)) {
            error = "the BPS patch is damaged: an action runs past its end";
            return false;
        }
        const std::uint64_t length = (data >> 2) + 1;
        if (length > targetSize - output) {
            error = "the BPS patch writes past the end of its result";
            return false;
        }
        switch (data & 3) {
        case SourceRead:
            if (output + length > sourceSize) {
                error = "the BPS patch reads past the end of its source";
                return false;
            }
            // In place the bytes are there already.
            if (target && target != source) std::memcpy(target + output, source + output, std::size_t(length));
            break;
        case TargetRead: {
            const std::uint8_t* bytes = nullptr;
            if (!in.take(length, bytes)) {
                error = "the BPS patch is truncated inside an action";
                return false;
            }
            if (target) std::memcpy(target + output, bytes, std::size_t(length));
            break;
        }
        case SourceCopy:
            if (!moveOffset(in, sourceOffset) || sourceOffset > sourceSize || length > sourceSize - sourceOffset) {
                error = "the BPS patch copies from outside its source";
                return false;
            }
            if (target) std::memcpy(target + output, source + sourceOffset, std::size_t(length));
            sourceOffset += length;
            break;
        case TargetCopy:
            if (!moveOffset(in, targetOffset) || targetOffset >= output) {
                error = "the BPS patch copies from a part of its result not yet written";
                return false;
            }
            if (target) {
                // The copy may overlap what it writes (a repeating pattern): in
                // steps no longer than the distance, each step reads only bytes
                // already written.
                const std::uint64_t distance = output - targetOffset;
                for (std::uint64_t done = 0; done < length;) {
                    const std::uint64_t n = std::min(distance, length - done);
                    std::memcpy(target + output + done, target + targetOffset + done, std::size_t(n));
                    done += n;
                }
            }
            targetOffset += length;
            break;
        }
        output += length;
    }
    if (output != targetSize) {
        error = "the BPS patch ends before its result is complete";
        return false;
    }
    return true;
}

// The actions of a sequential patch that readBps accepted, in order: where
// each writes, how much, and the patch's bytes (null for a SourceRead).
template <typename Step>
void eachSequential(const std::uint8_t* patch, std::size_t size, Step step)
{
    Cursor in(patch, size - FooterSize);
    std::uint64_t skipHeader = 0;
    in.skip(4);
    for (int i = 0; i < 3; ++i) number(in, skipHeader);
    in.skip(skipHeader);
    std::uint64_t output = 0;
    while (!in.atEnd()) {
        std::uint64_t data = 0;
        if (!number(in, data)) return;
        const std::uint64_t length = (data >> 2) + 1;
        const std::uint8_t* bytes = nullptr;
        if ((data & 3) == TargetRead && !in.take(length, bytes)) return;
        step(output, length, bytes);
        output += length;
    }
}

} // namespace

bool readBps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits)
{
    if (size < 4 + 3 + FooterSize) {
        error = "the BPS patch is truncated";
        return false;
    }
    Cursor footer(patch + size - FooterSize, FooterSize);
    std::uint32_t sourceCrc = 0, targetCrc = 0, patchCrc = 0;
    footer.littleEndian32(sourceCrc);
    footer.littleEndian32(targetCrc);
    footer.littleEndian32(patchCrc);
    if (crc32Of(patch, size - 4) != patchCrc) {
        error = "the BPS patch is damaged: its own CRC-32 does not match";
        return false;
    }
    Cursor in(patch, size - FooterSize);
    in.skip(4);
    std::uint64_t sourceSize = 0, targetSize = 0, metadataSize = 0;
    const std::uint8_t* metadata = nullptr;
    if (!number(in, sourceSize) || !number(in, targetSize) || !number(in, metadataSize) ||
        !in.take(metadataSize, metadata)) {
        error = "the BPS patch is damaged: its header runs past its end";
        return false;
    }
    if (sourceSize > limits.maxTarget || targetSize > limits.maxTarget) {
        error = "the BPS patch states a size larger than any N64 image";
        return false;
    }
    info.sourceSize = sourceSize;
    info.targetSize = targetSize;
    info.sourceCrc32 = sourceCrc;
    info.targetCrc32 = targetCrc;
    info.patchCrc32 = patchCrc;
    info.metadata.assign(reinterpret_cast<const char*>(metadata), std::size_t(metadataSize));
    // Count the actions and check their bounds now, so that info tells the
    // truth and a damaged patch is refused before any image is loaded.
    if (!walk(patch, size, info, nullptr, sourceSize, nullptr, error)) return false;
    Cursor count(patch, size - FooterSize);
    count.skip(in.position());
    info.sequential = true;
    while (!count.atEnd()) {
        std::uint64_t data = 0, ignored = 0;
        number(count, data);
        if ((data & 3) == TargetRead) count.skip((data >> 2) + 1), info.targetReadBytes += (data >> 2) + 1;
        else if ((data & 3) != SourceRead) number(count, ignored), info.sequential = false;
        ++info.records;
    }
    return true;
}

ApplyResult applyBps(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                     const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize)
{
    std::string error;
    (void)targetSize; // the walk writes exactly the size the patch states, which the caller checked
    if (!walk(patch, patchSize, info, source, sourceSize, target, error)) return failed(ApplyStatus::Damaged, error);
    return done(); // the result's CRC-32: checkResult
}

} // namespace kestrin::patches::detail

namespace kestrin::patches {

using namespace detail;

ApplyResult applyInPlaceUndoable(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                                 std::uint8_t* image, std::size_t imageSize, std::vector<std::uint8_t>& undo)
{
    if (info.format != Format::Bps || patchSize != info.patchSize || !canApplyInPlace(info, imageSize) ||
        info.sourceSize != imageSize || info.targetReadBytes > patchSize)
        return failed(ApplyStatus::Damaged, "the patch cannot be applied in place");
    undo.resize(std::size_t(info.targetReadBytes));
    std::size_t kept = 0;
    bool inside = true;
    eachSequential(patch, patchSize, [&](std::uint64_t at, std::uint64_t length, const std::uint8_t* bytes) {
        if (!bytes) return;
        // readBps checked every bound; this only guards against a changed patch.
        if (at + length > imageSize || kept + length > undo.size()) {
            inside = false;
            return;
        }
        std::memcpy(undo.data() + kept, image + at, std::size_t(length));
        std::memcpy(image + at, bytes, std::size_t(length));
        kept += std::size_t(length);
    });
    if (!inside) return failed(ApplyStatus::Damaged, "the patch changed since it was read");
    return done();
}

std::uint32_t sourceCrcAfter(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                             const std::uint8_t* image, std::size_t imageSize, const std::vector<std::uint8_t>& undo)
{
    // The source is the result where the patch read it, the kept bytes where
    // it wrote, and whatever lies past the result.
    std::uint32_t crc = 0;
    std::size_t kept = 0;
    eachSequential(patch, patchSize, [&](std::uint64_t at, std::uint64_t length, const std::uint8_t* bytes) {
        if (bytes) {
            crc = crc32Of(undo.data() + kept, std::size_t(length), crc);
            kept += std::size_t(length);
        } else {
            crc = crc32Of(image + at, std::size_t(length), crc);
        }
    });
    const std::size_t end = std::size_t(info.targetSize.value_or(0));
    if (end < imageSize) crc = crc32Of(image + end, imageSize - end, crc);
    return crc;
}

void undoInPlace(const PatchInfo&, const std::uint8_t* patch, std::size_t patchSize, std::uint8_t* image,
                 const std::vector<std::uint8_t>& undo)
{
    std::size_t kept = 0;
    eachSequential(patch, patchSize, [&](std::uint64_t at, std::uint64_t length, const std::uint8_t* bytes) {
        if (!bytes) return;
        std::memcpy(image + at, undo.data() + kept, std::size_t(length));
        kept += std::size_t(length);
    });
}

} // namespace kestrin::patches
