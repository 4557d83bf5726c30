// One archive, taken by content: every listed image is loaded and unpacked.
// Properties: a listed row is a whole-MiB image of a known order, no larger
// than the archive's bytes could unpack to; a load gives
// the header the listing showed; an unpacked file holds exactly the loaded
// image; nothing but that file ever appears, inside the archive's folder only;
// the rows and their names are the same in the C locale and in a UTF-8 one;
// a CRC the archive lists for an entry is the CRC of the data that loads.
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string_view>
#include <unordered_map>

#include <zlib.h>

#include "fuzz/fuzz_support.h"
#include "kestrin/archives/archive_files.h"
#include "kestrin/archives/archives.h"

using namespace kestrin;

namespace {

// The archive's name follows its first bytes, as a user's file would; anything
// unknown goes in as the first kind so damaged magic is tried too.
// maxRatio: the most bytes one stored byte can stand for in that format; a row
// claiming more than the whole archive could hold came from a lying header.
struct ArchiveKind {
    std::string_view magic;
    const char* fileName;
    std::uint64_t maxRatio;
};
constexpr ArchiveKind Kinds[] = {
    {"PK", "a.zip", 1032},                     // deflate
    {"7z\xBC\xAF\x27\x1C", "a.7z", 1u << 24}, // LZMA packs long runs far tighter than deflate
};

const ArchiveKind& kindOf(const std::uint8_t* data, std::size_t size)
{
    for (const auto& k : Kinds)
        if (size >= k.magic.size() && std::memcmp(data, k.magic.data(), k.magic.size()) == 0) return k;
    return Kinds[0];
}

struct NullArchives : ArchivedRomIo {
    bool loadArchivedRom(const RomEntry&, RomImage&) override { return false; }
    bool saveArchivedRom(const std::uint8_t*, RomEntry&, int) override { return false; }
};

// Loads and unpacks one listed row, checking what each gives.
void tryRow(const RomEntry& row, const std::string& box, const std::string& archiveName, std::uint64_t mostHeld,
            const std::unordered_map<std::string, std::uint32_t>& listedCrcs)
{
    FUZZ_CHECK(row.inArchive);
    FUZZ_CHECK(row.fileSize >= RomSizeUnit && row.fileSize % RomSizeUnit == 0);
    FUZZ_CHECK(isKnownByteOrder(row.byteOrder));
    FUZZ_CHECK(row.fileSize <= mostHeld);

    Settings settings;
    RecordingNotices notices;
    RomProgress progress;
    NullArchives none;
    EngineContext context{settings, notices, progress, &none};

    RomImage image;
    const bool loaded = loadArchivedRom(row, image, context);
    if (loaded) {
        std::uint8_t header[RomHeaderSize];
        std::memcpy(header, image.get(), sizeof header);
        RomEntry again;
        FUZZ_CHECK(decodeRomHeader(header, again));
        FUZZ_CHECK(again.byteOrder == row.byteOrder && again.header == row.header);
        // The load checked the entry's data against the archive's own CRC.
        if (const auto listed = listedCrcs.find(row.path); listed != listedCrcs.end())
            FUZZ_CHECK(std::uint32_t(::crc32(0, image.get(), uInt(row.fileSize))) == listed->second);
    }

    const bool unpacked = unzipRom(row, context);
    const std::string fileName(archive_files::entryFileNameOf(row.path));
    std::vector<std::string> expected{archiveName};
    if (unpacked && fileName != archiveName) expected.push_back(fileName);
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(fuzzsupport::folderNames(box) == expected);
    if (unpacked) {
        FUZZ_CHECK(loaded); // both read the same entry to its verified end
        const auto bytes = fuzzsupport::readFile(box + "/" + fileName);
        FUZZ_CHECK(bytes.size() == row.fileSize && std::memcmp(bytes.data(), image.get(), row.fileSize) == 0);
        fuzzsupport::removeAll(box + "/" + fileName);
    }
}

// Each row's name and size, from a listing in the locale now in force; the 7z
// cache is emptied first so the archive itself is read each time.
std::vector<std::pair<std::string, std::uint32_t>> rowNames(const std::string& archivePath, const std::string& cache)
{
    fuzzsupport::removeAll(cache);
    std::vector<std::pair<std::string, std::uint32_t>> rows;
    std::size_t cursor = 0;
    for (;;) {
        RomEntry row;
        row.path = archivePath;
        if (!probeArchivedRom(row, cursor)) break;
        rows.emplace_back(row.path, row.fileSize);
    }
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The archive sits in a folder of its own inside the scratch folder, so a
    // file unpacked anywhere but beside it shows.
    const std::string& root = fuzzsupport::scratchDir();
    const std::string box = root + "/box";
    fuzzsupport::removeAll(box);
    // 7z listings are cached by path, size and time; each input starts with no
    // cache so an earlier input's rows can never answer for this one.
    static const std::string cache = [&root] {
        const std::string dir = root + ".cache";
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        return dir;
    }();
    fuzzsupport::removeAll(cache);
    FUZZ_CHECK(::mkdir(box.c_str(), 0700) == 0);
    const ArchiveKind& kind = kindOf(data, size);
    const std::string archiveName = kind.fileName;
    const std::string archivePath = box + "/" + archiveName;
    FUZZ_CHECK(fuzzsupport::writeFile(archivePath, data, size));

    // Names do not depend on the user's locale: the C locale (a program that
    // never set one, or LANG=C) lists exactly what a UTF-8 locale lists.
    if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
        const auto inUtf8 = rowNames(archivePath, cache);
        std::setlocale(LC_CTYPE, "C");
        FUZZ_CHECK(rowNames(archivePath, cache) == inUtf8);
    }
    std::setlocale(LC_CTYPE, "C");
    fuzzsupport::removeAll(cache);

    const auto listedCrcs = archivedEntryCrcs(archivePath);
    std::size_t cursor = 0;
    for (;;) {
        RomEntry row;
        row.path = archivePath;
        const std::size_t before = cursor;
        if (!probeArchivedRom(row, cursor)) break;
        FUZZ_CHECK(cursor > before);
        FUZZ_CHECK(row.archivePath == archivePath);
        tryRow(row, box, archiveName, size * kind.maxRatio, listedCrcs);
    }
    FUZZ_CHECK(fuzzsupport::folderNames(root) == std::vector<std::string>{"box"});
    FUZZ_CHECK(fuzzsupport::readFile(archivePath) == std::vector<std::uint8_t>(data, data + size));
    return 0;
}
