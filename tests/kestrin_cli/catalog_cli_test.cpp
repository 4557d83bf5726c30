// kestrin-cli verify and rename --catalog as a script sees them: exit codes,
// lines, JSON, the missing list, the fixdat and a dry run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/catalog/catalog.h"
#include "tests/support/table_cells.h"
#include "tests/archives/fixtures.h"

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

class CatalogCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", scratch.file("cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", scratch.file("nodata").c_str(), 1); // only the DATs given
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
        const std::string sha1 = archtest::capture("sha1sum '" + be + "'").substr(0, 40);
        return "<game name=\"" + name + "\"><rom name=\"" + name + ".z64\" size=\"1048576\" sha1=\"" + sha1 + "\""
            + (status.empty() ? "" : " status=\"" + status + "\"") + "/></game>\n";
    }
    Ran cli(const std::string& args)
    {
        const std::string out = scratch.file("out"), err = scratch.file("err");
        const int status = std::system((std::string(KESTRIN_CLI) + " " + args + " >'" + out + "' 2>'" + err + "'").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }
    Scratch scratch;
    fs::path roms = scratch.path() / "roms";
    std::string datPath = scratch.file("gen.dat");
};

TEST_F(CatalogCli, VerifyLinesSummaryAndExitCodes)
{
    const std::string dat = " --dat '" + datPath + "' ";
    Ran r = cli("verify" + dat + "'" + roms.string() + "'");
    EXPECT_EQ(r.code, 1) << r.err;
    // Columns padded to the widest cell: name, status, catalog name.
    auto columns = [&](const std::string& name) { return testsupport::tableRow(r.out, name); };
    EXPECT_EQ(columns("good.v64"), (std::vector<std::string>{"good.v64", "Verified", "Good \xC3\x9C (World)"})) << r.out;
    EXPECT_EQ(columns("bad.z64"), (std::vector<std::string>{"bad.z64", "Bad Dump", "Bad (USA)"})) << r.out;
    EXPECT_EQ(columns("other.n64"), (std::vector<std::string>{"other.n64", "Unknown"})) << r.out;
    EXPECT_NE(r.out.find("1 verified, 1 bad, 1 unknown, 0 other, 0 not checked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Gen: 2 of 3 games present, 1 missing"), std::string::npos) << r.out;

    // Only verified images: 0. Nothing found: 3. A damaged DAT: 2, naming file and line.
    EXPECT_EQ(cli("verify" + dat + "'" + (roms / "good.v64").string() + "'").code, 0);
    EXPECT_EQ(cli("verify" + dat + "'" + scratch.file("nothing") + "'").code, 3);
    std::ofstream(scratch.file("broken.dat")) << "<datafile>\n<game name=\"x\">\n<rom crc=\"zz\"/>\n";
    r = cli("verify --dat '" + scratch.file("broken.dat") + "' '" + roms.string() + "'");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(scratch.file("broken.dat") + ":"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CatalogCli, JsonMissingAndFixdat)
{
    const std::string fixdat = scratch.file("fix.dat");
    Ran r = cli("verify --json --missing --fixdat '" + fixdat + "' --dat '" + datPath + "' '" + roms.string() + "'");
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
    const std::string args = "rename --catalog --dat '" + datPath + "' ";
    Ran r = cli(args + "--dry-run '" + roms.string() + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("good.v64 -> Good \xC3\x9C (World).v64"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("other.n64: skipped, not in any catalog"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(roms / "good.v64"));
    r = cli(args + "'" + roms.string() + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(roms / "Good \xC3\x9C (World).v64"));
    EXPECT_TRUE(fs::exists(roms / "Bad (USA).z64"));
    EXPECT_FALSE(fs::exists(roms / "good.v64"));
    EXPECT_NE(r.out.find("2 renamed, 1 skipped"), std::string::npos) << r.out;
}

} // namespace
