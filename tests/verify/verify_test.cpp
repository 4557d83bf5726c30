// Verify and Rename to Catalog Name over generated images and catalogs whose
// hashes the test computes itself from the big-endian image.
#include <gtest/gtest.h>

#include <cstdlib>

#include <zlib.h>

#include "common/platform/files.h"
#include "kestrin/engine/digest.h"

#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/cache/cache.h"
#include "kestrin/verify/catalog_rename.h"
#include "kestrin/verify/verify.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;
using kestrin::VerifiedRom;
using catalog::DumpStatus;

// Builds a 1 MiB image spec where the seed drives both the body and the header's CRC pair, so each
// seed gets its own pair (seed 3 gives 0x1003 and 0x2003). The order defaults to big-endian, and
// the tests expect one seed's image in any order to match the same catalog row.
romgen::RomSpec specOf(std::uint32_t seed, romgen::Order order = romgen::Order::BigEndian)
{
    romgen::RomSpec spec;
    spec.size = MiB;
    spec.order = order;
    spec.seed = seed;
    spec.crc1 = 0x1000 + seed;
    spec.crc2 = 0x2000 + seed;
    return spec;
}

// The three hashes of an image's big-endian form, computed here apart from the engine.
struct Hashes {
    // The CRC stays numeric; the two digests are hex text from catalog::toHex, the form the
    // generated DATs carry and the tests compare against.
    std::uint32_t crc;
    std::string md5, sha1;
};
// Always regenerates the seed's image in big-endian order, so these are the reference hashes
// whatever byte order the file on disk uses.
Hashes hashesOf(std::uint32_t seed)
{
    const Bytes image = romgen::makeRom(specOf(seed));
    // Whole, in one call: the engine's verify feeds the hashes in chunks.
    const auto whole = [&](kestrin::DigestAlgorithm algorithm) {
        kestrin::Digest digest(algorithm);
        // Twenty bytes holds the larger digest (SHA-1); digestSize then picks how many of them
        // become hex, so MD5 gives 16 bytes and 32 hex characters.
        std::uint8_t out[20] = {};
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void, and this lambda returns a string.
        EXPECT_TRUE(digest.add(image.data(), image.size()) && digest.finish(out));
        return catalog::toHex(out, kestrin::digestSize(algorithm));
    };
    Hashes h;
    // Plain zlib CRC-32 seeded with crc32(0, nullptr, 0); a 1 MiB image fits easily in uInt.
    h.crc = std::uint32_t(crc32(crc32(0, nullptr, 0), image.data(), uInt(image.size())));
    h.md5 = whole(kestrin::DigestAlgorithm::Md5);
    h.sha1 = whole(kestrin::DigestAlgorithm::Sha1);
    return h;
}

// A Logiqx DAT of games by seed: name, and an optional status attribute.
std::string datOf(const std::vector<std::tuple<std::uint32_t, std::string, std::string>>& games)
{
    // The header name is fixed; only the games below vary from test to test.
    std::string x = "<?xml version=\"1.0\"?>\n<datafile><header><name>Generated</name></header>\n";
    for (const auto& [seed, name, status] : games) {
        const Hashes h = hashesOf(seed);
        // Nine bytes is eight hex digits plus the terminator; %08x zero-pads, so a CRC of 0x1a2b
        // becomes "00001a2b".
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", h.crc);
        // Each game has exactly one rom, named after the game plus ".z64", with a status attribute
        // only when one is given (e.g. "baddump"). Names go in unescaped, so a caller wanting <, >
        // or quotes passes XML entities, as the hostile rename test does.
        x += "<game name=\"" + name + "\"><rom name=\"" + name + ".z64\" size=\"" + std::to_string(MiB) + "\" crc=\"" + crc
            + "\" md5=\"" + h.md5 + "\" sha1=\"" + h.sha1 + "\"" + (status.empty() ? "" : " status=\"" + status + "\"")
            + "/></game>\n";
    }
    return x + "</datafile>\n";
}

