// Images inside 7z archives made by the 7z program: the list rows, loading,
// unpacking and the conversion that rewrites the archive, for solid and
// non-solid, LZMA and LZMA2 archives; archives that must give no row; the
// listing cache; Stop and failures of a rewrite.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <sys/stat.h>

#include "kestrin/archives/archives.h"
#include "kestrin/cache/cache.h"
#include "tests/archives/fixtures.h"

// libarchive 3.6's 7z writer loses a small entry record when writing an entry's
// header fails (the full-disk case below); that is its leak, not ours, so the
// leak checker of sanitizer builds is told to pass over the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libarchive.so\n"; }

namespace {

using namespace archtest;
using kestrin::RomEntry;

const Bytes& gameV64()
{
    static const Bytes image = makeImage(2 * MiB, romgen::Order::Byteswapped, 21);
    return image;
}
const Bytes& otherZ64()
{
    static const Bytes image = makeImage(MiB, romgen::Order::BigEndian, 22);
    return image;
}
const Bytes readme = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'};

struct Kind {
    const char* name;
    const char* switches;
    bool solid;
};
const Kind kinds[] = {
    {"solid-lzma2", "-ms=on -m0=lzma2 -mx1", true},
    {"plain-lzma2", "-ms=off -m0=lzma2 -mx1", false},
    {"solid-lzma", "-ms=on -m0=lzma -mx1", true},
    {"plain-lzma", "-ms=off -m0=lzma -mx1", false},
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Files of every archive: the folder set with Game.v64, readme.txt, Other.z64.
const Scratch& sources()
{
    static Scratch dir;
    static bool made = [] {
        fs::create_directory(dir.path() / "set");
        writeFile(dir.file("set/Game.v64"), gameV64());
        writeFile(dir.file("readme.txt"), readme);
        writeFile(dir.file("Other.z64"), otherZ64());
        return true;
    }();
    (void)made;
    return dir;
}

// Builds <folder>/<name> with 7z from the sources and extra switches; each
// kind is made once and copied.
std::string make7z(const Scratch& folder, const std::string& name, const std::string& switches)
{
    static Scratch made;
    static std::map<std::string, std::string> kinds;
    const std::string path = folder.file(name);
    if (auto known = kinds.find(switches); known != kinds.end()) {
        fs::copy_file(known->second, path);
        return path;
    }
    const std::string original = made.file(std::to_string(kinds.size()) + ".7z");
    kinds[switches] = original;
    EXPECT_EQ(run("cd " + quoted(sources().path().string()) + " && 7z a -bd -y " + (switches.find("-t") == std::string::npos ? "-t7z " : "") + switches + " "
                  + quoted(original) + " set readme.txt Other.z64 >/dev/null"),
              0);
    fs::copy_file(original, path);
    return path;
}

// The listed row of that entry name (7z orders entries its own way).
RomEntry rowNamed(const std::vector<RomEntry>& rows, const std::string& name)
{
    for (const RomEntry& row : rows)
        if (row.path == name) return row;
    ADD_FAILURE() << "no row " << name;
    return {};
}

bool sevenZipTests(const std::string& path) { return run("7z t -bd " + quoted(path) + " >/dev/null") == 0; }

// Every file entry's bytes as 7z itself unpacks them, by name.
std::map<std::string, Bytes> unpackedBy7z(const std::string& archive, const Scratch& into)
{
    const fs::path out = into.path() / ("x-" + fs::path(archive).filename().string());
    EXPECT_EQ(run("7z x -bd -y -o" + quoted(out.string()) + " " + quoted(archive) + " >/dev/null"), 0);
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::recursive_directory_iterator(out))
        if (item.is_regular_file()) files[fs::relative(item.path(), out).string()] = readFile(item.path().string());
    return files;
}

class SevenZip : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("7z")) GTEST_SKIP() << "7z is not installed";
        // Never the user's own cache.
        useCacheFolder(cache.path());
    }
    Scratch dir;
    Scratch cache;
};

