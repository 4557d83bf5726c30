// Our own 7z writer (LZMA2 packed in pieces on several threads): what it
// writes passes the 7z program's test, reads back through libarchive with the
// same names, kinds, sizes, modes, times and data, has each entry's CRC in
// its header, and is cut into the pieces it packed side by side; copies keep
// what libarchive's writer kept; wrong sizes and failed writes give false.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "kestrin/archives/lzma2_pieces.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_header.h"
#include "kestrin/archives/sevenzip_writer.h"
#include "tests/archives/fixtures.h"
#include "common/platform/files.h"

namespace {

using namespace archtest;
namespace sevenzip = kestrin::sevenzip;
using Kind = sevenzip::NewEntry::Kind;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One entry to write. listedName is the name the reader is expected to give back when it differs
// from name, as for a folder that comes back with a trailing slash. It stays empty when both are
// the same.
struct Item {
    std::string name;
    Kind kind = Kind::File;
    Bytes data;
    std::uint32_t mode = 0644;
    std::string listedName = {}; // when the reader gives another spelling
};

// Deterministic test bytes. The compressible kind repeats the 10-byte text, with each byte raised
// by 0, 1 or 2 according to its 4096-byte block. For example, i = 5000 is in block 1 at text
// offset 0, so it gives 'N' + 1 = 'O'. The other kind takes the top byte of a linear congruential
// sequence, which barely packs.
Bytes pattern(std::size_t size, std::uint32_t seed, bool compressible)
{
    Bytes out(size);
    // Only the noise branch reads x, so compressible patterns of one size are the same whatever
    // the seed.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = compressible ? std::uint8_t("N64 image "[i % 10] + (i / 4096) % 3) : std::uint8_t(x >> 24);
    }
    return out;
}

// An empty file at path, open for reading and writing.
platform::files::Fd createFile(const std::string& path)
{
    // Creates or empties the file first, so each write starts from zero bytes even when a case
    // reuses the path.
    writeFile(path, {});
    return platform::files::openExisting(path, platform::files::OpenFor::Updating);
}

// Writes the items through the container writer, with the given thread count and piece size, and
// returns false if the file cannot be opened or any begin, write or close fails. Once a step
// fails, ok stays false and later begin and write calls are skipped.
bool writeArchive(const std::string& path, const std::vector<Item>& items, unsigned threads, std::size_t piece)
{
    const platform::files::Fd file = createFile(path);
    if (!file) return false;
    const int fd = file.get();
    bool ok = true;
    {
        sevenzip::ContainerWriter writer(fd, 1, threads, piece);
        for (const Item& item : items) {
            sevenzip::NewEntry e;
            e.name = item.name;
            e.kind = item.kind;
            e.mode = item.mode;
            e.size = item.data.size();
            e.mtime = sevenzip::FileTime{1700000000 + std::int64_t(item.data.size() % 1000), 123456700};
            ok = ok && writer.begin(e);
            // In uneven steps, so piece edges fall inside writes.
            for (std::size_t at = 0; ok && at < item.data.size(); at += 50001)
                ok = writer.write(item.data.data() + at, std::min<std::size_t>(50001, item.data.size() - at));
        }
        // close runs before the && test, so it runs even after a failed begin or write.
        ok = writer.close() && ok;
    }
    return ok;
}