// Turns a path into the rows verify expects: one row per image inside an archive, or at most one
// for a plain file. A plain file that fails the probe yields an empty vector, so callers that
// index [0] or .at(0) assume the probe succeeded.
std::vector<RomEntry> rowsOf(const std::string& path)
{
    std::vector<RomEntry> rows;
    if (kestrin::isArchiveFileName(path)) {
        // One cursor is passed to every probe call; the loop ends at the first call that returns
        // false.
        std::size_t cursor = 0;
        for (;;) {
            RomEntry row;
            row.path = path;
            if (!kestrin::probeArchivedRom(row, cursor)) break;
            rows.push_back(row);
        }
    } else {
        RomEntry row;
        row.path = path;
        // Probe notices are collected only to satisfy the call and then dropped.
        kestrin::RecordingNotices notices;
        if (kestrin::probeRomFile(row, notices)) rows.push_back(row);
    }
    return rows;
}

// Each test gets a private cache folder and one generated DAT: seed 1 good, seed 2 marked baddump,
// seed 3 named with a hack tag, seed 4 never written to disk by any test here.
class Verify : public ::testing::Test {
protected:
    void SetUp() override
    {
        useCacheFolder(cache.path());
        // A data folder that does not exist keeps any installed catalog out, so only the generated
        // DAT decides matches.
        useDataFolders(cache.path() / "no-data"); // no system catalog here
        catalog::Catalog dat;
        catalog::CatalogError error;
        const std::string text = datOf({{1, "Good Game (World)", ""}, {2, "Broken Game (USA)", "baddump"},
                                        {3, "Hacked Game (Europe) [h1C]", ""}, {4, "Missing Game (Japan)", ""}});
        ASSERT_TRUE(catalog::parseCatalog(text, "gen.dat", dat, error)) << error.text();
        // The set holds this single DAT, which is why tallies below has exactly one element.
        catalogs.add(std::move(dat));
    }
    // With useCache false every row must be read and hashed; the default lets earlier results come
    // back from the cache.
    std::vector<VerifiedRom> verify(const std::vector<RomEntry>& rows, bool useCache = true)
    {
        kestrin::VerifyOptions options;
        options.catalogs = &catalogs;
        options.useCache = useCache;
        return kestrin::verifyRoms(rows, settings, options);
    }
    // The cache lives in its own Scratch, apart from the images in dir.
    Scratch cache, dir;
    catalog::CatalogSet catalogs;
    kestrin::Settings settings;
};