TEST_F(SevenZip, ListsTheImagesOfEveryKindWithTheirHeaders)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string archive = make7z(dir, std::string(kind.name) + ".7Z", kind.switches);
        const auto rows = listArchive(archive);
        ASSERT_EQ(rows.size(), 2u);
        const RomEntry game = rowNamed(rows, "set/Game.v64");
        EXPECT_EQ(game.fileSize, 2 * MiB);
        EXPECT_EQ(game.byteOrder, std::uint32_t(kestrin::Byteswapped));
        const RomEntry other = rowNamed(rows, "Other.z64");
        EXPECT_EQ(other.fileSize, MiB);
        EXPECT_EQ(other.byteOrder, std::uint32_t(kestrin::BigEndian));
        for (const RomEntry& row : rows) {
            EXPECT_TRUE(row.inArchive);
            EXPECT_EQ(row.archivePath, archive);
            EXPECT_EQ(row.header.name.substr(0, 12), "SAMPLE IMAGE");
            EXPECT_EQ(kestrin::archiveKindOf(row), 1);
        }
    }
}

TEST_F(SevenZip, GivesNoRowForArchivesItCannotRead)
{
    const std::string good = make7z(dir, "good.7z", "-ms=on -mx1");
    const Bytes goodBytes = readFile(good);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"encrypted data", make7z(dir, "enc.7z", "-mx1 -pSecret")},
        {"encrypted names", make7z(dir, "hidden.7z", "-mx1 -pSecret -mhe=on")},
        {"truncated", [&] {
             writeFile(dir.file("cut.7z"), Bytes(goodBytes.begin(), goodBytes.begin() + goodBytes.size() / 2));
             return dir.file("cut.7z");
         }()},
        {"empty file", [&] {
             writeFile(dir.file("empty.7z"), {});
             return dir.file("empty.7z");
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(listArchive(c.path).empty());
    }
    EXPECT_EQ(listArchive(good).size(), 2u); // the same contents, readable, do list
}

TEST_F(SevenZip, LoadsEachImageWholeForAConversion)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string archive = make7z(dir, std::string(kind.name) + ".7z", kind.switches);
        const auto rows = listArchive(archive);
        ASSERT_EQ(rows.size(), 2u);
        const std::pair<const char*, const Bytes*> expected[] = {{"set/Game.v64", &gameV64()}, {"Other.z64", &otherZ64()}};
        for (const auto& [name, bytes] : expected) {
            Context ctx;
            kestrin::RomImage image;
            ASSERT_TRUE(kestrin::loadArchivedRom(rowNamed(rows, name), image, ctx.engine));
            EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), image.get()));
            EXPECT_TRUE(ctx.notices.texts().empty());
        }
    }
}

TEST_F(SevenZip, UnpacksBesideTheArchiveAndNeverReplacesAnotherFile)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Scratch folder;
        const std::string archive = make7z(folder, "Roms.7z", kind.switches);
        const Bytes before = readFile(archive);
        const RomEntry game = rowNamed(listArchive(archive), "set/Game.v64");
        Context ctx;
        ASSERT_TRUE(kestrin::unzipRom(game, ctx.engine));
        EXPECT_EQ(readFile(folder.file("Game.v64")), gameV64());
        EXPECT_EQ(ctx.progress.names, std::make_pair(std::string("Roms.7z"), std::string("Game.v64")));
        EXPECT_EQ(ctx.progress.positions.back(), 2 * MiB);
        // The same data again counts as done; other data of that size is kept.
        EXPECT_TRUE(kestrin::unzipRom(game, ctx.engine));
        Bytes other = otherZ64();
        other.resize(2 * MiB);
        writeFile(folder.file("Game.v64"), other);
        EXPECT_FALSE(kestrin::unzipRom(game, ctx.engine));
        EXPECT_EQ(readFile(folder.file("Game.v64")), other);
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{
                                           "Error Extracting ROM: Unzip\nA different file named Game.v64 is already there."});
        EXPECT_EQ(readFile(archive), before);
        EXPECT_EQ(folder.names().size(), 2u); // the archive and Game.v64: no temporaries
    }
}

