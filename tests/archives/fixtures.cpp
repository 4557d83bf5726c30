/*
 * Test fixtures for the archive tests: a self-deleting scratch folder, UTF-8 path helpers,
 * whole-file byte reads and writes, generated ROM images, and a byte-by-byte ZIP writer that
 * matches python's zipfile output. The ZIP writer emits each local header and its data, buffers
 * the matching central header, then appends the central directory and end record. The header
 * editors scan a finished archive for central headers by name, follow each one to its local
 * header, and read or overwrite fixed-offset fields there. listArchive asks the archive module for
 * entries one by one until it refuses.
 */
#include "tests/archives/fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <zlib.h>

#include "common/platform/files.h"
#include "kestrin/archives/archives.h"

namespace archtest {

Scratch::Scratch()
{
    // A fresh folder of our own (as mkdtemp makes one, on both systems).
    std::mt19937_64 random(std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
                           ^ std::uint64_t(reinterpret_cast<std::uintptr_t>(this)));
    // create_directory returns false when the name already exists, so a clash just moves on to
    // another random name; after 100 clashes the constructor throws rather than share a folder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("kestrin-archives-" + std::to_string(random() % 1000000000));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no scratch folder");
}

std::string Scratch::file(const std::string& name) const
{
    return platform::files::pathText(path_ / pathOf(name));
}

fs::path pathOf(const std::string& utf8)
{
    // Building from a u8string makes the bytes be read as UTF-8 on every platform, so non-ASCII
    // test names keep their characters.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

Scratch::~Scratch()
{
    std::error_code ec;
    // A test may have left the folder without write permission; adding owner rights first lets
    // remove_all delete its contents. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> Scratch::names() const
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(platform::files::pathText(e.path().filename()));
    // Sorted so tests can compare against a fixed list regardless of directory order.
    std::sort(out.begin(), out.end());
    return out;
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(pathOf(path), std::ios::binary);
    // If the file cannot be opened, the iterators are equal at once and the result is empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes makeImage(std::uint32_t size, romgen::Order order, std::uint32_t seed)
{
    romgen::RomSpec shape;
    shape.size = size;
    shape.order = order;
    shape.seed = seed;
    return romgen::makeRom(shape);
}

namespace {

void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, std::uint16_t(v));
    put16(b, std::uint16_t(v >> 16));
}
void put64(Bytes& b, std::uint64_t v)
{
    put32(b, std::uint32_t(v));
    put32(b, std::uint32_t(v >> 32));
}

// Produces raw deflate data with no zlib header or trailer, because the window bits are negative
// (-15), as the ZIP deflate method stores it.
Bytes rawDeflate(const Bytes& data)
{
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst case for one Z_FINISH call, so the whole input compresses in a
    // single pass; total_out then trims the buffer to what was written.
    Bytes out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

bool layOutZip(const std::string& archive, const std::vector<PyEntry>& entries, bool zip64)
{
    // The time python's zipfile is given in pythonZip: 2020-01-02 03:04:06.
    constexpr std::uint16_t Time = (3 << 11) | (4 << 5) | (6 / 2);
    // DOS date and time fields: hours<<11 | minutes<<5 | seconds/2 gives 6275, and (year-1980)<<9
    // | month<<5 | day gives 20514.
    constexpr std::uint16_t Date = ((2020 - 1980) << 9) | (1 << 5) | 2;
    Bytes zip, central;
    for (const PyEntry& e : entries) {
        const bool folder = !e.name.empty() && e.name.back() == '/';
        // Folder entries carry no data; otherwise data comes from the source file when one is
        // named, or else from the inline bytes.
        const Bytes data = folder ? Bytes() : e.source.empty() ? e.data : readFile(e.source);
        const bool stored = e.stored || folder;
        const Bytes packed = stored ? data : rawDeflate(data);
        const auto crc = std::uint32_t(crc32(0, data.data(), uInt(data.size())));
        const bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return (unsigned char)c < 0x80; });
        const std::uint16_t flags = ascii ? 0 : 0x0800; // UTF-8 names are marked so
        // ZIP64 entries need version 4.5 to extract; folders never get ZIP64 records, so they stay
        // at 2.0.
        const std::uint16_t version = zip64 && !folder ? 45 : 20;
        // The offset is taken before this entry's local header is appended, so the central header
        // points at its start.
        const auto offset = std::uint32_t(zip.size());
        // The high 16 bits hold the Unix mode with its file type: 0644 gives 0100644<<16 for a
        // file. A folder gets the directory type and the MS-DOS directory bit 0x10.
        const std::uint32_t external = folder ? ((040000u | e.mode) << 16) | 0x10 : (0100000u | e.mode) << 16;
        put32(zip, 0x04034b50);
        put16(zip, version);
        put16(zip, flags);
        put16(zip, stored ? 0 : 8);
        put16(zip, Time);
        put16(zip, Date);
        put32(zip, crc);
        const bool wide = zip64 && !folder; // the sizes in a ZIP64 extra field of the local header
        // With ZIP64 the 32-bit sizes are set to 0xFFFFFFFF, which tells readers to use the
        // 20-byte extra field written below: an 0x0001 tag, a length of 16, then the uncompressed
        // and compressed sizes.
        put32(zip, wide ? 0xFFFFFFFFu : std::uint32_t(packed.size()));
        put32(zip, wide ? 0xFFFFFFFFu : std::uint32_t(data.size()));
        put16(zip, std::uint16_t(e.name.size()));
        put16(zip, wide ? 20 : 0);
        zip.insert(zip.end(), e.name.begin(), e.name.end());
        if (wide) {
            put16(zip, 0x0001);
            put16(zip, 16);
            put64(zip, data.size());
            put64(zip, packed.size());
        }
        zip.insert(zip.end(), packed.begin(), packed.end());
        put32(central, 0x02014b50);
        put16(central, std::uint16_t(3 << 8 | version)); // made on Unix
        put16(central, version);
        put16(central, flags);
        put16(central, stored ? 0 : 8);
        put16(central, Time);
        put16(central, Date);
        put32(central, crc);
        // Central headers always carry the real 32-bit sizes and no extra field, even when zip64
        // is set.
        put32(central, std::uint32_t(packed.size()));
        put32(central, std::uint32_t(data.size()));
        put16(central, std::uint16_t(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, external);
        put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    // The end record holds the central directory's offset and size, so that offset is taken before
    // the directory is appended.
    const auto directoryAt = std::uint32_t(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, std::uint16_t(entries.size()));
    put16(zip, std::uint16_t(entries.size()));
    put32(zip, std::uint32_t(central.size()));
    put32(zip, directoryAt);
    put16(zip, 0);
    writeFile(archive, zip);
    // Success means the file on disk is exactly the size of the bytes built in memory.
    return fs::file_size(pathOf(archive)) == zip.size();
}

namespace {

std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16
        | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

} // namespace

namespace {

// Offsets of every central header named `entryName` and of its local header.
std::vector<std::pair<std::size_t, std::size_t>> headersOf(const Bytes& zip, const std::string& entryName)
{
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // Scans every byte offset for the central header signature, reading the name length at +28,
    // the local offset at +42 and the name at +46.
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (get32(zip, at) != 0x02014b50) continue;
        std::size_t nameLength = get16(zip, at + 28);
        if (at + 46 + nameLength > zip.size()) break;
        std::string name(zip.begin() + long(at + 46), zip.begin() + long(at + 46 + nameLength));
        if (name != entryName) continue;
        std::size_t local = get32(zip, at + 42);
        // If any matching central header points outside the archive or at something other than a
        // local header, the result is empty, so callers see "not found".
        if (local + 30 > zip.size() || get32(zip, local) != 0x04034b50) return {};
        found.emplace_back(at, local);
    }
    return found;
}

} // namespace

// Local offsets are 14 (CRC), 18 (compressed size) and 22 (uncompressed size); central offsets are
// each two bytes later, at 16, 20 and 24. Every header pair with the name is edited, and the file
// is rewritten only when at least one was found.
bool patchEntry(const std::string& archive, const std::string& entryName, const ZipFields& fields, bool localOnly)
{
    Bytes zip = readFile(archive);
    const auto headers = headersOf(zip, entryName);
    for (const auto& [central, local] : headers) {
        if (fields.crc) {
            if (!localOnly) put32(zip, central + 16, *fields.crc);
            put32(zip, local + 14, *fields.crc);
        }
        if (fields.size) {
            if (!localOnly) put32(zip, central + 24, *fields.size);
            put32(zip, local + 22, *fields.size);
        }
        if (fields.compressedSize) {
            if (!localOnly) put32(zip, central + 20, *fields.compressedSize);
            put32(zip, local + 18, *fields.compressedSize);
        }
    }
    if (!headers.empty()) writeFile(archive, zip);
    return !headers.empty();
}

std::optional<EntryFlags> entryFlags(const std::string& archive, const std::string& entryName)
{
    const Bytes zip = readFile(archive);
    const auto headers = headersOf(zip, entryName);
    // The result is empty when the name is missing, appears more than once, or has a broken local
    // offset.
    if (headers.size() != 1) return std::nullopt;
    // General-purpose flags sit at +6 in a local header and at +8 in a central header.
    return EntryFlags{std::uint16_t(get16(zip, headers[0].second + 6)), std::uint16_t(get16(zip, headers[0].first + 8))};
}

std::int64_t mtimeOf(const std::string& path)
{
    const auto st = platform::files::statusOfPath(path);
    // Nanoseconds are truncated to whole seconds; -1 means the path could not be examined.
    return st ? st->modifiedNs / 1000000000 : -1;
}

unsigned modeOf(const std::string& path)
{
    const platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Reading);
    // 0 when the file cannot be opened, which no real file in these tests has.
    return fd ? unsigned(platform::files::permissionsOf(fd.get())) : 0u;
}

std::vector<kestrin::RomEntry> listArchive(const std::string& archive)
{
    std::vector<kestrin::RomEntry> rows;
    std::size_t cursor = 0;
    // Each call gets the same cursor variable; rows stop at the first refusal, with 10000 as a
    // guard against an endless listing.
    for (int guard = 0; guard < 10000; ++guard) {
        kestrin::RomEntry entry;
        entry.path = archive;
        if (!kestrin::probeArchivedRom(entry, cursor)) break;
        rows.push_back(entry);
    }
    return rows;
}

} // namespace archtest
