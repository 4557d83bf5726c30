// Command-line front of the sample-image generator.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/romgen/romgen.h"

namespace {

// Printed whole for --help, and appended to the messages for a missing value, an unknown option
// and a missing --out.
const char* const Usage =
    "usage: romgen --out FILE [options]\n"
    "Writes a generated N64 image (never game data).\n"
    "  --out FILE          file to write (required)\n"
    "  --size-mib N        size in MiB (default 8)\n"
    "  --size-bytes N      exact size in bytes (for broken fixtures)\n"
    "  --order ORDER       be | bs | le | ws | bad (wrong first word); default be\n"
    "  --name TEXT         header name, padded with blanks to 20 bytes (max 24)\n"
    "  --id XY             two-character cartridge id\n"
    "  --country C         country code: one character, or a number such as 0x45\n"
    "  --manufacturer N    32-bit manufacturer field\n"
    "  --crc1 N --crc2 N   header checksums\n"
    "  --clock N --pc N --release N   other header words\n"
    "  --seed N            varies the body (default 1)\n"
    "  --boot-crc N        force the CRC-32 of the boot code (0x40..0x1000)\n"
    "  --right-checksums   write the CRC1/CRC2 the boot chip expects\n"
    "  --chip N            6101, 6102, 6103, 6105 or 6106: its boot-code CRC and\n"
    "                      the right checksums\n"
    "  --help              this text\n";

// Base 0 lets strtoull take decimal, 0x hex or leading-0 octal, so "0x45" gives 69; an empty
// string, trailing characters such as "12k", or overflow give false and leave out unchanged.
bool parseNumber(const char* text, std::uint64_t& out)
{
    char* end = nullptr;
    // Cleared first because strtoull only sets errno when it fails, so a stale value would reject
    // a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return false;
    out = v;
    return true;
}

} // namespace

// Exits 0 after --help or a written image, 2 on any usage error and 1 when writing fails.
int main(int argc, char** argv)
{
    romgen::RomSpec shape;
    std::string out;
    // Options apply left to right, so a later one overrides an earlier one; --chip keeps the
    // fields set before it but sets the boot-code CRC and right checksums, which a later
    // --boot-crc can change again.
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (opt == "--right-checksums") {
            shape.rightChecksums = true;
            continue;
        }
        // Every option except the two flags consumes the next argument as its value, so a trailing
        // option without one is a usage error.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "romgen: %s needs a value\n%s", opt.c_str(), Usage);
            return 2;
        }
        const char* value = argv[++i];
        std::uint64_t n = 0;
        // Parses value against max and ends the whole program with status 2 on failure, so the
        // chain below never sees a bad number.
        auto number = [&](std::uint64_t max) {
            if (!parseNumber(value, n) || n > max) {
                std::fprintf(stderr, "romgen: bad value for %s: %s\n", opt.c_str(), value);
                std::exit(2);
            }
            return n;
        };
        // --size-mib caps at 4096, so the largest image is 4096 << 20 bytes, the same 2^32 limit
        // --size-bytes allows.
        if (opt == "--out") out = value;
        else if (opt == "--size-mib") shape.size = number(1u << 12) << 20;
        else if (opt == "--size-bytes") shape.size = number(std::uint64_t(1) << 32);
        else if (opt == "--order") {
            const std::string o = value;
            if (o == "be") shape.order = romgen::Order::BigEndian;
            else if (o == "bs") shape.order = romgen::Order::Byteswapped;
            else if (o == "le") shape.order = romgen::Order::LittleEndian;
            else if (o == "ws") shape.order = romgen::Order::Wordswapped;
            else if (o == "bad") shape.order = romgen::Order::Bad;
            else {
                std::fprintf(stderr, "romgen: unknown order %s\n", value);
                return 2;
            }
        } else if (opt == "--name") shape.name = value;
        else if (opt == "--id") shape.cartridgeId = value;
        else if (opt == "--country") {
            // A single character is the code itself, so "7" stores 0x37, not 7; longer text is
            // parsed as a number up to 0xFF.
            if (std::strlen(value) == 1) shape.countryCode = std::uint8_t(value[0]);
            else shape.countryCode = std::uint8_t(number(0xFF));
        } else if (opt == "--manufacturer") shape.manufacturer = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--crc1") shape.crc1 = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--crc2") shape.crc2 = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--clock") shape.clockRate = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--pc") shape.programCounter = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--release") shape.release = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--seed") shape.seed = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--boot-crc") shape.bootCodeCrc = std::uint32_t(number(0xFFFFFFFFu));
        else if (opt == "--chip") {
            // The 9999 cap only filters absurd input through number(); the exact list below
            // decides which chips are accepted.
            const auto chip = number(9999);
            if (chip != 6101 && chip != 6102 && chip != 6103 && chip != 6105 && chip != 6106) {
                std::fprintf(stderr, "romgen: unknown chip %s\n", value);
                return 2;
            }
            shape = romgen::specForChip(int(chip), shape);
        }
        else {
            std::fprintf(stderr, "romgen: unknown option %s\n%s", opt.c_str(), Usage);
            return 2;
        }
    }
    // Checked only after every option is read, so --out may appear anywhere on the line.
    if (out.empty()) {
        std::fprintf(stderr, "romgen: --out is required\n%s", Usage);
        return 2;
    }
    // Reports strerror of whatever errno writeRom leaves behind, then exits 1.
    if (!romgen::writeRom(out, shape)) {
        std::fprintf(stderr, "romgen: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
