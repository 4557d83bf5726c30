#pragma once
// N64 images: byte orders, the 64-byte header and the record of one listed image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::files {
struct FileHead;
struct FileStatus;
} // namespace platform::files

namespace kestrin {

class Notices;

// The first four bytes of an image read as a little-endian number.
enum RomByteOrder : std::uint32_t {
    BigEndian = 0x40123780,    // 80 37 12 40
    Byteswapped = 0x12408037,  // 37 80 40 12
    LittleEndian = 0x80371240, // 40 12 37 80
    Wordswapped = 0x37804012,  // 12 40 80 37
};

// Rearrangements of the bytes A B C D of one 32-bit word; each is its own inverse.
enum class WordPermutation {
    PairSwap, // B A D C
    HalfSwap, // C D A B
    Reverse,  // D C B A
};

struct RomHeader {
    std::array<std::uint8_t, 4> clockRate{};      // header order, most significant first
    std::array<std::uint8_t, 4> programCounter{};
    std::array<std::uint8_t, 4> release{};
    std::array<std::uint8_t, 4> crc1{};
    std::array<std::uint8_t, 4> crc2{};
    std::string name;                              // at most 23 characters, blanks kept
    std::array<std::uint8_t, 4> manufacturerId{};
    std::array<std::uint8_t, 2> cartridgeId{};
    std::uint8_t countryCode = 0;
    bool operator==(const RomHeader&) const = default;
};

struct RomEntry {
    std::string path;        // file path, or the entry name inside the archive
    bool inArchive = false;
    std::string archivePath; // empty for a plain file
    std::uint32_t fileSize = 0;
    std::uint32_t byteOrder = 0; // a RomByteOrder code, or anything else for unknown
    RomHeader header;
    bool operator==(const RomEntry&) const = default;
};

inline constexpr std::uint32_t RomSizeUnit = 0x100000; // images are whole MiB
// The largest image: the console's whole cartridge window (0x10000000 bytes
// from 0x1000'0000). Real cartridges stop at 64 MiB; homebrew for large
// flash carts stays inside the window. Anything larger is no image, and
// refusing it bounds what a load or a listing ever trusts.
inline constexpr std::uint32_t MaxRomSize = 256u << 20;
// A size an image can have: whole MiB, from 1 MiB to MaxRomSize.
constexpr bool isRomSize(std::uint64_t size)
{
    return size >= RomSizeUnit && size % RomSizeUnit == 0 && size <= MaxRomSize;
}
inline constexpr std::size_t RomHeaderSize = 64;

// Code of the first four bytes (least significant byte first).
std::uint32_t byteOrderCode(const std::uint8_t* first4);
bool isKnownByteOrder(std::uint32_t code);

void swapWords(std::uint8_t* buffer, std::size_t length, WordPermutation permutation);
std::optional<WordPermutation> conversionFor(std::uint32_t from, std::uint32_t to);

// File-name part of a record's path; entry names inside archives split at
// either separator, file paths at '/' only.
std::string_view romFileName(const RomEntry& entry);

// Rearranges the 64 bytes into Big Endian; leaves entry untouched when false.
bool decodeRomHeader(std::uint8_t* bytes64, RomEntry& entry);
// "Error Reading ROM" is the only message it may show.
bool probeRomFile(RomEntry& entry, Notices& notices);
// The same for a file of an open folder, by its name there: a scan saves the
// walk of the whole path for every file. entry.path is still the full path.
bool probeRomFileAt(int folderFd, const char* name, RomEntry& entry, Notices& notices);
// The same in two halves, for many files read at once (platform::files::HeadReader):
// which files are read (a regular file of an image's size), and the record
// from what the read of RomHeaderSize bytes found.
bool mayBeRomFile(const platform::files::FileStatus& status);
bool romFromHead(const platform::files::FileHead& head, RomEntry& entry, Notices& notices);

// The names whole, as the fixed text they are.
std::string_view byteOrderLabel(std::uint32_t order);
std::string_view regionLabel(std::uint8_t countryCode);
// Write the name cut to fit capacity (terminating zero included); return the text.
std::string byteOrderName(std::uint32_t order, std::size_t capacity = 64);
int byteOrderIcon(std::uint32_t order);
std::string regionName(std::uint8_t countryCode, std::size_t capacity = 64);
int regionIcon(std::uint8_t countryCode);

} // namespace kestrin
