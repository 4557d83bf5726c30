#pragma once
// Inflate of one raw deflate stream read from a source in pieces, with its
// CRC-32 and length checked against what the archive recorded. ISA-L's
// inflate: over twice zlib's speed on whole images.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrin {

class RawInflater {
public:
    // Reads up to `length` compressed bytes into `into`: the count, 0 at the
    // end of the data, or -1 on a read error.
    using Source = std::function<std::int64_t(std::uint8_t* into, std::size_t length)>;

    RawInflater(Source source, std::uint64_t size, std::uint32_t crc);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    bool ok() const { return state_ != nullptr; }
    // Bytes delivered, fewer only where the data ends; -1 on damaged or cut
    // data or a read error. The verdict of the end (CRC-32 and length) comes
    // with the read after the last byte: 0 when it verifies, else -1.
    std::int64_t read(std::uint8_t* out, std::size_t count);

private:
    struct State;
    Source source_;
    std::uint64_t size_, done_ = 0;
    std::uint32_t crc_;
    std::unique_ptr<State> state_;
};

} // namespace kestrin
