/*
 * Builds the Properties fields of one image, and of its integrity check, as label and text pairs.
 * romProperties reads the parsed header of a RomEntry and formats each field. Byte arrays are
 * printed first byte leftmost, zero bytes show as blanks in character views, and names are cut to
 * 260 bytes. integrityFields turns a finished RomIntegrity into boot-chip verdicts and hash
 * digests, and gives nothing unless the result is Done. All the formatting goes through the small
 * local helpers and fixed char buffers.
 */
#include "kestrin/engine/rom_properties.h"

#include <cstdio>

#include "kestrin/engine/byte_size.h"

namespace kestrin {
namespace {

// A zero byte is shown as a blank.
char shown(std::uint8_t byte) { return byte == 0 ? ' ' : static_cast<char>(byte); }

// The four bytes in array order, first byte most significant: {0x12, 0x34, 0x56, 0x78} gives
// "0x12345678".
std::string hex4(const std::array<std::uint8_t, 4>& b)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return text;
}

// Eight uppercase digits with leading zeros: 0x1A gives "0x0000001A". The CRC-32 field drops the
// "0x".
std::string hex8(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Only the letters a to f are raised; digits pass unchanged.
std::string upperHex(const std::uint8_t* bytes, std::size_t length)
{
    std::string text = hexDigits(bytes, length);
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The limit counts bytes, not characters, and a shorter text is returned whole.
std::string cut260(const std::string& text) { return text.size() > 260 ? text.substr(0, 260) : text; }

} // namespace

std::vector<RomField> romProperties(const RomEntry& entry)
{
    const RomHeader& h = entry.header;
    char text[64];
    std::vector<RomField> fields;
    // Eleven fields follow, in the order the dialog lists them.
    fields.reserve(11);
    fields.push_back({"File Name", cut260(std::string(romFileName(entry)))});
    fields.push_back({"File Size", formatByteSize(entry.fileSize)});
    fields.push_back({"Rom Name", cut260(h.name)});
    // The two cartridge ID bytes as characters, so {'N', 0} shows "N ".
    fields.push_back({"Rom ID", {shown(h.cartridgeId[0]), shown(h.cartridgeId[1])}});
    // The raw code in hex, then the name regionName gives it, in parentheses.
    std::snprintf(text, sizeof text, "0x%02X   (%s)", h.countryCode, regionName(h.countryCode).c_str());
    fields.push_back({"Region", text});
    fields.push_back({"CRC1", hex4(h.crc1)});
    fields.push_back({"CRC2", hex4(h.crc2)});
    // Only bytes 2 and 3 of the manufacturer ID are used, shown both as hex and as characters.
    std::snprintf(text, sizeof text, "0x%02X%02X   (%c%c)", h.manufacturerId[2], h.manufacturerId[3],
                  shown(h.manufacturerId[2]), shown(h.manufacturerId[3]));
    fields.push_back({"Manufacturer ID", text});
    fields.push_back({"Release", hex4(h.release)});
    // The bytes are taken least significant first, so 00 00 00 0F reads 251658240.
    const auto& c = h.clockRate;
    const std::uint32_t raw = std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 |
                              std::uint32_t{c[3]} << 24;
    // Printed through a signed cast, so a raw value above 0x7FFFFFFF shows as negative.
    std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(raw));
    fields.push_back({"Clock Rate", text});
    fields.push_back({"Program Counter", hex4(h.programCounter)});
    return fields;
}

std::vector<RomField> integrityFields(const RomIntegrity& integrity)
{
    // An unfinished or failed check yields an empty list, so no Integrity group is printed.
    if (integrity.result != RomIntegrity::Result::Done) return {};
    const BootCheck& boot = integrity.boot;
    // With no expected boot value for the chip the verdict is "Not Checked"; otherwise it is "OK"
    // or names the expected value in hex8 form.
    auto verdict = [&boot](bool right, std::uint32_t expected) {
        if (!boot.expected) return std::string("Not Checked");
        return right ? std::string("OK") : "Wrong (should be " + hex8(expected) + ")";
    };
    const ContentHashes& h = integrity.hashes;
    return {
        {"Boot Chip", bootChipName(boot.chip)},
        {"CRC1", verdict(boot.crc1Right(), boot.expected ? boot.expected->crc1 : 0)},
        {"CRC2", verdict(boot.crc2Right(), boot.expected ? boot.expected->crc2 : 0)},
        {"CRC-32", hex8(h.crc32).substr(2)},
        {"MD5", upperHex(h.md5.data(), h.md5.size())},
        {"SHA-1", upperHex(h.sha1.data(), h.sha1.size())},
    };
}

} // namespace kestrin
