#pragma once
// Inside the patch module: one reader per format and the bounded cursor they
// all read through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrin/patches/patch.h"

namespace kestrin::patches::detail {

// A read position that never passes its end: every read says whether the
// bytes were there, and a failed read leaves the cursor at the end.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t position() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }
    bool atEnd() const { return pos_ == size_; }
    const std::uint8_t* here() const { return data_ + pos_; }
    bool skip(std::uint64_t n)
    {
        if (n > left()) return fail();
        pos_ += std::size_t(n);
        return true;
    }
    bool byte(std::uint8_t& out)
    {
        if (left() < 1) return fail();
        out = data_[pos_++];
        return true;
    }
    // A view of the next n bytes, moving past them.
    bool take(std::uint64_t n, const std::uint8_t*& out)
    {
        if (n > left()) return fail();
        out = data_ + pos_;
        pos_ += std::size_t(n);
        return true;
    }
    bool bigEndian(unsigned bytes, std::uint32_t& out)
    {
        if (left() < bytes) return fail();
        out = 0;
        for (unsigned i = 0; i < bytes; ++i) out = out << 8 | data_[pos_++];
        return true;
    }
    bool littleEndian32(std::uint32_t& out)
    {
        if (left() < 4) return fail();
        out = std::uint32_t(data_[pos_]) | std::uint32_t(data_[pos_ + 1]) << 8 |
              std::uint32_t(data_[pos_ + 2]) << 16 | std::uint32_t(data_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }

private:
    bool fail()
    {
        pos_ = size_;
        return false;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// zlib's CRC-32, continuing from `crc` (0 to start).
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

bool readIps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits);
bool readBps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits);
bool readVcdiff(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error,
                const Limits& limits);
bool readAps(const std::uint8_t* patch, std::size_t size, PatchInfo& info, std::string& error, const Limits& limits);

ApplyResult applyIps(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                     const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize);
ApplyResult applyBps(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                     const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize);
ApplyResult applyVcdiff(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                        const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
                        std::size_t targetSize);
ApplyResult applyAps(const PatchInfo& info, const std::uint8_t* patch, std::size_t patchSize,
                     const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target, std::size_t targetSize);
// APS's N64 identity against the source's header bytes as they lie.
bool apsIdentityMatches(const PatchInfo& info, const std::uint8_t* source, std::size_t sourceSize);

inline ApplyResult failed(ApplyStatus status, std::string message) { return {status, std::move(message)}; }
inline ApplyResult done() { return {ApplyStatus::Done, {}}; }

} // namespace kestrin::patches::detail