TEST_F(Verify, EveryByteOrderPlainZipAnd7zMatchesByTheBigEndianHashes)
{
    // The same seed-1 image in all four byte orders, each expected to verify as the same good
    // game.
    const romgen::Order orders[] = {romgen::Order::BigEndian, romgen::Order::Byteswapped, romgen::Order::LittleEndian,
                                    romgen::Order::Wordswapped};
    std::vector<RomEntry> rows;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string path = dir.file("good" + std::to_string(i) + ".rom");
        ASSERT_TRUE(romgen::writeRom(path, specOf(1, orders[i])));
        for (const RomEntry& r : rowsOf(path)) rows.push_back(r);
    }
    // The zip holds seed 2 byteswapped (the baddump game) and seed 9, which no game in the DAT
    // has.
    ASSERT_TRUE(pythonZip(dir.file("set.zip"), {{"bad.v64", "", romgen::makeRom(specOf(2, romgen::Order::Byteswapped))},
                                                {"unknown.z64", "", romgen::makeRom(specOf(9))}}));
    for (const RomEntry& r : rowsOf(dir.file("set.zip"))) rows.push_back(r);
    // The 7z case runs only when the 7z tool is present; seed 3 is written little-endian and must
    // come back as Hack, from the tag in its game name.
    if (haveTool("7z")) {
        ASSERT_TRUE(romgen::writeRom(dir.file("hack.n64"), specOf(3, romgen::Order::LittleEndian)));
        ASSERT_EQ(run("cd " + dir.path().string() + " && 7z a -bd -y -t7z hack.7z hack.n64 >/dev/null"), 0);
        for (const RomEntry& r : rowsOf(dir.file("hack.7z"))) rows.push_back(r);
    }
    // Four plain files plus the two zip entries; a 7z adds a seventh row.
    ASSERT_GE(rows.size(), 6u);
    const std::vector<VerifiedRom> results = verify(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        ASSERT_EQ(results[i].outcome, VerifiedRom::Outcome::Hashed);
        const std::string name = std::string(kestrin::romFileName(rows[i]));
        // The expected status is chosen by file name: every "good…" file is Verified, bad.v64
        // BadDump, hack.n64 Hack, and anything else, such as unknown.z64, Unknown.
        const DumpStatus expected = name.rfind("good", 0) == 0 ? DumpStatus::Verified
            : name == "bad.v64"                                ? DumpStatus::BadDump
            : name == "hack.n64"                               ? DumpStatus::Hack
                                                               : DumpStatus::Unknown;
        EXPECT_EQ(results[i].match.status, expected);
        if (expected == DumpStatus::Verified) {
            EXPECT_EQ(results[i].match.entry->game, "Good Game (World)");
            // The match must come through the SHA-1 of the big-endian form even for files stored
            // byteswapped or word-swapped.
            EXPECT_EQ(results[i].match.by, catalog::MatchedBy::Sha1);
            EXPECT_EQ(catalog::toHex(results[i].hashes.sha1.data(), 20), hashesOf(1).sha1);
        }
    }
    // Present and missing: the unmatched game is reported missing.
    std::vector<catalog::ImageHashes> images;
    // Each result's hashes are paired with its row's file size to make what the tally matches
    // against.
    for (std::size_t i = 0; i < rows.size(); ++i) images.push_back(kestrin::catalogHashes(results[i].hashes, rows[i].fileSize));
    const auto tallies = catalog::tallyGames(catalogs, images);
    ASSERT_EQ(tallies.size(), 1u);
    // Index 3 is the fourth game in DAT order, seed 4, never written; index 0 is the good game,
    // present four times.
    EXPECT_FALSE(tallies[0].present[3]);
    EXPECT_TRUE(tallies[0].present[0]);
    // Seed 4 is always missing; seed 3 is missing as well when no 7z could be made, so 2 instead
    // of 1. Seed 9 counts toward no game.
    EXPECT_EQ(tallies[0].missingCount(), haveTool("7z") ? 1u : 2u);

    // Again: every row from the cache, nothing read.
    for (const VerifiedRom& r : verify(rows)) EXPECT_EQ(r.outcome, VerifiedRom::Outcome::FromCache);
}

// The body changes while size and modification time stay the same, and the cache must not return
// the old hashes.
TEST_F(Verify, AChangeOfContentWithTheSameSizeAndTimeIsStale)
{
    const std::string path = dir.file("game.z64");
    ASSERT_TRUE(romgen::writeRom(path, specOf(1)));
    const auto rows = rowsOf(path);
    ASSERT_EQ(verify(rows)[0].match.status, DumpStatus::Verified);
    const auto before = platform::files::statusOfPath(path);
    ASSERT_TRUE(before);
    // Same size, same header, another body; the modification time put back.
    Bytes other = romgen::makeRom(specOf(1));
    other[other.size() / 2] ^= 0xFF;
    writeFile(path, other);
    {
        // The file is opened for writing only to put the old modification time back, split into
        // whole seconds and nanoseconds (1234567890123 ns becomes 1234 s and 567890123 ns).
        const platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Writing);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(platform::files::setModifiedTime(fd.get(), before->modifiedNs / 1000000000,
                                                     std::uint32_t(before->modifiedNs % 1000000000)));
    }
    // These checks prove size and modification time match the first run, so the re-hash asserted
    // below cannot be explained by either of them.
    const auto after = platform::files::statusOfPath(path);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size, before->size);
    ASSERT_EQ(after->modifiedNs, before->modifiedNs);
    const VerifiedRom again = verify(rows)[0];
    EXPECT_EQ(again.outcome, VerifiedRom::Outcome::Hashed);
    // The changed body has hashes no game carries, so the result is Unknown rather than the cached
    // Verified.
    EXPECT_EQ(again.match.status, DumpStatus::Unknown);
}

