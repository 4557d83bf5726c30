// kestrin-cli's catalog options as a user types them: --dat anywhere, the
// stored DAT Files, a header candidate's name, verify's JSON beside info's,
// the line every exit 1 has, and names from catalogs and files that must not
// drive the terminal (bidirectional controls, C1, DEL, bytes that are not UTF-8).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/archives/fixtures.h"
#include "tests/support/catalog_fixtures.h"
#include "tests/support/run_process.h"
#include "tests/support/table_cells.h"

namespace {

using archtest::Scratch;
using testsupport::ProcessResult;
namespace fs = std::filesystem;

// File names: one plain, one that is not UTF-8 and holds ESC, one holding DEL
// and the 8-bit CSI (U+009B) in valid UTF-8.
const std::string GoodName = "good.z64";
const std::string HostileName = "caf\xE9 \x1b[2J.v64";
const std::string C1Name = "del\x7F csi\xC2\x9B" "31m.n64";
// What printable() makes of the hostile one.
const std::string HostileShown = "caf\\351 \\033[2J.v64";

// The DAT's game for good.z64 and the emulator catalog's candidate for the
// hostile image's header pair: right-to-left override, isolates, a line
// separator, DEL and C1 in the names.
const std::string DatGame = "Good \xE2\x80\xAE" "dlroW\xE2\x80\xAC (\xE2\x81\xA6" "USA\xE2\x81\xA9)";
const std::string DatGameShown = "Good \\342\\200\\256dlroW\\342\\200\\254 (\\342\\201\\246USA\\342\\201\\251)";
const std::string CandidateGame = "Cand\xE2\x80\xA8idate \xC2\x9B" "2J\x7F (U) [!]";
const std::string CandidateShown = "Cand\\342\\200\\250idate \\302\\2332J\\177 (U) [!]";

class CatalogOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", scratch.file("cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (scratch.path() / "data").c_str(), 1);
        fs::create_directories(roms);
        good = spec(1, 0x11111111, 0x22222222, romgen::Order::BigEndian);
        hostile = spec(2, 0x33333333, 0x44444444, romgen::Order::Byteswapped);
        plain = spec(3, 0x55555555, 0x66666666, romgen::Order::LittleEndian);
        ASSERT_TRUE(romgen::writeRom((roms / GoodName).string(), good));
        ASSERT_TRUE(romgen::writeRom((roms / HostileName).string(), hostile));
        ASSERT_TRUE(romgen::writeRom((roms / C1Name).string(), plain));
        const romgen::RomSpec gone = spec(4, 0x77777777, 0x88888888, romgen::Order::BigEndian);
        writeText(datPath, catalogtest::logiqxDat("Gen", catalogtest::logiqxGame(catalogtest::bigEndianSums(good), DatGame) +
                                                             catalogtest::logiqxGame(catalogtest::bigEndianSums(gone),
                                                                                     "Gone (Japan)")));
        // Listed under another image's MD5: only the header pair points here.
        const fs::path ini = scratch.path() / "data" / "games" / "mupen64plus" / "mupen64plus.ini";
        fs::create_directories(ini.parent_path());
        writeText(ini.string(), catalogtest::emulatorEntry(catalogtest::bigEndianSums(gone), CandidateGame, hostile,
                                                           "SaveType=SRAM\nPlayers=2\n"));
    }
    static romgen::RomSpec spec(std::uint32_t seed, std::uint32_t crc1, std::uint32_t crc2, romgen::Order order)
    {
        romgen::RomSpec s;
        s.size = archtest::MiB;
        s.seed = seed;
        s.crc1 = crc1;
        s.crc2 = crc2;
        s.order = order;
        return s;
    }
    static void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    ProcessResult cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), KESTRIN_CLI);
        return testsupport::runProcess(args, scratch.path().string());
    }
    std::string rom(const std::string& name) const { return (roms / name).string(); }
    static nlohmann::json parsed(const ProcessResult& r)
    {
        const auto json = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r.out << r.err;
        return json;
    }
    static std::vector<std::string> row(const std::string& out, const std::string& name)
    {
        return testsupport::tableRow(out, name);
    }
    // The verify --json item whose path ends in `name`.
    static nlohmann::json imageOf(const nlohmann::json& verify, const std::string& name)
    {
        for (const auto& item : verify["images"]) {
            const std::string path = item["path"].get<std::string>();
            if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
                return item;
        }
        ADD_FAILURE() << "no image " << name << " in " << verify.dump();
        return {};
    }

    Scratch scratch;
    fs::path roms = scratch.path() / "roms";
    std::string datPath = scratch.file("gen.dat");
    romgen::RomSpec good, hostile, plain;
};