TEST_F(SevenZip, UnpackRefusesAnEntryWhoseDataFailsItsCheck)
{
    // Stored data, so a flipped byte reaches the CRC check instead of the decoder.
    const std::string archive = make7z(dir, "stored.7z", "-m0=copy");
    const RomEntry game = rowNamed(listArchive(archive), "set/Game.v64");
    Bytes bytes = readFile(archive);
    // Inside set/Game.v64 past its header: find the image's bytes in the file.
    const Bytes& image = gameV64();
    auto at = std::search(bytes.begin(), bytes.end(), image.begin(), image.begin() + 4096);
    ASSERT_NE(at, bytes.end());
    at[MiB] ^= 0x5A;
    writeFile(archive, bytes);
    Context ctx;
    EXPECT_FALSE(kestrin::unzipRom(game, ctx.engine));
    EXPECT_FALSE(fs::exists(dir.file("Game.v64")));
    kestrin::RomImage loaded;
    EXPECT_FALSE(kestrin::loadArchivedRom(game, loaded, ctx.engine));
    EXPECT_EQ(ctx.notices.texts(),
              (std::vector<std::string>{"Error Extracting ROM: Unzip""\nThe data in the archive is damaged (CRC mismatch).",
                                        "Error Reading ROM: Size""\nThe data in the archive is damaged (CRC mismatch)."}));
}

TEST_F(SevenZip, AnEntryWhoseSizeChangedSinceListingIsLeftAlone)
{
    const std::string archive = make7z(dir, "Roms.7z", "-ms=on -mx1");
    const RomEntry game = rowNamed(listArchive(archive), "set/Game.v64");
    // The same name now holds a 1 MiB image.
    Scratch other;
    fs::create_directory(other.path() / "set");
    writeFile(other.file("set/Game.v64"), otherZ64());
    fs::remove(archive);
    ASSERT_EQ(run("cd " + quoted(other.path().string()) + " && 7z a -bd -mx1 " + quoted(archive) + " set >/dev/null"), 0);
    const Bytes before = readFile(archive);

    struct Case {
        const char* what;
        std::function<bool(Context&)> operation;
        const char* message;
    };
    const Case cases[] = {
        {"load", [&](Context& ctx) {
             kestrin::RomImage image;
             return kestrin::loadArchivedRom(game, image, ctx.engine);
         }, "ROM File Size Error: Changed Unexpectedly!"},
        {"unzip", [&](Context& ctx) { return kestrin::unzipRom(game, ctx.engine); },
         "ROM File Size Error: Changed Unexpectedly!"},
        {"save", [&](Context& ctx) {
             RomEntry row = game;
             return kestrin::saveArchivedRom(gameV64().data(), row, kestrin::ToBigEndian, ctx.engine);
         }, "ROM File Size Error: Changed After Reorder!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx;
        EXPECT_FALSE(c.operation(ctx));
        EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(readFile(archive), before);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"Roms.7z"});
    }
}

