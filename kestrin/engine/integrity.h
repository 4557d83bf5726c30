#pragma once
// Is an image intact, and which image is it? The boot chip named by the boot
// code, the header checksums that chip checks at power-on, and the content
// hashes that ROM databases list (always of the big-endian image, so a file's
// byte order never changes them).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"

namespace kestrin {

enum class BootChip { Unknown, Cic6101, Cic6102, Cic6103, Cic6105, Cic6106 };

// The boot code lies at 0x40..0x1000; the checksummed area at 0x1000..0x101000.
inline constexpr std::size_t BootCodeStart = 0x40;
inline constexpr std::size_t BootCodeEnd = 0x1000;
inline constexpr std::size_t ChecksumEnd = 0x101000;
inline constexpr std::size_t Crc1Offset = 0x10;
inline constexpr std::size_t Crc2Offset = 0x14;

// The chip whose boot code has this CRC-32 (of 0x40..0x1000); Unknown otherwise.
BootChip bootChipForCrc(std::uint32_t bootCodeCrc);
// "CIC-NUS-6102", or "Unknown".
std::string bootChipName(BootChip chip);
// The CRC-32 of its boot code (0 for Unknown, which has none).
std::uint32_t bootCodeCrcOf(BootChip chip);

struct BootChecksum {
    std::uint32_t crc1 = 0;
    std::uint32_t crc2 = 0;
    bool operator==(const BootChecksum&) const = default;
};

// Both take the start of the image in big-endian order; bytes past `available`
// count as zero, so a short image is checked as if padded.
std::uint32_t bootCodeCrc(const std::uint8_t* bigEndian, std::size_t available);
// The words the chip expects at 0x10 and 0x14; none for an unknown chip.
std::optional<BootChecksum> bootChecksum(const std::uint8_t* bigEndian, std::size_t available, BootChip chip);

// The boot facts of one image: its chip, what its header holds and what it should.
struct BootCheck {
    BootChip chip = BootChip::Unknown;
    BootChecksum stored;
    std::optional<BootChecksum> expected; // none when the chip is unknown: no verdict
    bool crc1Right() const { return expected && expected->crc1 == stored.crc1; }
    bool crc2Right() const { return expected && expected->crc2 == stored.crc2; }
};
BootCheck checkBoot(const std::uint8_t* bigEndian, std::size_t available);

struct ContentHashes {
    std::uint32_t crc32 = 0;
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{};
    bool operator==(const ContentHashes&) const = default;
};
std::string hexDigits(const std::uint8_t* bytes, std::size_t length); // lower case

struct RomIntegrity {
    enum class Result { Done, Failed, Stopped };
    Result result = Result::Failed; // Failed: the loader has told context.notices why
    BootCheck boot;
    ContentHashes hashes;
};

// Reads the listed image once (a plain file chunk by chunk, an archived one
// through context.archives), normalising each chunk to big-endian. stop, when
// given, is read between chunks; 1 ends the work with Result::Stopped.
RomIntegrity checkRomIntegrity(const RomEntry& entry, EngineContext& context,
                               const std::atomic<int>* stop = nullptr);
// checkRomIntegrity over many rows: the images of one archive in a single
// pass over it (in the archive's order), the others one by one. begin(row)
// comes before a row's work (its messages follow it), done(row, integrity)
// after; rows not reached before a stop get neither.
void checkRomsIntegrity(const std::vector<RomEntry>& rows, EngineContext& context, const std::atomic<int>* stop,
                        const std::function<void(std::size_t row)>& begin,
                        const std::function<void(std::size_t row, const RomIntegrity& integrity)>& done);

// The integrity of an image a pass hands over (the stream from its first
// byte): what checkRomsIntegrity does with each image of an archive.
RomIntegrity checkImageStream(const RomEntry& entry, ImageStream& stream, EngineContext& context,
                              const std::atomic<int>* stop);

// The content hashes of a whole image in memory, held in `order` (the hashes
// are of its big-endian form); none when memory for the pass is short.
std::optional<ContentHashes> hashImage(const std::uint8_t* image, std::size_t size, std::uint32_t order);

// Fix Checksums: writes the expected CRC1 and CRC2 into the listed image, in its
// own byte order, with the reorder's backup and write-back (the name is kept).
enum class FixResult { Fixed, AlreadyRight, UnknownChip, Failed };
FixResult fixRomChecksums(const RomEntry& entry, EngineContext& context);
// The same on an image in memory, held in `order` (never Failed): what a
// patched result gets before it is written.
FixResult fixImageChecksums(std::uint8_t* image, std::size_t size, std::uint32_t order);

} // namespace kestrin