// Four images in one solid 7z archive must cost exactly one pass over its packed data.
TEST_F(Verify, TheImagesOfOne7zAreReadInOnePass)
{
    if (!haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    const Scratch src;
    ASSERT_TRUE(romgen::writeRom(src.file("a.v64"), specOf(1, romgen::Order::Byteswapped)));
    ASSERT_TRUE(romgen::writeRom(src.file("b.z64"), specOf(2)));
    ASSERT_TRUE(romgen::writeRom(src.file("c.n64"), specOf(3, romgen::Order::LittleEndian)));
    ASSERT_TRUE(romgen::writeRom(src.file("d.z64"), specOf(9)));
    // -ms=on makes the archive solid and -mx1 keeps compression quick; "." adds every file of src.
    ASSERT_EQ(run("cd " + src.path().string() + " && 7z a -bd -y -t7z -ms=on -mx1 " + dir.file("set.7z") + " . >/dev/null"), 0);
    const auto rows = rowsOf(dir.file("set.7z"));
    ASSERT_EQ(rows.size(), 4u);
    // The counter is process-wide and only grows, so the test compares a difference rather than an
    // absolute value.
    const auto passes = [] { return kestrin::sevenzip::readCounts().dataPasses.load(); };
    const auto before = passes();
    // The cache is off so every entry really has to be read.
    const auto results = verify(rows, false);
    EXPECT_EQ(passes() - before, 1u);
    // The expectations follow the rows in order a, b, c, d: good, baddump, hack, and the
    // uncatalogued seed 9.
    const DumpStatus expected[] = {DumpStatus::Verified, DumpStatus::BadDump, DumpStatus::Hack, DumpStatus::Unknown};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(results[i].outcome, VerifiedRom::Outcome::Hashed);
        EXPECT_EQ(results[i].match.status, expected[i]);
    }
}

// The batch key function must give, row by row, exactly what the single-row function gives, plus
// each archive entry's CRC.
TEST_F(Verify, KeysOfManyRowsAreTheKeysOfEachRowWithTheEntrysCrc)
{
    ASSERT_TRUE(romgen::writeRom(dir.file("plain.z64"), specOf(1)));
    ASSERT_TRUE(pythonZip(dir.file("set.zip"), {{"a.z64", "", romgen::makeRom(specOf(2))}, {"b.z64", "", romgen::makeRom(specOf(3))}}));
    std::vector<RomEntry> rows = rowsOf(dir.file("plain.z64"));
    for (const RomEntry& r : rowsOf(dir.file("set.zip"))) rows.push_back(r);
    if (haveTool("7z")) {
        ASSERT_EQ(run("cd " + dir.path().string() + " && 7z a -bd -y -t7z set.7z plain.z64 >/dev/null"), 0);
        for (const RomEntry& r : rowsOf(dir.file("set.7z"))) rows.push_back(r);
    }
    // One optional key per row, in row order.
    const auto keys = kestrin::imageCacheKeys(rows);
    ASSERT_EQ(keys.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        ASSERT_TRUE(keys[i].has_value());
        EXPECT_EQ(*keys[i], kestrin::imageCacheKey(rows[i]));
        // Every archive entry carries its CRC-32 (the big-endian image's, here
        // where the images are stored big-endian).
        const std::uint32_t seed = rows[i].path == "a.z64" ? 2 : rows[i].path == "b.z64" ? 3 : 1;
        // Only archive rows carry an entry CRC; the seed is picked from the entry path, and
        // plain.z64 is seed 1 whether loose or inside set.7z.
        if (rows[i].inArchive) {
            EXPECT_EQ(keys[i]->entryCrc, hashesOf(seed).crc);
        }
    }
}