// One value per --dat (and per --entry), wherever it stands: the words after
// it are images, never more catalogs.
TEST_F(CatalogOptions, DatTakesOneValueAnywhereOnTheLine)
{
    std::ofstream(scratch.file("second.dat")) << catalogtest::logiqxDat("Second", "");
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && zip -q ../pack.zip " + GoodName + " && zip -q ../pack2.zip " +
                            GoodName),
              0);
    const std::string d = datPath, a = rom(GoodName), b = rom(HostileName);
    const std::string pack = scratch.file("pack.zip"), pack2 = scratch.file("pack2.zip");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out; // each must be on stdout
    };
    const std::string verified = DatGameShown; // only a hash of the DAT names it
    const Case cases[] = {
        {{"verify", "--dat", d, a, b}, 1, {verified, HostileShown}},
        {{"verify", "--dat=" + d, a, b}, 1, {verified, HostileShown}},
        {{"verify", a, "--dat", d, b}, 1, {verified, HostileShown}},
        {{"verify", a, b, "--dat", d}, 1, {verified, HostileShown}},
        {{"verify", "--dat", d, "--dat", scratch.file("second.dat"), a}, 0, {verified, "Gen: 1 of 2", "Second: 0 of 0"}},
        {{"verify", "--dat", d, roms.string(), "--json"}, 1, {"\"images\"", "caf\xEF\xBF\xBD"}},
        {{"rename", "--catalog", "--dat", d, a, b, "--dry-run"}, 0, {GoodName + " -> ", HostileShown + ": skipped"}},
        {{"info", "--dat", d, a, b}, 0, {"Path:             " + a, "Path:             " + rom("caf\\351 \\033[2J.v64")}},
        {{"info", "--entry", GoodName, pack, pack2}, 0, {"Path:             " + pack + ":", pack2 + ":" + GoodName}},
        {{"info", pack, "--entry", GoodName, "--dat", d, pack2}, 0, {"Game:            " + DatGameShown, pack2 + ":"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        const ProcessResult r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        EXPECT_EQ(r.err.find("not a ROM catalog"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
    }
    // Without a value it is a usage error, as any option's.
    EXPECT_EQ(cli({"verify", a, "--dat"}).code, 2);
}

// The DAT Files the window stores are the command line's too: used by default,
// left out on request, shown and set by settings, each file counted once.
TEST_F(CatalogOptions, StoredDatFilesAreUsedShownAndSet)
{
    const std::string a = rom(GoodName);
    // Not stored yet: nothing names good.z64.
    ProcessResult r = cli({"verify", a});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(row(r.out, GoodName), (std::vector<std::string>{GoodName, "Unknown"})) << r.out;

    // A relative name is stored absolute, a repeat once; what is no catalog is refused.
    ASSERT_EQ(cli({"settings", "set", "DatFiles", "gen.dat", datPath, "./gen.dat"}).code, 0);
    EXPECT_EQ(cli({"settings", "set", "datfiles", a}).code, 1);
    r = cli({"settings", "show"});
    EXPECT_NE(r.out.find("\nDatFiles=" + datPath + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DatFiles=", r.out.find("DatFiles=") + 1), std::string::npos) << "one line per file: " << r.out;
    EXPECT_EQ(parsed(cli({"settings", "show", "--json"}))["DatFiles"], nlohmann::json::array({datPath}));

    r = cli({"verify", a});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(row(r.out, GoodName), (std::vector<std::string>{GoodName, "Verified", DatGameShown})) << r.out;
    EXPECT_NE(r.out.find("Gen: 1 of 2 games present, 1 missing"), std::string::npos) << r.out;
    // The stored list alone feeds --missing and --fixdat.
    r = cli({"verify", "--missing", a});
    EXPECT_NE(r.out.find("\n  Gone (Japan)\n"), std::string::npos) << r.out;
    // Given again with --dat (by another name), the file still counts once.
    const auto both = parsed(cli({"verify", "--json", "--dat", "./gen.dat", a}));
    EXPECT_EQ(both["dats"].size(), 1u) << both.dump();
    EXPECT_EQ(parsed(cli({"info", "--json", a}))[0]["catalog"]["game"], DatGame);
    EXPECT_NE(cli({"rename", "--catalog", "--dry-run", a}).out.find(GoodName + " -> "), std::string::npos);

    // Left out on request.
    r = cli({"verify", "--no-stored-dats", a});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(row(r.out, GoodName), (std::vector<std::string>{GoodName, "Unknown"})) << r.out;
    EXPECT_EQ(r.out.find("Gen:"), std::string::npos) << r.out;
    EXPECT_EQ(cli({"verify", "--no-stored-dats", "--missing", a}).code, 2);
    EXPECT_TRUE(parsed(cli({"info", "--json", "--no-stored-dats", a}))[0]["catalog"]["game"].is_null());

    // A stored file that has gone is told with its reason and left out; the run fails.
    const std::string moved = scratch.file("d\xE9j\xE0.dat"); // not UTF-8
    fs::rename(datPath, moved);
    r = cli({"verify", a});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(datPath + ": cannot be read: No such file or directory (a stored DAT file; left out)"),
              std::string::npos) << r.err;
    EXPECT_EQ(row(r.out, GoodName), (std::vector<std::string>{GoodName, "Unknown"})) << r.out;

    // Names that are not UTF-8: escaped in text, exact bytes beside them in JSON.
    ASSERT_EQ(cli({"settings", "set", "DatFiles", moved}).code, 0);
    EXPECT_NE(cli({"settings", "show"}).out.find("DatFiles=" + scratch.file("d\\351j\\340.dat") + "\n"), std::string::npos);
    const auto shown = parsed(cli({"settings", "show", "--json"}));
    // (The scratch folder's own name is plain ASCII.)
    EXPECT_EQ(shown["DatFilesBytes"], nlohmann::json::array({scratch.path().string() + "/d%E9j%E0.dat"}));
    EXPECT_EQ(cli({"verify", a}).code, 0);
    // The same for the folder, which settings show printed raw before.
    fs::create_directories(scratch.path() / "r\xE9\x1b[7m");
    ASSERT_EQ(cli({"settings", "set", "RomsDir", scratch.file("r\xE9\x1b[7m")}).code, 0);
    EXPECT_NE(cli({"settings", "show"}).out.find("RomsDir=" + scratch.file("r\\351\\033[7m") + "\n"), std::string::npos);
    EXPECT_EQ(parsed(cli({"settings", "show", "--json"}))["RomsDirBytes"], scratch.file("r%E9%1B[7m"));

    // "" empties the list.
    ASSERT_EQ(cli({"settings", "set", "DatFiles", ""}).code, 0);
    EXPECT_NE(cli({"settings", "show"}).out.find("\nDatFiles=\n"), std::string::npos);
    EXPECT_EQ(cli({"verify", a}).code, 1);

    // --help says where the catalogs come from.
    for (const char* command : {"verify", "rename", "info"}) {
        const ProcessResult help = cli({command, "--help"});
        EXPECT_NE(help.out.find("--no-stored-dats"), std::string::npos) << command;
        EXPECT_NE(help.out.find("--dat FILE"), std::string::npos) << command;
    }
    EXPECT_NE(cli({"--help"}).out.find("settings set DatFiles"), std::string::npos);
}

// An image no hash matches is named after its header's candidate, marked as
// one, in verify and info, in text and JSON; a hash match is no candidate.
TEST_F(CatalogOptions, AHeaderCandidateIsNamedAndMarked)
{
    const std::string a = rom(GoodName), b = rom(HostileName), c = rom(C1Name);
    ProcessResult r = cli({"verify", "--dat", datPath, a, b, c});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(row(r.out, HostileShown),
              (std::vector<std::string>{HostileShown, "Unknown (candidate by header CRC)", CandidateShown}))
        << r.out;
    EXPECT_EQ(row(r.out, GoodName), (std::vector<std::string>{GoodName, "Verified", DatGameShown})) << r.out;
    EXPECT_EQ(row(r.out, "del\\177"), (std::vector<std::string>{"del\\177 csi\\302\\23331m.n64", "Unknown"})) << r.out;

    const auto verify = parsed(cli({"verify", "--json", "--dat", datPath, a, b, c}));
    struct Expect {
        std::string name;
        nlohmann::json status, game, candidate, matchedBy, catalog, saveType;
    };
    const Expect expected[] = {
        {GoodName, "Verified", DatGame, false, "sha1", "Gen", nullptr},
        {"caf\xEF\xBF\xBD \x1b[2J.v64", "Unknown", CandidateGame, true, "header", "mupen64plus.ini", "SRAM"},
        {C1Name, "Unknown", nullptr, false, nullptr, nullptr, nullptr},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        const nlohmann::json item = imageOf(verify, e.name);
        EXPECT_EQ(item["status"], e.status);
        EXPECT_EQ(item["game"], e.game);
        EXPECT_EQ(item["candidateByHeader"], e.candidate);
        EXPECT_EQ(item["matchedBy"], e.matchedBy);
        EXPECT_EQ(item["catalog"], e.catalog);
        EXPECT_EQ(item["saveType"], e.saveType);
    }

    // info: the same name and mark, and the same null where nothing is known.
    const auto info = parsed(cli({"info", "--json", "--dat", datPath, b, c}));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0]["catalog"]["game"], CandidateGame);
    EXPECT_EQ(info[0]["catalog"]["candidateByHeader"], true);
    EXPECT_EQ(info[0]["catalog"]["status"], "Unknown");
    EXPECT_EQ(info[0]["catalog"]["saveType"], "SRAM");
    EXPECT_EQ(info[0]["display"]["Catalog"]["Status"], "Unknown (candidate by header CRC)");
    EXPECT_TRUE(info[1]["catalog"]["game"].is_null());
    EXPECT_TRUE(info[1]["catalog"]["saveType"].is_null());
    EXPECT_EQ(info[1]["catalog"]["candidateByHeader"], false);
    r = cli({"info", b});
    EXPECT_NE(r.out.find("  Game:            " + CandidateShown + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Status:          Unknown (candidate by header CRC)\n"), std::string::npos) << r.out;
}

// verify --json carries a name's exact bytes as list and info do, and the
// same form for what is absent.
TEST_F(CatalogOptions, VerifyJsonHasTheBytesOfNamesThatAreNotUtf8)
{
    const std::string packName = "p\xE4" "ck.zip";
    ASSERT_EQ(archtest::run("cd '" + roms.string() + "' && zip -q '../" + packName + "' " + GoodName), 0);
    const std::string pack = scratch.file(packName);
    const auto verify = parsed(cli({"verify", "--json", "--dat", datPath, rom(HostileName), pack, rom(GoodName)}));
    ASSERT_EQ(verify["images"].size(), 3u) << verify.dump();
    const auto& hostileItem = verify["images"][0];
    EXPECT_EQ(hostileItem["pathBytes"], roms.string() + "/caf%E9 %1B[2J.v64");
    const auto& packed = verify["images"][1];
    EXPECT_EQ(packed["pathBytes"], scratch.path().string() + "/p%E4ck.zip");
    EXPECT_EQ(packed["entry"], GoodName);
    EXPECT_FALSE(packed.contains("entryBytes"));
    EXPECT_EQ(packed["status"], "Verified");
    EXPECT_FALSE(verify["images"][2].contains("pathBytes")) << "UTF-8 names have none";

    // The same image through info: the same bytes field, the same null save type.
    const auto info = parsed(cli({"info", "--json", "--dat", datPath, rom(HostileName), rom(GoodName)}));
    EXPECT_EQ(info[0]["pathBytes"], hostileItem["pathBytes"]);
    EXPECT_EQ(info[1]["catalog"]["saveType"], verify["images"][2]["saveType"]);
    EXPECT_TRUE(info[1]["catalog"]["saveType"].is_null());
}

// Every exit 1 of verify has its line on stderr, --quiet or not; a file that
// cannot be read says why, in words that do not follow the locale.
TEST_F(CatalogOptions, EveryExitOneSaysWhy)
{
    const std::string a = rom(GoodName), b = rom(HostileName), c = rom(C1Name);
    std::ofstream(scratch.file("bad.dat")) << catalogtest::logiqxDat(
        "Bad", "  <game name=\"B\">\n    <rom name=\"b\" size=\"1048576\" sha1=\"" +
                   catalogtest::bigEndianSums(hostile).sha1 + "\" status=\"baddump\"/>\n  </game>\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err; // "" : stderr must be empty
    };
    const std::string bad = scratch.file("bad.dat");
    const Case cases[] = {
        {{"verify", "--dat", datPath, a}, 0, ""},
        {{"verify", "--dat", datPath, a, c}, 1, "kestrin-cli: 1 of 2 images not verified: 1 unknown\n"},
        {{"-q", "verify", "--dat", datPath, c}, 1, "kestrin-cli: 1 of 1 image not verified: 1 unknown\n"},
        {{"verify", "--dat", datPath, "--dat", bad, a, b, c}, 1,
         "kestrin-cli: 2 of 3 images not verified: 1 bad, 1 unknown\n"},
        {{"verify", "--dat", scratch.file("none.dat"), a}, 2,
         "kestrin-cli: " + scratch.file("none.dat") + ": cannot be read: No such file or directory\n"},
        {{"verify", "--dat", a + "/x.dat", a}, 2, "kestrin-cli: " + a + "/x.dat: cannot be read: Not a directory\n"},
        {{"info", "--dat", scratch.file("none.dat"), a}, 2, ": cannot be read: No such file or directory\n"},
    };
    for (const Case& cs : cases) {
        std::string line;
        for (const auto& arg : cs.args) line += " " + arg;
        SCOPED_TRACE(line);
        // Under a locale that would translate strerror, if the machine has one.
        const ProcessResult r = testsupport::runProcess(
            [&] {
                std::vector<std::string> argv{KESTRIN_CLI};
                argv.insert(argv.end(), cs.args.begin(), cs.args.end());
                return argv;
            }(),
            scratch.path().string(), {}, std::chrono::seconds(120), [] {
                ::setenv("LC_ALL", "de_DE.UTF-8", 1);
                ::setenv("LANGUAGE", "de", 1);
            });
        EXPECT_EQ(r.code, cs.code) << r.err;
        if (cs.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(cs.err), std::string::npos) << r.err;
    }
}

// Catalog names and file names reach the terminal escaped: bidirectional
// controls and separators in text as octal bytes, DEL, C1 and them as \uXXXX
// in every JSON output; the JSON still reads back to the exact names.
TEST_F(CatalogOptions, ControlsInNamesNeverReachTheTerminalRaw)
{
    const std::string a = rom(GoodName), b = rom(HostileName), c = rom(C1Name);
    const std::string rawOnes[] = {"\x7F", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\xAC", "\xE2\x81\xA6", "\xE2\x81\xA9",
                                   "\xE2\x80\xA8", "\x1b"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> escaped; // each must be on stdout
    };
    const Case cases[] = {
        {{"verify", "--dat", datPath, a, b, c}, {DatGameShown, CandidateShown, "del\\177 csi\\302\\23331m.n64"}},
        {{"info", "--dat", datPath, a, b, c}, {DatGameShown, CandidateShown}},
        {{"verify", "--json", "--dat", datPath, a, b, c},
         {"Good \\u202edlroW\\u202c (\\u2066USA\\u2069)", "Cand\\u2028idate \\u009b2J\\u007f (U) [!]",
          "del\\u007f csi\\u009b31m.n64"}},
        {{"info", "--json", "--dat", datPath, a, b, c}, {"Good \\u202edlroW\\u202c", "Cand\\u2028idate \\u009b2J\\u007f"}},
        {{"list", "--json", roms.string()}, {"del\\u007f csi\\u009b31m.n64"}},
        {{"list", roms.string()}, {"del\\177 csi\\302\\23331m.n64"}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.args[0] + (cs.args.size() > 1 ? " " + cs.args[1] : ""));
        const ProcessResult r = cli(cs.args);
        for (const std::string& raw : rawOnes) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
        for (const std::string& text : cs.escaped) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // Escaped, not lost: a JSON reader gets the names back whole.
    const auto verify = parsed(cli({"verify", "--json", "--dat", datPath, a, b, c}));
    EXPECT_EQ(imageOf(verify, GoodName)["game"], DatGame);
    EXPECT_EQ(imageOf(verify, C1Name)["path"], c);
    EXPECT_EQ(imageOf(verify, "caf\xEF\xBF\xBD \x1b[2J.v64")["game"], CandidateGame);
}

} // namespace