TEST_F(SevenZip, ConversionRewritesTheArchiveKeepingEveryOtherEntry)
{
    // Either image: 7z puts Other.z64 first, so converting it means passing
    // over the start of a solid block without reading it.
    struct Target {
        const char* name;
        int command;
        const char* renamed;
        const Bytes& (*image)();
        const char* kept;
        const Bytes& (*keptImage)();
    };
    const Target targets[] = {
        {"set/Game.v64", kestrin::ToBigEndian, "set/Game.z64", gameV64, "Other.z64", otherZ64},
        {"Other.z64", kestrin::ToByteswapped, "Other.v64", otherZ64, "set/Game.v64", gameV64},
    };
    for (const Kind& kind : kinds) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(kind.name) + " " + t.name);
            Scratch folder;
            const std::string archive = make7z(folder, "Roms.7z", kind.switches);
            const Bytes before = readFile(archive);
            RomEntry row = rowNamed(listArchive(archive), t.name);
            Context ctx;
            ctx.settings.CompressionLevel = 1; // the fastest preset keeps the test short
            kestrin::ZipArchivedRomIo io(ctx.engine);
            ctx.engine.archives = &io;
            ASSERT_TRUE(kestrin::reorderRom(row, t.command, ctx.engine));
            EXPECT_TRUE(ctx.notices.texts().empty());
            EXPECT_EQ(row.path, t.renamed);

            EXPECT_TRUE(sevenZipTests(archive));
            const auto files = unpackedBy7z(archive, folder);
            ASSERT_EQ(files.size(), 3u);
            EXPECT_EQ(files.at("readme.txt"), readme);
            EXPECT_EQ(files.at(t.kept), t.keptImage());
            Bytes converted = t.image();
            kestrin::swapWords(converted.data(), converted.size(), kestrin::WordPermutation::PairSwap);
            EXPECT_EQ(files.at(t.renamed), converted);
            // The listing shows the new name last, as a ZIP archive does.
            const auto rows = listArchive(archive);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].path, t.kept);
            EXPECT_EQ(rows[1].path, t.renamed);
            // The rewrite keeps the method and is solid (the writer's only
            // layout); the backup is the archive as it was.
            const std::string technical = capture("7z l -slt " + quoted(archive));
            EXPECT_NE(technical.find("Solid = +"), std::string::npos);
            const bool lzma2 = std::string(kind.switches).find("lzma2") != std::string::npos;
            EXPECT_NE(technical.find(lzma2 ? "Method = LZMA2:" : "Method = LZMA:"), std::string::npos);
            EXPECT_NE(technical.find("Path = set\n"), std::string::npos); // the folder entry too
            EXPECT_EQ(readFile(archive + ".bak"), before);
            EXPECT_EQ(folder.names().size(), 3u); // archive, backup, the 7z x folder
        }
    }
}