TEST(SevenZipWriter, WrittenArchivesReadBackWhole)
{
    // big is MiB + 3 bytes, so with 64 KiB pieces it fills 16 whole pieces and leaves 3 bytes for
    // a 17th.
    const Bytes big = pattern(MiB + 3, 1, true), noise = pattern(200000, 2, false);
    struct Case {
        const char* what;
        unsigned threads;
        std::size_t piece;
        std::vector<Item> items;
    };
    const std::vector<Case> cases = {
        {"one file in one piece", 2, MiB, {{"one.bin", Kind::File, pattern(100000, 3, true)}}},
        {"a file over many pieces on one thread", 1, 64 * 1024, {{"big.z64", Kind::File, big}}},
        {"files, empty ones and folders, pieces across files, three threads",
         3,
         64 * 1024,
         {{"a.bin", Kind::File, pattern(70000, 4, true)},
          {"empty.txt", Kind::File, {}},
          {"dir", Kind::Directory, {}, 0755, "dir/"},
          {"dir/\xC3\xA4\xE5\x90\x8D\xF0\x9F\x98\x80.bin", Kind::File, noise, 0444},
          {"bad\xFFname", Kind::File, {'x'}, 0600, "bad\xEE\xBF\xBFname"},
          {"last.z64", Kind::File, big}}},
        {"only empty entries", 2, 64 * 1024, {{"d", Kind::Directory, {}, 0700, "d/"}, {"e", Kind::File, {}}}},
        {"nothing at all", 2, 64 * 1024, {}},
    };
    Scratch dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("out.7z");
        // Every case reuses out.7z, and createFile empties it first.
        ASSERT_TRUE(writeArchive(path, c.items, c.threads, c.piece));
        if (shellToolsHere()) { // the 7z program agrees
            EXPECT_EQ(run("7z t " + quoted(path) + " >/dev/null"), 0);
        }

        sevenzip::Reader reader;
        ASSERT_TRUE(reader.open(path, true));
        sevenzip::EntryInfo info;
        for (const Item& item : c.items) {
            ASSERT_EQ(reader.next(info), sevenzip::Reader::Next::Entry);
            EXPECT_EQ(info.name, item.listedName.empty() ? item.name : item.listedName);
            EXPECT_EQ(info.regular, item.kind == Kind::File);
            EXPECT_EQ(info.size, item.data.size());
            EXPECT_EQ(info.mode, item.mode);
            EXPECT_EQ(info.mtime, 1700000000 + std::int64_t(item.data.size() % 1000));
            // The buffer is one byte larger than the entry, so a read that ran past the entry's
            // end would show up as a count mismatch.
            Bytes back(item.data.size() + 1);
            EXPECT_EQ(reader.read(back.data(), back.size()), std::int64_t(item.data.size()));
            back.resize(item.data.size());
            EXPECT_TRUE(back == item.data) << item.name;
            EXPECT_TRUE(reader.readsToVerifiedEnd());
        }
        EXPECT_EQ(reader.next(info), sevenzip::Reader::Next::End);
        // An archive of nothing has no header to read.
        if (c.items.empty()) continue;

        const auto layout = sevenzip::readLayout(path);
        ASSERT_TRUE(layout);
        ASSERT_EQ(layout->files.size(), c.items.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            const Bytes& data = c.items[i].data;
            // Empty files and folders carry no data. The CRC is only compared for entries that
            // have data, using zlib's crc32 started from 0.
            EXPECT_EQ(layout->files[i].hasData, !data.empty());
            if (data.empty()) continue;
            EXPECT_EQ(layout->files[i].crc, std::uint32_t(::crc32(0, data.data(), uInt(data.size()))));
            total += data.size();
        }
        // All non-empty data shares one folder, and there is none when every entry is empty.
        ASSERT_EQ(layout->folders.size(), total ? 1u : 0u);
        if (total == 0) continue;
        // The dictionary follows the piece size, capped at MiB. A 64 KiB piece gives 64 KiB, and
        // the MiB piece of the first case gives MiB.
        EXPECT_EQ(layout->folders[0].lzma2Dictionary, std::min<std::uint32_t>(std::uint32_t(c.piece), MiB));
        const platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Reading);
        const auto pieces = sevenzip::planLzma2Pieces(fd.get(), layout->folders[0].packOffset,
                                                      layout->folders[0].packSize, total, 16 * MiB);
        ASSERT_TRUE(pieces);
        // The piece count is the total rounded up to whole pieces, not counted per file, so pieces
        // run across file edges. In the three-thread case the total is 70000 + 200000 + 1 +
        // 1048579 = 1318580, which gives 21 pieces of 64 KiB.
        EXPECT_EQ(pieces->size(), (total + c.piece - 1) / c.piece);
    }
}

// `7z l -slt` of an archive: per path, the fields a copy keeps.
std::map<std::string, std::string> listed(const std::string& archive)
{
    std::istringstream text(capture("7z l -slt " + quoted(archive)));
    std::map<std::string, std::string> out;
    std::string line, path;
    bool entries = false;
    while (std::getline(text, line)) {
        // Lines before the separator describe the archive itself, including its own "Path = "
        // line, which must not become an entry.
        if (line == "----------") entries = true;
        if (!entries) continue;
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        for (const char* field : {"Size = ", "Attributes = ", "Modified = ", "Created = ", "Accessed = ", "CRC = "})
            if (line.rfind(field, 0) == 0) out[path] += line + "\n";
    }
    return out;
}