TEST_F(Verify, ReadFailuresAreToldPerRowAndStopLeavesTheRestNotRun)
{
    // The file is probed while it exists and deleted afterwards, so its row points at a file that
    // is gone by the time verify reads it.
    const std::string path = dir.file("gone.z64");
    ASSERT_TRUE(romgen::writeRom(path, specOf(1)));
    auto rows = rowsOf(path);
    ASSERT_TRUE(romgen::writeRom(dir.file("b.z64"), specOf(2)));
    rows.push_back(rowsOf(dir.file("b.z64"))[0]);
    fs::remove(pathOf(path));
    auto results = verify(rows);
    EXPECT_EQ(results[0].outcome, VerifiedRom::Outcome::Failed);
    ASSERT_FALSE(results[0].messages.empty());
    // The failure is reported on that row with this exact message text.
    EXPECT_EQ(results[0].messages[0].text, "Error Reading ROM: Create File");
    // A failure on one row does not stop the next: seed 2 still comes back as BadDump.
    EXPECT_EQ(results[1].match.status, DumpStatus::BadDump);

    // The stop flag is already set before the run begins, so no row is run and every result is
    // NotRun.
    std::atomic<int> stop{1};
    kestrin::VerifyOptions options;
    options.catalogs = &catalogs;
    options.useCache = false;
    options.stop = &stop;
    for (const VerifiedRom& r : kestrin::verifyRoms(rows, settings, options))
        EXPECT_EQ(r.outcome, VerifiedRom::Outcome::NotRun);
}

TEST_F(Verify, RenameToCatalogNameNeverReplacesAndMakesNamesSafe)
{
    // A catalog name with every character FAT forbids and a trailing dot.
    catalog::CatalogSet hostile;
    catalog::Catalog dat;
    catalog::CatalogError error;
    // The first name decodes to every FAT-forbidden character plus a trailing ". "; the third
    // begins with a two-byte UTF-8 character.
    ASSERT_TRUE(catalog::parseCatalog(datOf({{5, "A&lt;b&gt;:c&quot;d/e\\f|g?h*i. ", ""},
                                             {6, "Taken Name", ""}, {7, "\xC3\x9C" "ber Game", ""}}),
                                      "h.dat", dat, error)) << error.text();
    hostile.add(std::move(dat));
    catalogs = std::move(hostile);
    ASSERT_TRUE(romgen::writeRom(dir.file("one.v64"), specOf(5, romgen::Order::Byteswapped)));
    ASSERT_TRUE(romgen::writeRom(dir.file("two.z64"), specOf(6)));
    // A file already holding seed 6's target name makes that rename a skip.
    writeFile(dir.file("Taken Name.z64"), Bytes(10, 'x'));
    ASSERT_TRUE(pythonZip(dir.file("pack.zip"), {{"inner.n64", "", romgen::makeRom(specOf(7, romgen::Order::LittleEndian))}}));
    std::vector<RomEntry> rows;
    for (const char* name : {"one.v64", "two.z64", "pack.zip"})
        for (const RomEntry& r : rowsOf(dir.file(name))) rows.push_back(r);
    ASSERT_EQ(rows.size(), 3u);
    const auto verified = verify(rows);
    const auto plans = kestrin::planCatalogRenames(rows, verified, settings);
    // Each forbidden character becomes one underscore ("b>:c" gives "b__c"), the trailing dot and
    // space are dropped, and the extension follows the byte order.
    EXPECT_EQ(plans[0].to, "A_b__c_d_e_f_g_h_i.v64");
    EXPECT_EQ(plans[1].action, kestrin::RenamePlan::Action::Skip);
    EXPECT_EQ(plans[1].reason, "a file of that name exists");
    EXPECT_EQ(plans[2].to, "\xC3\x9C" "ber Game.n64");
    // Renaming the only image in the zip renames the zip too, as the check of the new zip name
    // below shows.
    EXPECT_TRUE(plans[2].renameArchive);

    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    // The last member of the engine context is left null here.
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    const auto results = kestrin::renameToCatalogNames(rows, plans, context);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].done);
    EXPECT_FALSE(results[1].done);
    EXPECT_TRUE(results[2].done);
    EXPECT_TRUE(fs::exists(pathOf(dir.file("A_b__c_d_e_f_g_h_i.v64"))));
    // The existing file keeps its ten bytes, and two.z64 keeps its old name.
    EXPECT_EQ(readFile(dir.file("Taken Name.z64")), Bytes(10, 'x')) << "never replaced";
    EXPECT_TRUE(fs::exists(pathOf(dir.file("two.z64"))));
    const auto inner = rowsOf(dir.file("\xC3\x9C" "ber Game.zip"));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].path, "\xC3\x9C" "ber Game.n64");
    EXPECT_TRUE(notices.notices.empty());
    // The renamed image is still known to the cache under its new name.
    const auto renamedRows = rowsOf(dir.file("A_b__c_d_e_f_g_h_i.v64"));
    // Verifying the renamed file must not hash it again.
    EXPECT_EQ(verify(renamedRows)[0].outcome, VerifiedRom::Outcome::FromCache);
}