TEST_F(SevenZip, StopOrAFailedWriteLeavesTheArchiveAsItWas)
{
    struct StoppedProgress : Progress {
        bool stopRequested() const override { return true; }
    };
    struct Case {
        const char* name;
        bool stop;
        std::uint64_t sizeLimit; // 0: none
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"stop", true, 0, {}},
        {"disk full", false, 256 * 1024, {"Error Writing ROM: Unzip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        const std::string archive = make7z(folder, "Roms.7z", "-ms=on -mx1");
        const Bytes before = readFile(archive);
        RomEntry row = rowNamed(listArchive(archive), "set/Game.v64");
        kestrin::RomImage image;
        Context ctx;
        ASSERT_TRUE(kestrin::loadArchivedRom(row, image, ctx.engine));
        StoppedProgress stopped;
        kestrin::EngineContext engine{ctx.settings, ctx.notices, c.stop ? stopped : ctx.progress};
        bool saved;
        {
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit) limit.emplace(c.sizeLimit);
            saved = kestrin::saveArchivedRom(image.get(), row, kestrin::ToBigEndian, engine);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(ctx.notices.texts(), c.messages);
        EXPECT_EQ(readFile(archive), before);
        EXPECT_EQ(row.path, "set/Game.v64");
        EXPECT_EQ(folder.names(), std::vector<std::string>{"Roms.7z"});
    }
}

TEST_F(SevenZip, RefreshReadsTheCacheUntilTheArchiveChanges)
{
    const std::string archive = make7z(dir, "Roms.7z", "-ms=on -mx1");
    const auto rows = listArchive(archive);
    ASSERT_EQ(rows.size(), 2u);
    const std::size_t otherRow = rows[0].path == "Other.z64" ? 0 : 1;
    // One database holds every listing; no folder of small files any more.
    const fs::path file = kestrin::cache::userCacheFile();
    ASSERT_EQ(file.parent_path(), cache.path() / "Hollin" / "Kestrin");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(cache.path() / "Hollin" / "Kestrin" / "7z"));
    const auto stamp = kestrin::cache::stampOfPath(archive);
    ASSERT_TRUE(stamp);
    kestrin::cache::ArchiveListing stored;
    ASSERT_TRUE(kestrin::cache::Database::user().loadListing(archive, *stamp, stored));
    ASSERT_EQ(stored.images.size(), 2u);

    // A cache that names the entry differently shows it is what a refresh reads.
    kestrin::cache::ArchiveListing renamed = stored;
    for (auto& image : renamed.images)
        if (image.name == "Other.z64") image.name = "Other.n64";
    kestrin::cache::Database::user().storeListing(archive, *stamp, renamed);
    EXPECT_EQ(listArchive(archive).at(otherRow).path, "Other.n64");

    // Rows that cannot be this archive's are not trusted: the archive is read again.
    kestrin::cache::ArchiveListing lying = stored;
    lying.images[0].header.resize(10);
    kestrin::cache::Database::user().storeListing(archive, *stamp, lying);
    EXPECT_EQ(listArchive(archive).at(otherRow).path, "Other.z64");

    // A damaged database put in its place is set aside and rebuilt; the listing is read afresh.
    kestrin::cache::Database::user().storeListing(archive, *stamp, renamed);
    writeFile(file.string() + ".new", Bytes(4096, 0x5A));
    fs::rename(file.string() + ".new", file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    EXPECT_EQ(listArchive(archive).at(otherRow).path, "Other.z64");
    EXPECT_TRUE(fs::exists(file.string() + ".damaged"));
    kestrin::cache::ArchiveListing again;
    EXPECT_TRUE(kestrin::cache::Database::user().loadListing(archive, *stamp, again));
    EXPECT_EQ(again.images.size(), 2u);

    // A changed archive is read again, whatever the cache says.
    kestrin::cache::Database::user().storeListing(archive, *stamp, renamed);
    setMtime(archive, mtimeOf(archive) - 10);
    EXPECT_EQ(listArchive(archive).at(otherRow).path, "Other.z64");
}

TEST_F(SevenZip, DamagedInputNeverCrashesNorListsGarbage)
{
    const std::string original = make7z(dir, "source.7z", "-ms=on -mx1");
    const Bytes bytes = readFile(original);
    const auto truth = listArchive(original);
    ASSERT_EQ(truth.size(), 2u);
    int listed = 0, variant = 0;
    auto check = [&](const Bytes& damaged) {
        // A new name each time: the cache must not answer for an earlier variant.
        const std::string path = dir.file("d" + std::to_string(variant++) + ".7z");
        writeFile(path, damaged);
        for (const RomEntry& row : listArchive(path)) {
            ++listed;
            const bool known = std::any_of(truth.begin(), truth.end(), [&](const RomEntry& t) {
                return t.path == row.path && t.header == row.header && t.fileSize == row.fileSize;
            });
            EXPECT_TRUE(known) << row.path;
        }
        fs::remove(path);
    };
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 97) check(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)));
    // Flips across the start header, the packed data and the header at the end.
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < 64; ++i) places.push_back(i);
    for (std::size_t i = 0; i < 200; ++i) places.push_back(bytes.size() - 1 - i);
    for (std::size_t i = 1; i < 40; ++i) places.push_back(bytes.size() * i / 40);
    for (std::size_t at : places) {
        Bytes damaged = bytes;
        damaged[at] ^= 0x20;
        check(damaged);
    }
    EXPECT_GT(listed, 0); // some flips (inside unused bytes) still read
}

} // namespace