TEST(SevenZipWriter, ACopyKeepsWhatLibarchivesWriterKept)
{
    if (!shellToolsHere()) GTEST_SKIP() << "the source archive is made by the 7z program, which Windows lacks here";
    Scratch dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "folder" / "inner");
    fs::create_directories(src / "empty folder");
    writeFile((src / "folder" / "r\xC3\xA9sum\xC3\xA9.txt").string(), Bytes{'h', 'i'});
    writeFile((src / "zero.bin").string(), {});
    writeFile((src / "Game.v64").string(), makeImage(MiB, romgen::Order::Byteswapped, 5));
    fs::permissions(src / "folder" / "r\xC3\xA9sum\xC3\xA9.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink("folder/inner", src / "link");
    const std::string source = dir.file("source.7z");
    // These switches store creation and access times and keep the symlink as a link, so the copies
    // have those to keep.
    ASSERT_EQ(run("cd " + quoted(src.string()) + " && 7z a -bd -mtc=on -mta=on -snl " + quoted(source) + " . >/dev/null"),
              0);

    const auto copy = [&](const std::string& target, sevenzip::Method method) {
        const platform::files::Fd fd = createFile(target);
        sevenzip::Reader reader;
        sevenzip::Writer writer;
        bool ok = fd && reader.open(source, true) && writer.create(fd.get(), 1, method);
        sevenzip::EntryInfo info;
        char buffer[4096];
        while (ok && reader.next(info) == sevenzip::Reader::Next::Entry) {
            // beginCopy takes the new entry's details from the reader's current entry. The data
            // then follows in 4096-byte reads until a read gives no bytes.
            ok = writer.beginCopy(reader);
            for (std::int64_t n; ok && (n = reader.read(buffer, sizeof buffer)) > 0;) ok = writer.write(buffer, std::size_t(n));
        }
        ok = writer.close() && ok;
        return ok;
    };
    const std::string theirs = dir.file("libarchive.7z"), ours = dir.file("ours.7z");
    ASSERT_TRUE(copy(theirs, sevenzip::Method::Lzma)); // libarchive's writer
    ASSERT_TRUE(copy(ours, sevenzip::Method::Lzma2));  // ours
    EXPECT_EQ(run("7z t " + quoted(ours) + " >/dev/null"), 0);
    const auto expected = listed(theirs);
    // The seven entries are folder, folder/inner, empty folder, the text file, zero.bin, Game.v64
    // and link.
    EXPECT_EQ(expected.size(), 7u); // every entry of the source, so the comparison means something
    EXPECT_EQ(listed(ours), expected);
    EXPECT_NE(expected.at("link").find("Attributes = A lrwx"), std::string::npos);
    EXPECT_NE(expected.at("folder/r\xC3\xA9sum\xC3\xA9.txt").find("Attributes = RA "), std::string::npos);
}

TEST(SevenZipWriter, EachLevelPacksWithItsDictionaryAndPieces)
{
    // Up to the default level pieces of 2 MiB; above it the preset's own
    // dictionary, up to 16 MiB.
    struct Case {
        int level;
        std::uint32_t dictionary;
        std::size_t pieces; // of 3 MiB
    };
    Scratch dir;
    const Bytes data = pattern(3 * MiB, 11, true);
    // 3 MiB of data is cut into 2 pieces at levels 1 and 5. At levels 6 and 9 it fits in one
    // piece, since their dictionaries are 8 and 16 MiB.
    for (const Case& c : std::vector<Case>{{1, MiB, 2}, {5, 2 * MiB, 2}, {6, 8 * MiB, 1}, {9, 16 * MiB, 1}}) {
        SCOPED_TRACE(c.level);
        const std::string path = dir.file("level.7z");
        const platform::files::Fd file = createFile(path);
        ASSERT_TRUE(file);
        const int fd = file.get();
        sevenzip::Writer writer;
        ASSERT_TRUE(writer.create(fd, c.level, sevenzip::Method::Lzma2));
        ASSERT_TRUE(writer.beginFile("Game.z64", data.size(), 0644, 1700000000));
        ASSERT_TRUE(writer.write(data.data(), data.size()));
        ASSERT_TRUE(writer.close());
        // The layout is read back through the descriptor the writer used, which is still open.
        const auto layout = sevenzip::readLayout(fd);
        ASSERT_TRUE(layout && layout->folders.size() == 1);
        EXPECT_EQ(layout->folders[0].lzma2Dictionary, c.dictionary);
        const auto pieces = sevenzip::planLzma2Pieces(fd, layout->folders[0].packOffset,
                                                      layout->folders[0].packSize, data.size(), 16 * MiB);
        ASSERT_TRUE(pieces);
        EXPECT_EQ(pieces->size(), c.pieces);
        if (shellToolsHere()) { // the 7z program agrees
            EXPECT_EQ(run("7z t " + quoted(path) + " >/dev/null"), 0);
        }
    }
}

TEST(SevenZipWriter, WrongSizesAndFailedWritesGiveFalse)
{
    Scratch dir;
    const Bytes data = pattern(1000, 9, true);
    const auto entry = [](std::uint64_t size) {
        sevenzip::NewEntry e;
        e.name = "x";
        e.size = size;
        return e;
    };
    struct Case {
        const char* what;
        std::uint64_t declared;
        std::size_t given;
        bool readOnly;
        bool writesOk;
    };
    // Giving 1000 bytes to an entry begun with 999 fails at the write itself. Giving 1000 to an
    // entry begun with 1001 is accepted, but close fails on the short entry. With a descriptor
    // opened only for reading, the write is accepted and the failure shows at close.
    for (const Case& c : std::vector<Case>{{"more bytes than begun with", 999, 1000, false, false},
                                           {"fewer bytes than begun with", 1001, 1000, false, true},
                                           {"a file that cannot be written", 1000, 1000, true, true}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f.7z");
        writeFile(path, {});
        const platform::files::Fd fd = platform::files::openExisting(
            path, c.readOnly ? platform::files::OpenFor::Reading : platform::files::OpenFor::Updating);
        ASSERT_TRUE(fd);
        // Only the descriptor and the level-like second argument are given. The remaining
        // parameters take their defaults.
        sevenzip::ContainerWriter writer(fd.get(), 1);
        ASSERT_TRUE(writer.begin(entry(c.declared)));
        EXPECT_EQ(writer.write(data.data(), c.given), c.writesOk);
        EXPECT_FALSE(writer.close());
    }
}

} // namespace
