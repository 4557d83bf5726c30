#pragma once
// Generated N64 test images: any whole-MiB size, any byte order (or a wrong first
// word), chosen header fields, and a deterministic body that compresses like a
// real image. Used by tests, benchmarks and the sample data; never game data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace romgen {

enum class Order { BigEndian, Byteswapped, LittleEndian, Wordswapped, Bad };

struct RomSpec {
    std::uint64_t size = 8u << 20;      // bytes; a multiple of 1 MiB for a valid image
    Order order = Order::BigEndian;
    std::string name = "SAMPLE IMAGE";  // header 0x20, padded with blanks to 20 bytes
    std::string cartridgeId = "SI";     // header 0x3C, two characters
    std::uint8_t countryCode = 'E';     // header 0x3E
    std::uint32_t manufacturer = 'N';   // header 0x38..0x3B, big-endian
    std::uint32_t crc1 = 0x12345678;
    std::uint32_t crc2 = 0x9ABCDEF0;
    std::uint32_t clockRate = 0x0000000F;
    std::uint32_t programCounter = 0x80000400;
    std::uint32_t release = 0x00001444;
    std::uint32_t seed = 1;             // varies the body
    // Forces the CRC-32 of the boot code (0x40..0x1000, big-endian) to this value
    // by setting its last four bytes, so a chip is named without real boot code.
    std::optional<std::uint32_t> bootCodeCrc{};
    // Writes the CRC1/CRC2 the boot chip expects instead of crc1/crc2 (an
    // unknown chip keeps them).
    bool rightChecksums = false;
};

// An image that names the chip (6101, 6102, 6103, 6105 or 6106) and carries
// its right checksums.
RomSpec specForChip(int chip, RomSpec base = {});

// The whole image in memory, in the chosen order.
std::vector<std::uint8_t> makeRom(const RomSpec& romSpec);
// The 64 header bytes in the chosen order (cheap, for fixtures that need no body).
std::vector<std::uint8_t> makeHeader(const RomSpec& romSpec);
// Writes the image to path; large images are written sparse where the file system
// allows. Returns false on any write failure.
bool writeRom(const std::string& path, const RomSpec& romSpec);

} // namespace romgen