// One rom element of a Logiqx DAT for an image by seed.
std::string romXml(std::uint32_t seed, const std::string& name)
{
    // A rom element with size, MD5 and SHA-1 but no CRC; an empty name gives name="", the case
    // where the game's name is used instead.
    const Hashes h = hashesOf(seed);
    return "<rom name=\"" + name + "\" size=\"" + std::to_string(MiB) + "\" md5=\"" + h.md5 + "\" sha1=\"" + h.sha1
        + "\"/>";
}

// Wraps the games in a minimal datafile; EXPECT rather than ASSERT lets the helper return a value.
catalog::CatalogSet catalogOf(const std::string& games)
{
    catalog::CatalogSet set;
    catalog::Catalog dat;
    catalog::CatalogError error;
    EXPECT_TRUE(catalog::parseCatalog("<datafile><header><name>Roms</name></header>" + games + "</datafile>", "r.dat",
                                      dat, error))
        << error.text();
    set.add(std::move(dat));
    return set;
}

// Each file takes its ROM's name in the DAT (the extension its byte order
// calls for), the game's name only where the DAT gives no ROM name.
TEST_F(Verify, RenameNamesEachFileAfterItsRomEntry)
{
    catalogs = catalogOf("<game name=\"Two Roms (World)\">" + romXml(1, "Two Roms (World) (Disk 1).z64")
                         + romXml(2, "Two Roms (World) (Disk 2).z64") + "</game>"
                         + "<game name=\"No Rom Name (USA)\">" + romXml(3, "") + "</game>"
                         + "<game name=\"Dotted\">" + romXml(4, "Odd.Name v1.1") + "</game>"
                         + "<game name=\"Other Ext\">" + romXml(5, "Other (Europe).BIN") + "</game>");
    // Each case gives the file written, its seed and byte order, and the name it must be renamed
    // to.
    const struct {
        const char* file;
        std::uint32_t seed;
        romgen::Order order;
        const char* to;
    } cases[] = {
        {"a.v64", 1, romgen::Order::Byteswapped, "Two Roms (World) (Disk 1).v64"},
        {"b.z64", 2, romgen::Order::BigEndian, "Two Roms (World) (Disk 2).z64"},
        {"c.n64", 3, romgen::Order::LittleEndian, "No Rom Name (USA).n64"},
        {"d.z64", 4, romgen::Order::BigEndian, "Odd.Name v1.1.z64"},
        {"e.v64", 5, romgen::Order::Byteswapped, "Other (Europe).v64"},
    };
    std::vector<RomEntry> rows;
    for (const auto& c : cases) {
        ASSERT_TRUE(romgen::writeRom(dir.file(c.file), specOf(c.seed, c.order)));
        // at(0) throws if the probe yields no row, failing the test instead of reading past the
        // end.
        rows.push_back(rowsOf(dir.file(c.file)).at(0));
    }
    const auto plans = kestrin::planCatalogRenames(rows, verify(rows), settings);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file);
        // The plan's reason is printed when a case is not a rename.
        EXPECT_EQ(plans[i].action, kestrin::RenamePlan::Action::Rename) << plans[i].reason;
        EXPECT_EQ(plans[i].to, cases[i].to);
    }
    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    // Every rename has to succeed, and each target name must then exist.
    for (const auto& result : kestrin::renameToCatalogNames(rows, plans, context)) EXPECT_TRUE(result.done);
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(pathOf(dir.file(c.to)))) << c.to;
}

