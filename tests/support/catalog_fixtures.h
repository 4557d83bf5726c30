#pragma once
// Generated catalogs for generated images: the hashes of each image's
// big-endian form are worked out here with the libraries themselves (zlib,
// OpenSSL), so a match in the program is checked against an independent sum.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "tools/romgen/romgen.h"

namespace catalogtest {

struct Sums {
    std::uint64_t size = 0;
    std::string crc32, md5, sha1; // lower-case hex
};

inline std::string hex(const unsigned char* bytes, std::size_t length)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

inline std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Sums of the image as it would be in big-endian order, whatever `romSpec` says.
inline Sums bigEndianSums(romgen::RomSpec romSpec)
{
    romSpec.order = romgen::Order::BigEndian;
    const std::vector<std::uint8_t> image = romgen::makeRom(romSpec);
    Sums sums;
    sums.size = image.size();
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx",
                  crc32(0L, image.data(), static_cast<uInt>(image.size())));
    sums.crc32 = crc;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(image.data(), image.size(), digest, &length, EVP_md5(), nullptr);
    sums.md5 = hex(digest, length);
    EVP_Digest(image.data(), image.size(), digest, &length, EVP_sha1(), nullptr);
    sums.sha1 = hex(digest, length);
    return sums;
}

// One section of the emulator catalog's INI form.
inline std::string emulatorEntry(const Sums& sums, const std::string& goodName, const romgen::RomSpec& romSpec,
                                 const std::string& extra)
{
    char crcs[18];
    std::snprintf(crcs, sizeof crcs, "%08X %08X", romSpec.crc1, romSpec.crc2);
    return "[" + upper(sums.md5) + "]\nGoodName=" + goodName + "\nCRC=" + crcs + "\n" + extra + "\n";
}

// One game of a Logiqx XML DAT.
inline std::string logiqxGame(const Sums& sums, const std::string& game)
{
    return "  <game name=\"" + game + "\">\n    <description>" + game + "</description>\n    <rom name=\"" + game +
           ".z64\" size=\"" + std::to_string(sums.size) + "\" crc=\"" + sums.crc32 + "\" md5=\"" + sums.md5 +
           "\" sha1=\"" + sums.sha1 + "\"/>\n  </game>\n";
}

inline std::string logiqxDat(const std::string& name, const std::string& games)
{
    return "<?xml version=\"1.0\"?>\n<datafile>\n  <header>\n    <name>" + name +
           "</name>\n  </header>\n" + games + "</datafile>\n";
}

} // namespace catalogtest
