// kestrin-cli verify and rename --catalog as a script sees them: exit codes,
// lines, JSON, the missing list, the fixdat and a dry run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "common/catalog/catalog.h"
#include "kestrin/engine/digest.h"
#include "tests/support/table_cells.h"
#include "tests/archives/fixtures.h"
#include "tests/support/run_process.h"

#ifdef _WIN32
#include "tests/support/settings_kept_aside.h"
#else
#include <sys/resource.h>
#include "tests/support/held_cache_lock.h"
#endif

namespace {

using archtest::Scratch;
namespace fs = std::filesystem;

struct Ran {
    int code;
    std::string out, err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash of a file's bytes in lower-case hex, through the program's own hash seam.
std::string hexDigest(kestrin::DigestAlgorithm algorithm, const std::string& path)
{
    const std::string bytes = slurp(path);
    kestrin::Digest digest(algorithm);
    std::uint8_t out[20] = {};
    digest.add(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    digest.finish(out);
    const std::size_t size = algorithm == kestrin::DigestAlgorithm::Md5 ? 16 : 20;
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    return hex;
}

class CatalogCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program's own settings and cache (on Windows the registry key is
        // kept aside instead), and only the DATs given.
        environment = {{"XDG_CONFIG_HOME", scratch.file("config")}, {"XDG_CACHE_HOME", scratch.file("cache")},
                       {"XDG_DATA_DIRS", scratch.file("nodata")}};
        fs::create_directories(roms);
        // Good: seed 1 as Byteswapped; bad: seed 2; unknown: seed 3; a missing game.
        image("good.v64", 1, romgen::Order::Byteswapped);
        image("bad.z64", 2, romgen::Order::BigEndian);
        image("other.n64", 3, romgen::Order::LittleEndian);
        std::ofstream dat(datPath);
        dat << "<?xml version=\"1.0\"?>\n<datafile><header><name>Gen</name></header>\n"
            << game("Good \xC3\x9C (World)", 1, "") << game("Bad (USA)", 2, "baddump") << game("Gone (Japan)", 4, "")
            << "</datafile>\n";
    }
    void image(const std::string& name, std::uint32_t seed, romgen::Order order)
    {
        romgen::RomSpec spec;
        spec.size = archtest::MiB;
        spec.order = order;
        spec.seed = seed;
        ASSERT_TRUE(romgen::writeRom((roms / name).string(), spec));
    }
    // A game whose SHA-1 is computed here from the big-endian image.
    std::string game(const std::string& name, std::uint32_t seed, const std::string& status)
    {
        romgen::RomSpec spec;
        spec.size = archtest::MiB;
        spec.seed = seed;
        const std::string be = scratch.file("be.z64");
        EXPECT_TRUE(romgen::writeRom(be, spec));
        const std::string sha1 = hexDigest(kestrin::DigestAlgorithm::Sha1, be);
        return "<game name=\"" + name + "\"><rom name=\"" + name + ".z64\" size=\"1048576\" sha1=\"" + sha1 + "\""
            + (status.empty() ? "" : " status=\"" + status + "\"") + "/></game>\n";
    }
    Ran cli(std::vector<std::string> args)
    {
        const auto r = run(std::move(args));
        return {r.code, r.out, r.err};
    }
    std::string sha1Of(std::uint32_t seed)
    {
        romgen::RomSpec spec;
        spec.size = archtest::MiB;
        spec.seed = seed;
        const std::string be = scratch.file("be.z64");
        EXPECT_TRUE(romgen::writeRom(be, spec));
        return hexDigest(kestrin::DigestAlgorithm::Sha1, be);
    }
    // kestrin-cli with these arguments, as runProcess runs it.
    testsupport::ProcessResult run(std::vector<std::string> args, const testsupport::Trigger& interruptWhen = {},
                                   const std::function<void()>& inChild = {})
    {
        args.insert(args.begin(), KESTRIN_CLI);
        testsupport::RunOptions options;
        options.interruptWhen = interruptWhen;
        options.inChild = inChild;
        for (const auto& [name, value] : environment) options.environment.push_back({name, value});
        return testsupport::runProcess(args, scratch.path().string(), options);
    }
#ifdef _WIN32
    testsupport::SettingsKeptAside settingsAside;
#endif
    std::vector<std::pair<std::string, std::string>> environment;
    Scratch scratch;
    fs::path roms = scratch.path() / "roms";
    std::string datPath = scratch.file("gen.dat");
};

TEST_F(CatalogCli, VerifyLinesSummaryAndExitCodes)
{
    Ran r = cli({"verify", "--dat", datPath, roms.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    // Columns padded to the widest cell: name, status, catalog name.
    auto columns = [&](const std::string& name) { return testsupport::tableRow(r.out, name); };
    EXPECT_EQ(columns("good.v64"), (std::vector<std::string>{"good.v64", "Verified", "Good \xC3\x9C (World)"})) << r.out;
    EXPECT_EQ(columns("bad.z64"), (std::vector<std::string>{"bad.z64", "Bad Dump", "Bad (USA)"})) << r.out;
    EXPECT_EQ(columns("other.n64"), (std::vector<std::string>{"other.n64", "Unknown"})) << r.out;
    EXPECT_NE(r.out.find("1 verified, 1 bad, 1 unknown, 0 other, 0 not checked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Gen: 2 of 3 games present, 1 missing"), std::string::npos) << r.out;

    // Only verified images: 0. Nothing found: 3. A damaged DAT: 2, naming file and line.
    EXPECT_EQ(cli({"verify", "--dat", datPath, (roms / "good.v64").string()}).code, 0);
    EXPECT_EQ(cli({"verify", "--dat", datPath, scratch.file("nothing")}).code, 3);
    std::ofstream(scratch.file("broken.dat")) << "<datafile>\n<game name=\"x\">\n<rom crc=\"zz\"/>\n";
    r = cli({"verify", "--dat", scratch.file("broken.dat"), roms.string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(scratch.file("broken.dat") + ":"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CatalogCli, JsonMissingAndFixdat)
{
    const std::string fixdat = scratch.file("fix.dat");
    Ran r = cli({"verify", "--json", "--missing", "--fixdat", fixdat, "--dat", datPath, roms.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["images"].size(), 3u);
    EXPECT_EQ(json["summary"]["verified"], 1);
    EXPECT_EQ(json["dats"][0]["missing"], 1);
    EXPECT_EQ(json["dats"][0]["missingGames"][0], "Gone (Japan)");
    for (const auto& item : json["images"])
        if (item["path"].get<std::string>().find("good.v64") != std::string::npos) {
            EXPECT_EQ(item["status"], "Verified");
            EXPECT_EQ(item["matchedBy"], "sha1");
        }
    catalog::Catalog fix;
    catalog::CatalogError error;
    ASSERT_TRUE(catalog::loadCatalogFile(fixdat, fix, error)) << error.text();
    ASSERT_EQ(fix.games.size(), 1u);
    EXPECT_EQ(fix.games[0], "Gone (Japan)");
}

TEST_F(CatalogCli, RenameDryRunChangesNothingThenRenames)
{
    const std::vector<std::string> args{"rename", "--catalog", "--dat", datPath};
    auto with = [&args](std::vector<std::string> more) {
        more.insert(more.begin(), args.begin(), args.end());
        return more;
    };
    Ran r = cli(with({"--dry-run", roms.string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("good.v64 -> Good \xC3\x9C (World).v64"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("other.n64: skipped, not in any catalog"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(roms / "good.v64"));
    r = cli(with({roms.string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    // A UTF-8 name as a path (from a plain string Windows would read the ANSI code page).
    const std::string good = "Good \xC3\x9C (World).v64";
    EXPECT_TRUE(fs::exists(roms / fs::path(std::u8string(good.begin(), good.end()))));
    EXPECT_TRUE(fs::exists(roms / "Bad (USA).z64"));
    EXPECT_FALSE(fs::exists(roms / "good.v64"));
    EXPECT_NE(r.out.find("2 renamed, 1 skipped"), std::string::npos) << r.out;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Ctrl+C during a verify: games whose images were never read are not
// claimed missing, so no fixdat is written (an old one stays), and it says so.
TEST_F(CatalogCli, AStoppedVerifyWritesNoFixdatAndSaysSo)
{
    // First a ZIP whose entry fails its CRC: its message marks the run as
    // under way; then images big enough to be still unread.
    romgen::RomSpec spec;
    spec.size = archtest::MiB;
    spec.seed = 1;
    ASSERT_TRUE(archtest::pythonZip(scratch.file("damaged.zip"), {{"d.z64", "", romgen::makeRom(spec), true}}));
    ASSERT_TRUE(archtest::patchEntry(scratch.file("damaged.zip"), "d.z64", {.crc = 0x12345678u}));
    std::vector<std::string> args{"verify", scratch.file("damaged.zip")};
    for (int i = 0; i < 8; ++i) {
        spec.size = 16 * archtest::MiB;
        spec.seed = std::uint32_t(20 + i);
        const std::string path = scratch.file("big" + std::to_string(i) + ".z64");
        ASSERT_TRUE(romgen::writeRom(path, spec));
        args.push_back(path);
    }
    const std::string fixdat = scratch.file("fix.dat");
    std::ofstream(fixdat) << "old";
    args.insert(args.end(), {"--fixdat", fixdat, "--dat", datPath, "--missing"});
    const auto r = run(args, [](const std::string& err) { return err.find("damaged") != std::string::npos; });
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(occurrences(r.err, "the fixdat is not written, as the verify was stopped"), 1u) << r.err;
    EXPECT_NE(r.err.find("stopped:"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(fixdat), "old");
    // Nor does it list or count as missing games whose images it never read.
    EXPECT_NE(r.out.find("missing not counted, as the verify was stopped"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" missing\n"), std::string::npos) << r.out;
}

// A fixdat that cannot be written says why; it goes through a temporary file,
// so a failed write leaves the old fixdat whole and nothing beside it.
TEST_F(CatalogCli, AFixdatThatCannotBeWrittenSaysWhyAndLeavesTheOldOneWhole)
{
    fs::create_directories(scratch.file("out"));
    const std::string kept = scratch.file("out/fix.dat");
    std::ofstream(kept) << "old fixdat";
    const struct {
        const char* what;
        std::string fixdat;
        std::function<void()> inChild;
        const char* reason;
    } cases[] = {
        {"no such folder", scratch.file("none/fix.dat"), {}, "No such file or directory"},
#ifndef _WIN32 // Windows has no file-size limit to set for one process
        {"file size limit", kept,
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             const struct rlimit limit = {64, 64};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         "File too large"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run({"verify", (roms / "good.v64").string(), "--fixdat", c.fixdat, "--dat", datPath}, {}, c.inChild);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.fixdat + ": the fixdat could not be written: " + c.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(kept), "old fixdat");
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(scratch.file("out"))) left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"fix.dat"});
}

// A game of two ROMs with one held is missing, and the fixdat lists just the
// other ROM; a second game listing the held ROM is present. The DAT is
// ClrMamePro text in Latin-1 with a control character in a name, and the
// fixdat is still well-formed XML.
TEST_F(CatalogCli, GamesAreCountedByEveryRomAndTheFixdatIsWellFormed)
{
    const std::string held = sha1Of(1), other = sha1Of(5);
    const std::string dat = scratch.file("latin1.dat");
    std::ofstream(dat, std::ios::binary)
        << "clrmamepro ( name \"Set\" )\n"
        << "game ( name \"Two Roms \xE9\" rom ( name \"first.z64\" size 1048576 sha1 " << held
        << " ) rom ( name \"second.z64\" size 1048576 sha1 " << other << " ) )\n"
        << "game ( name \"Shares \x1B[1m\" rom ( name \"shared.z64\" size 1048576 sha1 " << held << " ) )\n";
    const std::string fixdat = scratch.file("fix.dat");
    const auto r = run({"verify", (roms / "good.v64").string(), "--json", "--missing", "--fixdat", fixdat, "--dat", dat});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["dats"][0]["present"], 1);
    EXPECT_EQ(json["dats"][0]["missingGames"], nlohmann::json::array({"Two Roms \xC3\xA9"}));
#ifndef _WIN32 // no xmllint for the Windows build to run
    EXPECT_EQ(archtest::run("xmllint --noout '" + fixdat + "'"), 0) << slurp(fixdat);
#endif
    catalog::Catalog fix;
    catalog::CatalogError error;
    ASSERT_TRUE(catalog::loadCatalogFile(fixdat, fix, error)) << error.text();
    EXPECT_EQ(fix.games, std::vector<std::string>{"Two Roms \xC3\xA9"});
    ASSERT_EQ(fix.entries.size(), 1u);
    EXPECT_EQ(fix.entries[0].romName, "second.z64");
}

// Another program holding the cache locked: verify waits about the budget
// once (not once per image), says so once, and gives what an uncached run gives.
TEST_F(CatalogCli, ALockedCacheCostsOneWaitAndIsToldOnce)
{
#ifdef _WIN32
    GTEST_SKIP() << "the lock is held by python3's sqlite3, which this Windows test run lacks";
#else
    const Ran first = cli({"verify", (roms / "good.v64").string(), "--dat", datPath}); // makes the cache
    ASSERT_EQ(first.code, 0) << first.err;
    std::vector<std::string> args{"verify"};
    for (int i = 0; i < 5; ++i) {
        const std::string name = "new" + std::to_string(i) + ".z64";
        image(name, std::uint32_t(40 + i), romgen::Order::BigEndian);
        args.push_back((roms / name).string());
    }
    args.push_back((roms / "bad.z64").string());
    args.insert(args.end(), {"--dat", datPath});
    const std::string busy = "the cache is busy (another program holds it locked): this run is not cached";
    testsupport::ProcessResult locked;
    double seconds = 0;
    {
        const testsupport::HeldCacheLock lock(scratch.file("cache") + "/Hollin/Kestrin/cache.sqlite");
        ASSERT_TRUE(lock.held()) << "python3 with sqlite3 is needed";
        const auto start = std::chrono::steady_clock::now();
        locked = run(args);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_LT(seconds, 15.0) << "one wait for the run, not one per image";
    EXPECT_EQ(occurrences(locked.err, busy), 1u) << locked.err;
    const auto free = run(args); // the lock gone: cached again
    EXPECT_EQ(occurrences(free.err, busy), 0u) << free.err;
    EXPECT_EQ(locked.code, free.code);
    EXPECT_EQ(locked.out, free.out);
    EXPECT_NE(free.out.find("1 bad, 5 unknown"), std::string::npos) << free.out;
#endif
}

// rename --catalog names each file after its ROM in the DAT: both ROMs of a
// two-ROM game are renamed; a name another entry of the same archive has is
// a skip that names the archive and the entry; the summary counts all three.
TEST_F(CatalogCli, RenameUsesRomNamesAndSkipsAClashInsideAnArchive)
{
    const std::string dat = scratch.file("pair.dat");
    romgen::RomSpec spec;
    spec.size = archtest::MiB;
    spec.seed = 4;
    std::ofstream(dat) << "<datafile><header><name>Pair</name></header><game name=\"Pair (World)\">"
                       << "<rom name=\"Pair (World) (Disk 1).z64\" size=\"1048576\" sha1=\"" << sha1Of(1) << "\"/>"
                       << "<rom name=\"Pair (World) (Disk 2).z64\" size=\"1048576\" sha1=\"" << sha1Of(2) << "\"/>"
                       << "</game><game name=\"Zipped\"><rom name=\"Zipped (World).z64\" size=\"1048576\" sha1=\"" << sha1Of(4)
                       << "\"/></game></datafile>";
    ASSERT_TRUE(archtest::pythonZip((roms / "pack.zip").string(),
                                    {{"in.z64", "", romgen::makeRom(spec)}, {"other.z64", "", romgen::makeRom(spec)},
                                     {"Zipped (World).z64", "", archtest::makeImage(archtest::MiB, romgen::Order::BigEndian, 9)}}));
    const Ran r = cli({"rename", "--catalog", roms.string(), "--dat", dat});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("good.v64 -> Pair (World) (Disk 1).v64"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bad.z64 -> Pair (World) (Disk 2).z64"), std::string::npos) << r.out;
    for (const char* entry : {":in.z64", ":other.z64"})
        EXPECT_NE(r.out.find((roms / "pack.zip").string() + entry
                             + ": skipped, the archive already has an entry named Zipped (World).z64"),
                  std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("2 renamed, 4 skipped, 0 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(roms / "Pair (World) (Disk 1).v64"));
    EXPECT_TRUE(fs::exists(roms / "Pair (World) (Disk 2).z64"));
}

// verify refuses an entry whose stronger hash differs, whichever weaker one agrees.
TEST_F(CatalogCli, AnEntryWhoseStrongerHashDiffersIsNoMatch)
{
    romgen::RomSpec spec;
    spec.size = archtest::MiB;
    spec.seed = 1;
    const std::string be = scratch.file("be1.z64");
    ASSERT_TRUE(romgen::writeRom(be, spec));
    const std::string md5 = hexDigest(kestrin::DigestAlgorithm::Md5, be);
    const std::string bytes = slurp(be);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    const std::string sha1 = sha1Of(1);
    ASSERT_EQ(md5.size(), 32u);

    std::string otherSha1 = sha1, otherMd5 = md5;
    otherSha1[0] = otherSha1[0] == '0' ? '1' : '0';
    otherMd5[0] = otherMd5[0] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string attributes;
        const char* status;
    } cases[] = {
        {"md5 agrees, sha1 differs", "md5=\"" + md5 + "\" sha1=\"" + otherSha1 + "\"", "Unknown"},
        {"crc agrees, md5 differs", "size=\"1048576\" crc=\"" + std::string(crc) + "\" md5=\"" + otherMd5 + "\"", "Unknown"},
        {"md5 alone agrees", "md5=\"" + md5 + "\"", "Verified"},
        {"all agree", "crc=\"" + std::string(crc) + "\" md5=\"" + md5 + "\" sha1=\"" + sha1 + "\"", "Verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dat = scratch.file("one.dat");
        std::ofstream(dat) << "<datafile><game name=\"One\"><rom name=\"one.z64\" " << c.attributes << "/></game></datafile>";
        const auto r = run({"verify", "--json", (roms / "good.v64").string(), "--dat", dat});
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json["images"][0]["status"], c.status) << r.out;
    }
}

} // namespace