// Makes an archive of `kind` ("zip" or "7z") holding these entries.
bool makeArchive(const std::string& kind, const Scratch& dir, const std::string& name,
                 const std::vector<std::pair<std::string, Bytes>>& entries)
{
    // Zips are built through the Python helper, each entry with an empty second field.
    if (kind == "zip") {
        std::vector<PyEntry> py;
        for (const auto& [entry, bytes] : entries) py.push_back({entry, "", bytes});
        return pythonZip(dir.file(name), py);
    }
    // For 7z the entries are first written as files in a temporary folder and then added by name;
    // the single quotes keep names with spaces and parentheses, such as "WANTED (world).Z64",
    // whole.
    const Scratch src;
    std::string names;
    for (const auto& [entry, bytes] : entries) {
        writeFile(src.file(entry), bytes);
        names += " '" + entry + "'";
    }
    // Succeeds only when the 7z command exits with 0.
    return run("cd " + src.path().string() + " && 7z a -bd -y -t7z " + dir.file(name) + names + " >/dev/null") == 0;
}

// In an archive, a planned name that another entry already has is a skip in
// the plan, naming the archive, the entry and the entry in the way; a rename
// that rewrites the archive leaves every other image of it known to the cache.
TEST_F(Verify, RenameInsideAnArchiveChecksItsOtherEntriesAndKeepsTheirHashes)
{
    // Seed 1 wants "Wanted (World).z64" and seed 2 wants "Free (World).z64".
    catalogs = catalogOf("<game name=\"Wanted\">" + romXml(1, "Wanted (World).z64") + "</game>"
                         + "<game name=\"Free\">" + romXml(2, "Free (World).z64") + "</game>");
    for (const std::string kind : {"zip", "7z"}) {
        SCOPED_TRACE(kind);
        // Without the 7z tool only the zip case runs.
        if (kind == "7z" && !haveTool("7z")) continue;
        const std::string clash = "clash." + kind, pack = "pack." + kind;
        // "one" would become "Wanted (World).z64", which a text entry already is (in another case).
        ASSERT_TRUE(makeArchive(kind, dir, clash, {{"one.z64", romgen::makeRom(specOf(1))},
                                                   {"WANTED (world).Z64", Bytes(100, 't')},
                                                   {"two.z64", romgen::makeRom(specOf(9))}}));
        std::vector<RomEntry> rows = rowsOf(dir.file(clash));
        // The 100-byte text entry is not an image, so two rows: one.z64 and two.z64.
        ASSERT_EQ(rows.size(), 2u);
        auto plans = kestrin::planCatalogRenames(rows, verify(rows), settings);
        EXPECT_EQ(plans[0].action, kestrin::RenamePlan::Action::Skip);
        // The plan names the item as the archive path, a colon, then the entry.
        EXPECT_EQ(plans[0].item, dir.file(clash) + ":one.z64");
        // The clash is found although the existing entry differs in letter case, and the reason
        // names that entry as it is spelled.
        EXPECT_EQ(plans[0].reason, "the archive already has an entry named WANTED (world).Z64");

        // Three images, one renamed: the other two keep their cached hashes.
        ASSERT_TRUE(makeArchive(kind, dir, pack, {{"a.z64", romgen::makeRom(specOf(2))},
                                                  {"b.z64", romgen::makeRom(specOf(9))},
                                                  {"c.z64", romgen::makeRom(specOf(10))}}));
        rows = rowsOf(dir.file(pack));
        ASSERT_EQ(rows.size(), 3u);
        const auto verified = verify(rows);
        plans = kestrin::planCatalogRenames(rows, verified, settings);
        ASSERT_EQ(plans[0].action, kestrin::RenamePlan::Action::Rename) << plans[0].reason;
        EXPECT_EQ(plans[0].to, "Free (World).z64");
        // The archive's stamp is taken before the rename so a change can be checked afterwards.
        const auto stampBefore = kestrin::cache::stampOfPath(dir.file(pack));
        kestrin::RecordingNotices notices;
        kestrin::RomProgress progress;
        kestrin::EngineContext context{settings, notices, progress, nullptr};
        const auto results = kestrin::renameToCatalogNames(rows, plans, context);
        ASSERT_TRUE(results[0].done) << results[0].failure;
        // A changed stamp shows the archive was rewritten, yet every entry, renamed or not, must
        // still come back FromCache.
        ASSERT_NE(kestrin::cache::stampOfPath(dir.file(pack)), stampBefore) << "the archive was rewritten";
        const auto after = rowsOf(dir.file(pack));
        ASSERT_EQ(after.size(), 3u);
        const auto again = verify(after);
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE(after[i].path);
            EXPECT_EQ(again[i].outcome, VerifiedRom::Outcome::FromCache);
        }
        fs::remove(pathOf(dir.file(clash)));
        fs::remove(pathOf(dir.file(pack)));
    }
}

TEST(CatalogFileName, FatSafeNames)
{
    // max is a length limit for the result, which must never cut a multi-byte character in two.
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"Plain Name (USA)", 200, "Plain Name (USA)"},
        {"a<b>c:d\"e/f\\g|h?i*j", 200, "a_b_c_d_e_f_g_h_i_j"},
        {"Trailing. . ", 200, "Trailing"},
        {"ctl\x01\x1F\x7Fz", 200, "ctlz"},
        {"bad \xFF byte", 200, "bad _ byte"},
        {"\xC3\x9C\xC3\x9C\xC3\x9C", 5, "\xC3\x9C\xC3\x9C"}, // cut at a character boundary
        {"...", 200, ""},
    };
    // Control characters are dropped, an invalid byte becomes an underscore, a 5-byte limit keeps
    // two 2-byte characters (4 bytes), and a name of nothing but dots becomes empty.
    for (const auto& c : cases) EXPECT_EQ(kestrin::safeCatalogFileName(c.in, c.max), c.out) << c.in;
}

// With the system's emulator catalog: an image whose header carries a real
// entry's CRC pair gets that entry as its candidate, and its hash says Unknown.
TEST(VerifyInstalled, HeaderCandidateFromTheRealCatalogThenUnknownByHash)
{
    Scratch dir, cache;
    useCacheFolder(cache.path());
    // nullopt uses the system's data folders, unlike the fixture, which points them at a folder
    // that does not exist.
    useDataFolders(std::nullopt);
    catalog::CatalogSet set;
    catalog::CatalogError error;
    // The test is skipped rather than failed when the emulator catalog cannot be loaded.
    if (!set.addEmulatorCatalog(error)) GTEST_SKIP() << "mupen64plus-data is not installed";
    std::optional<catalog::CatalogEntry> pick;
    // Takes the first entry that has a header CRC pair, is Verified, and has SRAM saves.
    for (std::size_t i = 0; i < set.entryCount(0) && !pick; ++i)
        if (auto e = set.entry(0, i); e.headerCrc && e.status == DumpStatus::Verified && e.saveType == catalog::SaveType::Sram)
            pick = e;
    ASSERT_TRUE(pick);
    // Seed 11 gives a body no entry has, with the chosen entry's header CRC pair copied in.
    romgen::RomSpec spec = specOf(11, romgen::Order::Byteswapped);
    spec.crc1 = (*pick->headerCrc)[0];
    spec.crc2 = (*pick->headerCrc)[1];
    ASSERT_TRUE(romgen::writeRom(dir.file("x.v64"), spec));
    const auto rows = rowsOf(dir.file("x.v64"));
    ASSERT_EQ(rows.size(), 1u);
    // The header alone yields a candidate that is NotChecked, carrying the entry's CRC pair and
    // its emulator save type.
    const catalog::Match candidate = kestrin::headerCandidate(rows[0], set);
    ASSERT_TRUE(candidate.known());
    EXPECT_EQ(candidate.status, DumpStatus::NotChecked);
    EXPECT_EQ(candidate.entry->headerCrc, pick->headerCrc);
    EXPECT_EQ(candidate.emulatorEntry->saveType, catalog::SaveType::Sram);
    kestrin::VerifyOptions options;
    options.catalogs = &set;
    const auto results = kestrin::verifyRoms(rows, kestrin::Settings{}, options);
    // Once hashed, the body matches nothing, so the final status is Unknown and no match is known.
    EXPECT_EQ(results[0].match.status, DumpStatus::Unknown);
    EXPECT_FALSE(results[0].match.known());
}

} // namespace
