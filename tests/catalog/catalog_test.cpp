// ROM catalogs read from generated text in all three formats: the same games
// match the same way, damage is told by file and line and changes nothing, a
// DAT of 50,000 games loads whole; and the real emulator catalog, when the
// system has it, parses and resolves its references.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include <unistd.h>

#ifdef _WIN32
#include <pugixml.hpp>
#else
#include <sys/wait.h>
#endif

#include "common/catalog/catalog.h"
#include "common/catalog/emulator_catalog.h"
#include "common/platform/files.h"

namespace {

using namespace catalog;

// One catalog entry of the fixtures, hashes made up by the test.
struct Game {
    // Each writer below uses this three ways: as the game name, as the description, and with
    // ".z64" appended as the ROM name.
    std::string name;
    // makeGame makes this a whole number of MiB, from 1 to 8.
    std::uint64_t size;
    std::uint32_t crc;
    Md5 md5;
    Sha1 sha1;
    std::string status; // Logiqx status attribute / ClrMamePro flags
};

// Gives the same made-up hashes for the same seed on every run, so the Logiqx and ClrMamePro texts
// built from one fixture list describe identical images.
Game makeGame(const std::string& name, std::uint32_t seed, const std::string& status = "")
{
    std::mt19937 random(seed);
    // The size is (1 + seed % 8) MiB: seed 3 gives 4 << 20 = 4194304 bytes, and seed 8 wraps back
    // to 1 MiB. The CRC is the generator's first draw.
    Game g{name, std::uint64_t(1 + seed % 8) << 20, std::uint32_t(random()), {}, {}, status};
    // The MD5 bytes come from the next draws and the SHA-1 bytes from the draws after them, so
    // reordering these lines changes every fixture's hashes.
    for (auto& b : g.md5) b = std::uint8_t(random());
    for (auto& b : g.sha1) b = std::uint8_t(random());
    return g;
}

std::string crcHex(std::uint32_t crc)
{
    // The CRC is split most significant byte first, so toHex writes it in reading order:
    // 0xDEADBEEF becomes the bytes DE AD BE EF.
    const std::uint8_t b[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    return toHex(b, 4);
}

// Escapes only what would end a double-quoted attribute or start markup. Other bytes, control
// bytes included, pass through unchanged.
std::string xmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        // The ampersand is checked first, so the entities this loop writes are never escaped a
        // second time.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Builds a Logiqx datafile with one game element per fixture. Each game holds a description and a
// single rom carrying size, CRC, MD5, SHA-1 and, if set, a status.
std::string logiqx(const std::vector<Game>& games, const std::string& datName = "Test Set")
{
    // datName is inserted without escaping, so callers pass only plain names.
    std::string x = "<?xml version=\"1.0\"?>\n<datafile>\n\t<header>\n\t\t<name>" + datName + "</name>\n\t</header>\n";
    for (const Game& g : games) {
        x += "\t<game name=\"" + xmlEscape(g.name) + "\">\n\t\t<description>" + xmlEscape(g.name) + "</description>\n";
        // The status attribute is written only when the fixture has one, which leaves most ROMs at
        // the parser's default status.
        x += "\t\t<rom name=\"" + xmlEscape(g.name) + ".z64\" size=\"" + std::to_string(g.size) + "\" crc=\"" + crcHex(g.crc)
            + "\" md5=\"" + toHex(g.md5.data(), 16) + "\" sha1=\"" + toHex(g.sha1.data(), 20) + "\""
            + (g.status.empty() ? "" : " status=\"" + g.status + "\"") + "/>\n\t</game>\n";
    }
    return x + "</datafile>\n";
}

// Builds the same games as ClrMamePro text. Names go inside quotes without escaping, so a name
// holding a quote or a line break cannot be written in this form.
std::string clrMamePro(const std::vector<Game>& games)
{
    std::string t = "clrmamepro (\n\tname \"Test Set\"\n\tversion 1\n)\n\n";
    for (const Game& g : games) {
        // The status goes out as a "flags" word inside the rom block, where the Logiqx writer uses
        // an attribute.
        t += "game (\n\tname \"" + g.name + "\"\n\tdescription \"" + g.name + "\"\n\trom ( name \"" + g.name
            + ".z64\" size " + std::to_string(g.size) + " crc " + crcHex(g.crc) + " md5 " + toHex(g.md5.data(), 16)
            + " sha1 " + toHex(g.sha1.data(), 20) + (g.status.empty() ? "" : " flags " + g.status) + " )\n)\n\n";
    }
    return t;
}

// Aggregate order: size, CRC-32, MD5, SHA-1, as a dumped image would report them.
ImageHashes hashesOf(const Game& g) { return {g.size, g.crc, g.md5, g.sha1}; }

// Parses text as if it came from a file called name. A parse failure is recorded without stopping
// the test, and whatever the catalog holds is still returned, so later assertions report the
// damage.
Catalog parsed(const std::string& text, const std::string& name = "test.dat")
{
    Catalog c;
    CatalogError error;
    // A non-fatal check is used because GoogleTest's fatal assertions may only appear in functions
    // that return void.
    EXPECT_TRUE(parseCatalog(text, name, c, error)) << error.text();
    return c;
}

// Built once and shared by every test. Seeds 1 to 5 give sizes of 2 to 6 MiB. The list covers a
// plain verified game, a baddump status, a hack tag, a non-ASCII name and a nodump that no catalog
// keeps.
const std::vector<Game>& fixtureGames()
{
    static const std::vector<Game> games = {
        makeGame("Alpha Racer (Europe)", 1),
        makeGame("Beta Quest (USA)", 2, "baddump"),
        makeGame("Gamma Golf (Japan) [h1C]", 3),
        makeGame("Delta \xC3\x9C" "ber (Germany)", 4), // non-ASCII name
        makeGame("Epsilon (USA)", 5, "nodump"),
    };
    return games;
}

TEST(Catalog, StatusWordsFollowTheNameTags)
{
    // Each row pairs a game name with the status its bracket tags should give, or with nothing
    // when no tag is recognised.
    const struct {
        const char* name;
        std::optional<DumpStatus> status;
    } cases[] = {
        {"Game (U) [!]", DumpStatus::Verified},
        {"Game (U) [b1]", DumpStatus::BadDump},
        {"Game (U) [o2]", DumpStatus::Overdump},
        {"Game (U) [h1C]", DumpStatus::Hack},
        {"Game (U) [hI]", DumpStatus::Hack},
        {"Game (U) [t1]", DumpStatus::Trained},
        {"Game (U) [t1][f1] (PAL-NTSC)", DumpStatus::Trained}, // the worse tag wins
        {"Game (U) [f2]", DumpStatus::Fixed},
        {"Game (U) [T+Ita_someone]", DumpStatus::Translated},
        {"Game (U) [a1]", DumpStatus::Alternate},
        {"Game (U) [b1][!]", DumpStatus::BadDump},
        {"Game (U)", std::nullopt},
        {"Game [bonus] (U)", std::nullopt}, // a word in brackets is no tag
    };
    // SCOPED_TRACE puts the name of any failing row into the report.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusFromTags(c.name), c.status);
    }
    // statusName gives the display words, which differ from the enumerator spelling.
    EXPECT_EQ(statusName(DumpStatus::BadDump), "Bad Dump");
    EXPECT_EQ(statusName(DumpStatus::NotChecked), "Not Checked");
}

// The same assertions run once on the Logiqx text and once on the ClrMamePro text made from the
// same fixtures.
TEST(Catalog, BothDatFormatsMatchTheSameGamesTheSameWay)
{
    for (const std::string& text : {logiqx(fixtureGames()), clrMamePro(fixtureGames())}) {
        CatalogSet set;
        const Catalog c = parsed(text);
        EXPECT_EQ(c.name, "Test Set");
        // Five fixtures are written; Epsilon carries nodump, so four entries and four games
        // remain.
        ASSERT_EQ(c.entries.size(), 4u) << "a nodump rom is left out";
        EXPECT_EQ(c.games.size(), 4u);
        set.add(c);
        const auto& g = fixtureGames();
        // Every hash the DAT lists agrees with this image, so the strongest one, SHA-1, names the
        // match.
        const Match alpha = set.match(hashesOf(g[0]));
        EXPECT_EQ(alpha.status, DumpStatus::Verified);
        EXPECT_EQ(alpha.by, MatchedBy::Sha1);
        EXPECT_EQ(alpha.entry->game, "Alpha Racer (Europe)");
        EXPECT_EQ(alpha.entry->romName, "Alpha Racer (Europe).z64");
        // Beta's status comes from its status attribute or flags word. Gamma's Hack status comes
        // only from the [h1C] tag in its name.
        EXPECT_EQ(set.match(hashesOf(g[1])).status, DumpStatus::BadDump);
        EXPECT_EQ(set.match(hashesOf(g[2])).status, DumpStatus::Hack);
        EXPECT_EQ(set.match(hashesOf(g[3])).entry->game, g[3].name);

        // A SHA-1 that differs is another image, though the MD5 agrees.
        ImageHashes otherSha1 = hashesOf(g[0]);
        // Flipping the lowest bit of the first byte is enough to make the hash a different one.
        otherSha1.sha1[0] ^= 1;
        EXPECT_EQ(set.match(otherSha1).status, DumpStatus::Unknown);
        // Both wrong: the CRC-32 does not stand in for stronger hashes that disagree.
        otherSha1.md5[0] ^= 1;
        EXPECT_EQ(set.match(otherSha1).status, DumpStatus::Unknown);
        EXPECT_FALSE(set.match(otherSha1).known());
        // The same hashes of another size are another image.
        ImageHashes resized = hashesOf(g[0]);
        // Alpha is 2 MiB, so the resized image is 3 MiB with every hash unchanged.
        resized.size += 1u << 20;
        EXPECT_EQ(set.match(resized).status, DumpStatus::Unknown);
    }
}

// A rom that lists only size and CRC-32 can still be matched, but only when both agree.
TEST(Catalog, CrcAndSizeMatchWhenTheDatGivesNothingStronger)
{
    const std::string text = "<datafile><game name=\"Crc Only\"><rom name=\"c.z64\" size=\"1048576\" crc=\"DEADBEEF\"/></game></datafile>";
    CatalogSet set;
    set.add(parsed(text));
    // The MD5 and SHA-1 are value-initialised and unused here. 1u << 20 equals the 1048576 in the
    // size attribute.
    ImageHashes h{1u << 20, 0xDEADBEEF, {}, {}};
    const Match m = set.match(h);
    EXPECT_EQ(m.by, MatchedBy::Crc32AndSize);
    EXPECT_EQ(m.entry->game, "Crc Only");
    // Same CRC at 2 MiB: the size disagrees, so there is no match.
    h.size = 2u << 20;
    EXPECT_FALSE(set.match(h).known());
}

TEST(Catalog, DamageIsToldByFileAndLineAndChangesNothing)
{
    const std::string good = logiqx(fixtureGames());
    const struct {
        const char* what;
        std::string text;
        std::size_t line;
        const char* says;
    } cases[] = {
        {"xml cut short", good.substr(0, good.find("<game name=\"Gamma")) + "<game name=\"Gam", 14, "damaged XML"},
        {"xml bad crc", "<datafile>\n<game name=\"x\">\n<rom name=\"x\" crc=\"XYZ\"/>\n</game>\n</datafile>", 3, "crc"},
        {"xml other root", "<?xml version=\"1.0\"?>\n<html></html>", 2, "not a Logiqx DAT"},
        {"cmp unclosed", "game (\n name \"a\"\n rom ( name \"a\" size 1 \n", 4, "not closed"},
        {"cmp bad md5", "game (\n name \"a\"\n rom ( name \"a\" md5 12 )\n)\n", 3, "md5"},
        {"ini stray line", "[0123456789ABCDEF0123456789ABCDEF]\nGoodName=A\nthis is not ini\n", 3, "expected"},
        {"ini bad section", "; c\n[NOTANMD5]\nGoodName=A\n", 2, "MD5"},
        {"not a catalog", "hello world\n", 1, "not a ROM catalog"},
    };
    // out starts as "unchanged" with no entries, to show that a failed parse writes nothing into
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Catalog out;
        out.name = "unchanged";
        CatalogError error;
        // The path is only a label for the messages; no file is opened.
        EXPECT_FALSE(parseCatalog(c.text, "/dats/broken.dat", out, error));
        EXPECT_EQ(error.file, "/dats/broken.dat");
        EXPECT_EQ(error.line, c.line) << error.text();
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        // rfind with position 0 checks that text() begins with "file:line: ", the form an editor
        // can jump to.
        EXPECT_EQ(error.text().rfind("/dats/broken.dat:" + std::to_string(c.line) + ": ", 0), 0u);
        EXPECT_EQ(out.name, "unchanged");
        EXPECT_TRUE(out.entries.empty());
    }
}

TEST(Catalog, EmulatorCatalogInheritsByRefMd5AndGivesHeaderCandidates)
{
    // Section two refers to one, three refers to two, and four refers to itself. Section two's CRC
    // words are lowercase and lack leading zeros, yet they name the same pair as sections one and
    // three.
    const std::string ini =
        "; generated\n"
        "[11111111111111111111111111111111]\nGoodName=Save Game (U) [!]\nCRC=01020304 0A0B0C0D\nSaveType=SRAM\n"
        "Players=2\nRumble=Yes\n\n"
        "[22222222222222222222222222222222]\nGoodName=Save Game (U) [t1]\nCRC=1020304 a0b0c0d\n"
        "RefMD5=11111111111111111111111111111111\n\n"
        "[33333333333333333333333333333333]\nGoodName=Save Game (U) [t1][f1]\nCRC=01020304 0A0B0C0D\n"
        "RefMD5=22222222222222222222222222222222\n\n"
        "[44444444444444444444444444444444]\nGoodName=Loop (E)\nCRC=11111111 22222222\n"
        "RefMD5=44444444444444444444444444444444\nMempak=Yes\n";
    CatalogSet set;
    // The name ends in .ini, and the kind check below confirms the text is read as an emulator
    // catalog.
    set.add(parsed(ini, "/x/mupen64plus.ini"));
    const Catalog& c = set.catalogs()[0];
    ASSERT_EQ(c.entries.size(), 4u);
    EXPECT_EQ(c.kind, CatalogKind::Emulator);
    // Section two has no SaveType or Players of its own, so it takes them from the section its
    // RefMD5 names.
    EXPECT_EQ(c.entries[1].saveType, SaveType::Sram) << "inherited";
    EXPECT_EQ(c.entries[1].players, 2);
    EXPECT_EQ(c.entries[2].saveType, SaveType::Sram) << "inherited through a chain";
    EXPECT_EQ(c.entries[2].rumble, std::optional<bool>(true));
    // The self-reference must end resolution, not loop, and the section keeps its own Mempak
    // value.
    EXPECT_EQ(c.entries[3].controllerPak, std::optional<bool>(true)) << "a self-reference ends the chain";
    // A [!] tag gives Verified; an untagged name gives Listed rather than no status.
    EXPECT_EQ(c.entries[0].status, DumpStatus::Verified);
    EXPECT_EQ(c.entries[3].status, DumpStatus::Listed);

    // Three entries share the header pair: the verified one is the candidate.
    const Match m = set.candidate(0x01020304, 0x0A0B0C0D);
    EXPECT_EQ(m.by, MatchedBy::HeaderCrc);
    EXPECT_EQ(m.status, DumpStatus::NotChecked);
    EXPECT_EQ(m.entry->game, "Save Game (U) [!]");
    // One header word off by one finds no candidate.
    EXPECT_FALSE(set.candidate(0x01020304, 0x0A0B0C0E).known());

    // A DAT answers before the emulator catalog for the same MD5; the save
    // facts still come from the emulator catalog.
    Md5 md5;
    // Filling every byte with 0x11 gives the hex digits of section one's key.
    md5.fill(0x11);
    const std::string dat = "<datafile><game name=\"Save Game (USA)\"><rom name=\"s.z64\" size=\"1048576\" md5=\""
        + toHex(md5.data(), 16) + "\"/></game></datafile>";
    set.add(parsed(dat));
    // The image has the DAT's size and MD5, with a zero CRC and an empty SHA-1.
    const Match both = set.match({1u << 20, 0, md5, {}});
    EXPECT_EQ(both.entry->game, "Save Game (USA)");
    // The match keeps the emulator entry beside the DAT entry, so save facts are available even
    // when the name comes from the DAT.
    ASSERT_TRUE(both.emulatorEntry);
    EXPECT_EQ(both.emulatorEntry->saveType, SaveType::Sram);
}

TEST(Catalog, PresentAndMissingGamesAndTheFixdat)
{
    CatalogSet set;
    set.add(parsed(logiqx(fixtureGames())));
    const auto& g = fixtureGames();
    // Two of the four kept games are present, and the tally yields one result per catalog in the
    // set.
    const std::vector<GameTally> tallies = tallyGames(set, {hashesOf(g[0]), hashesOf(g[2])});
    ASSERT_EQ(tallies.size(), 1u);
    EXPECT_EQ(tallies[0].presentCount(), 2u);
    EXPECT_EQ(tallies[0].missingCount(), 2u);
    // The fixdat is a Logiqx DAT of exactly the missing games.
    const Catalog fix = parsed(fixdatXml(set, tallies), "fix.dat");
    ASSERT_EQ(fix.games.size(), 2u);
    EXPECT_EQ(fix.games[0], g[1].name);
    EXPECT_EQ(fix.games[1], g[3].name);
    EXPECT_EQ(fix.name, "Fix - Test Set");
    CatalogSet fixSet;
    fixSet.add(fix);
    // Delta's SHA-1 passes through the fixdat unchanged, so the fixdat still matches by the
    // strongest hash.
    EXPECT_EQ(fixSet.match(hashesOf(g[3])).by, MatchedBy::Sha1);
}

// Every hash an entry lists must agree with the image; the strongest that
// does names how it matched.
TEST(Catalog, AHashTheEntryListsThatDiffersIsNoMatch)
{
    const Game g = makeGame("Listed (World)", 7);
    const ImageHashes image = hashesOf(g);
    const std::string sha1 = toHex(g.sha1.data(), 20), md5 = toHex(g.md5.data(), 16), crc = crcHex(g.crc);
    std::string otherSha1 = sha1, otherMd5 = md5, otherCrc = crc;
    // The first hex digit is replaced by a different one whatever it was, so each copy is sure to
    // differ.
    otherSha1[0] = otherSha1[0] == '0' ? '1' : '0';
    otherMd5[0] = otherMd5[0] == '0' ? '1' : '0';
    otherCrc[0] = otherCrc[0] == '0' ? '1' : '0';
    const std::string size = std::to_string(g.size);
    // Each row lists the attributes of a single rom and how the image should match it; the image
    // always has all four hashes.
    const struct {
        const char* what;
        std::string attributes;
        MatchedBy by; // Nothing: no match
    } cases[] = {
        {"all agree", "size=\"" + size + "\" crc=\"" + crc + "\" md5=\"" + md5 + "\" sha1=\"" + sha1 + "\"", MatchedBy::Sha1},
        {"sha1 differs", "crc=\"" + crc + "\" md5=\"" + md5 + "\" sha1=\"" + otherSha1 + "\"", MatchedBy::Nothing},
        {"md5 differs", "crc=\"" + crc + "\" md5=\"" + otherMd5 + "\" sha1=\"" + sha1 + "\"", MatchedBy::Nothing},
        {"crc differs", "size=\"" + size + "\" crc=\"" + otherCrc + "\" sha1=\"" + sha1 + "\"", MatchedBy::Nothing},
        {"size differs", "size=\"1\" sha1=\"" + sha1 + "\"", MatchedBy::Nothing},
        {"md5 and crc only", "size=\"" + size + "\" crc=\"" + crc + "\" md5=\"" + md5 + "\"", MatchedBy::Md5},
        {"crc differs, md5 only stronger", "crc=\"" + otherCrc + "\" md5=\"" + md5 + "\"", MatchedBy::Nothing},
        {"crc and size only", "size=\"" + size + "\" crc=\"" + crc + "\"", MatchedBy::Crc32AndSize},
        {"crc without size", "crc=\"" + crc + "\"", MatchedBy::Nothing},
    };
    // A fresh set per row keeps earlier catalogs out of each match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogSet set;
        set.add(parsed("<datafile><game name=\"G\"><rom name=\"g.z64\" " + c.attributes + "/></game></datafile>"));
        const Match m = set.match(image);
        EXPECT_EQ(m.by, c.by);
        EXPECT_EQ(m.known(), c.by != MatchedBy::Nothing);
        // findAllIn searches only catalog 0 and must agree with match: one hit or none.
        EXPECT_EQ(set.findAllIn(0, image).size(), c.by != MatchedBy::Nothing ? 1u : 0u);
        // The tally agrees with the match.
        EXPECT_EQ(tallyGames(set, {image})[0].presentCount(), c.by != MatchedBy::Nothing ? 1u : 0u);
    }
}

#ifdef _WIN32
// Well-formed XML or not, by pugixml's strict reading: xmllint is a Linux
// program that cannot be run here (the Linux suite asks it about every fixdat).
std::string xmllintComplaint(const std::string& xml)
{
    // Parses with pugixml's default options and accepts a declaration node. The buffer is treated
    // as UTF-8 whatever the text declares.
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
    // An empty result means well-formed; otherwise the parser's own description is returned.
    return result ? std::string() : std::string("not well-formed: ") + result.description();
}
#else
// xmllint's verdict on a fixdat: empty when it is well-formed XML.
std::string xmllintComplaint(const std::string& xml)
{
    // mkstemp replaces the six X characters and creates the file, so the name is unique.
    char name[] = "/tmp/fixdat-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return "no temporary file";
    // A short write counts as a failure, but it is reported only after cleanup.
    const bool written = ::write(fd, xml.data(), xml.size()) == ssize_t(xml.size());
    ::close(fd);
    const std::string report = std::string(name) + ".err";
    // The command runs through the shell, with both names in single quotes. xmllint's diagnostics
    // are redirected into the report file.
    const int status = std::system(("xmllint --noout '" + std::string(name) + "' 2>'" + report + "'").c_str());
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(name);
    ::unlink(report.c_str());
    if (!written) return "not written";
    // The shell exits with 127 when it cannot find the command, which is told apart from a real
    // complaint.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "xmllint is not installed (libxml2-utils)";
    return status == 0 ? std::string() : "xmllint: " + text;
}
#endif

// A game is whole when all its ROMs are held; one file holds the ROM of every
// game that lists its hashes; the fixdat lists only the ROMs still missing.
TEST(Catalog, MultiRomGamesAndSharedRomsAreCountedByRom)
{
    // shared is listed in two games, second only in "Two Roms", and alone only in "Alone".
    const Game shared = makeGame("shared", 11), second = makeGame("second", 12), alone = makeGame("alone", 13);
    auto rom = [](const Game& g, const std::string& name) {
        return "<rom name=\"" + name + "\" size=\"" + std::to_string(g.size) + "\" crc=\"" + crcHex(g.crc) + "\" md5=\""
            + toHex(g.md5.data(), 16) + "\" sha1=\"" + toHex(g.sha1.data(), 20) + "\"/>";
    };
    // There are four rom entries in this order: two-a and two-b of "Two Roms", same.z64 of "Same
    // Rom", and alone.z64.
    const std::string xml = "<datafile><header><name>Multi</name></header>"
                            "<game name=\"Two Roms\">" + rom(shared, "two-a.z64") + rom(second, "two-b.z64") + "</game>"
                            "<game name=\"Same Rom\">" + rom(shared, "same.z64") + "</game>"
                            "<game name=\"Alone\">" + rom(alone, "alone.z64") + "</game>"
                            "</datafile>";
    CatalogSet set;
    set.add(parsed(xml));
    // Holding only shared makes "Same Rom" whole and leaves "Two Roms" half held.
    const std::vector<GameTally> oneFile = tallyGames(set, {hashesOf(shared)});
    ASSERT_EQ(oneFile.size(), 1u);
    // present has one flag per game, in DAT order.
    EXPECT_EQ(oneFile[0].present, (std::vector<bool>{false, true, false}));
    // romPresent has one flag per rom entry, across all games in order; shared's single file fills
    // entries 0 and 2.
    EXPECT_EQ(oneFile[0].romPresent, (std::vector<bool>{true, false, true, false}));
    // missingCount counts games, not ROMs: two games are still incomplete.
    EXPECT_EQ(oneFile[0].missingCount(), 2u);

    const std::string fixdat = fixdatXml(set, oneFile);
    EXPECT_EQ(xmllintComplaint(fixdat), "");
    const Catalog fix = parsed(fixdat, "fix.dat");
    // The fixdat names only incomplete games, and within each game only the ROMs still missing.
    EXPECT_EQ(fix.games, (std::vector<std::string>{"Two Roms", "Alone"}));
    ASSERT_EQ(fix.entries.size(), 2u) << fixdat;
    EXPECT_EQ(fix.entries[0].romName, "two-b.z64") << "only the ROM that is missing";
    EXPECT_EQ(fix.entries[0].sha1, second.sha1);
    EXPECT_EQ(fix.entries[1].romName, "alone.z64");

    // Both ROMs of the first game: every game whole but the last.
    const std::vector<GameTally> both = tallyGames(set, {hashesOf(second), hashesOf(shared)});
    EXPECT_EQ(both[0].present, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(parsed(fixdatXml(set, both), "fix.dat").games, (std::vector<std::string>{"Alone"}));
}

// A DAT's text is UTF-8 when it is; else what its XML declaration names; else
// Windows-1252. Either way the names come out as UTF-8.
TEST(Catalog, ADatsTextIsDecodedToUtf8)
{
    // The smallest rom that can still be matched: one byte with a CRC.
    const std::string hashes = "size=\"1\" crc=\"01020304\"";
    const struct {
        const char* what;
        std::string text;
        std::string game;
    } cases[] = {
        {"utf-8", "<datafile><game name=\"\xC3\x9C" "ber\"><rom name=\"a\" " + hashes + "/></game></datafile>",
         "\xC3\x9C" "ber"},
        {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><datafile><game name=\"\xDC" "ber \x80\">"
         "<rom name=\"a\" " + hashes + "/></game></datafile>", "\xC3\x9C" "ber \xC2\x80"},
        {"latin-9 declared", "<?xml version='1.0' encoding='iso-8859-15'?><datafile><game name=\"\xA4\">"
         "<rom name=\"a\" " + hashes + "/></game></datafile>", "\xE2\x82\xAC"},
        {"windows-1252 declared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><datafile><game name=\"\x80\x96\xE9\">"
         "<rom name=\"a\" " + hashes + "/></game></datafile>", "\xE2\x82\xAC\xE2\x80\x93\xC3\xA9"},
        {"utf-8 declared but not", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><datafile><game name=\"Caf\xE9\">"
         "<rom name=\"a\" " + hashes + "/></game></datafile>", "Caf\xC3\xA9"},
        {"undeclared xml", "<datafile><game name=\"\x9F\x81\"><rom name=\"a\" " + hashes + "/></game></datafile>",
         "\xC5\xB8\xC2\x81"},
        {"clrmamepro latin-1", "clrmamepro ( name \"Set\" )\ngame ( name \"Pok\xE9mon \xDC\" rom ( name \"p.z64\" size 1 crc 01020304 ) )\n",
         "Pok\xC3\xA9mon \xC3\x9C"},
        {"xml with a BOM", "\xEF\xBB\xBF<?xml version=\"1.0\"?><datafile><game name=\"\xC3\xA9\"><rom name=\"a\" " + hashes
         + "/></game></datafile>", "\xC3\xA9"},
        {"xml with a BOM, then latin-1", "\xEF\xBB\xBF<datafile><game name=\"\xE9\"><rom name=\"a\" " + hashes
         + "/></game></datafile>", "\xC3\xA9"},
        {"clrmamepro with a BOM", "\xEF\xBB\xBF" "clrmamepro ( name \"Set\" )\ngame ( name \"\xC3\xA9\" rom ( name \"p\" size 1 crc 01020304 ) )\n",
         "\xC3\xA9"},
    };
    // Each name must decode to the expected UTF-8 in both the game list and the entry. It must
    // then survive a fixdat and still be well-formed XML.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Catalog catalog = parsed(c.text);
        ASSERT_EQ(catalog.games.size(), 1u);
        EXPECT_EQ(catalog.games[0], c.game);
        EXPECT_EQ(catalog.entries[0].game, c.game);
        // Only the ClrMamePro rows carry a header name.
        if (catalog.kind == CatalogKind::ClrMamePro) {
            EXPECT_EQ(catalog.name, "Set");
        }
        CatalogSet set;
        set.add(catalog);
        // Tallying no images leaves every game missing, so the fixdat lists the whole catalog.
        const std::string fixdat = fixdatXml(set, tallyGames(set, {}));
        EXPECT_EQ(xmllintComplaint(fixdat), "");
        EXPECT_EQ(parsed(fixdat, "fix.dat").games, catalog.games);
    }
}

// Names with what XML 1.0 cannot hold still make a well-formed fixdat, which
// reads back as fixdatText says.
TEST(Catalog, TheFixdatIsWellFormedXmlWhateverTheNames)
{
    // Names that hold control bytes, an embedded NUL (the explicit length 12 keeps it), line
    // breaks, markup, and byte sequences that are not valid UTF-8.
    const std::string names[] = {
        std::string("Esc \x1B[31m red"),
        std::string("Nul \0 inside", 12),
        std::string("Tab\tand\r\nbreaks"),
        "Markup & <b> \"quoted\" 'single' ]]> end",
        "C1 \xC2\x9B and DEL \x7F",
        "Not text \xEF\xBF\xBE \xEF\xBF\xBF",
        "Stray \xFF\xC3 bytes",
        "\xE2\x80\xAE right-to-left",
    };
    // Each row is a writer that turns a name into a whole catalog text.
    const struct {
        const char* what;
        std::string (*dat)(const std::string&);
    } formats[] = {
        {"clrmamepro", [](const std::string& name) {
             return "clrmamepro ( name \"" + name + "\" )\ngame ( name \"" + name + "\" rom ( name \"" + name
                 + ".z64\" size 1 crc 01020304 flags baddump ) )\n";
         }},
    };
    for (const auto& format : formats)
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(format.what) + ": " + name);
            // Quoted ClrMamePro values cannot hold these characters, so such names are tested only
            // by the direct route below.
            if (name.find_first_of("\r\n\"") != std::string::npos) continue; // not in a ClrMamePro quoted value
            CatalogSet set;
            set.add(parsed(format.dat(name)));
            const std::string fixdat = fixdatXml(set, tallyGames(set, {}));
            EXPECT_EQ(xmllintComplaint(fixdat), "") << fixdat;
            const Catalog fix = parsed(fixdat, "fix.dat");
            ASSERT_EQ(fix.games.size(), 1u);
            // The fixdat holds each name as fixdatText rewrites it, not byte for byte.
            EXPECT_EQ(fix.games[0], fixdatText(set.catalogs()[0].games[0]));
            EXPECT_EQ(fix.entries[0].romName, fixdatText(set.catalogs()[0].entries[0].romName));
            EXPECT_EQ(fix.entries[0].status, DumpStatus::BadDump);
            EXPECT_EQ(fix.name, fixdatText("Fix - " + set.catalogs()[0].name));
        }
    // Written straight from entries: every name, the breaks included.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Catalog catalog;
        catalog.kind = CatalogKind::LogiqxXml;
        catalog.name = name;
        catalog.games = {name};
        CatalogEntry entry;
        entry.game = entry.romName = name;
        entry.crc32 = 0x01020304;
        entry.size = 1;
        catalog.entries = {entry};
        // One index is set beside the single entry, pointing it at games[0].
        catalog.gameOf = {0};
        CatalogSet set;
        set.add(catalog);
        const std::string fixdat = fixdatXml(set, tallyGames(set, {}));
        EXPECT_EQ(xmllintComplaint(fixdat), "") << fixdat;
        const Catalog fix = parsed(fixdat, "fix.dat");
        ASSERT_EQ(fix.games.size(), 1u);
        EXPECT_EQ(fix.games[0], fixdatText(name));
        EXPECT_EQ(fix.entries[0].romName, fixdatText(name));
        EXPECT_EQ(fix.name, fixdatText("Fix - " + name));
    }
    // What is replaced, and what is kept.
    EXPECT_EQ(fixdatText(std::string("a\0b\x1B" "c", 5)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
    // A stray byte and the following three-byte sequence each become one replacement.
    EXPECT_EQ(fixdatText("\xFF\xEF\xBF\xBE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Tab, CR, LF and the other bytes here are kept as they are.
    EXPECT_EQ(fixdatText("\t\r\n\xC2\x9B\x7F\xC3\x9C"), "\t\r\n\xC2\x9B\x7F\xC3\x9C");
}

TEST(Catalog, ADatOfFiftyThousandGamesLoadsWhole)
{
    std::vector<Game> games;
    // Seeds start at 100 so they never repeat the fixtures' seeds; sizes cycle through 1 to 8 MiB.
    for (std::uint32_t i = 0; i < 50000; ++i) games.push_back(makeGame("Game " + std::to_string(i) + " (World)", i + 100));
    for (const std::string& text : {logiqx(games), clrMamePro(games)}) {
        CatalogSet set;
        set.add(parsed(text));
        EXPECT_EQ(set.catalogs()[0].entries.size(), 50000u);
        // Checks the first game, one in the middle and the last, in both formats.
        for (std::uint32_t i : {0u, 12345u, 49999u}) EXPECT_EQ(set.match(hashesOf(games[i])).entry->game, games[i].name);
    }
}

namespace fs = std::filesystem;

// Binary mode keeps CRLF endings and raw bytes exactly as given, on Windows as well.
void writeText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Building the path from a u8string makes it read the bytes as UTF-8 on every platform, not in the
// narrow system encoding.
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// No shared data folders named: only the system's own (none on Windows).
void forgetDataFolders()
{
#ifdef _WIN32
    ::_putenv("XDG_DATA_DIRS=");
#else
    ::unsetenv("XDG_DATA_DIRS");
#endif
}

std::string md5Hex(const Md5& md5) { return toHex(md5.data(), md5.size()); }
// Uppercase section keys are mixed with lowercase ones in the generated catalog.
std::string upperHex(const Md5& md5)
{
    std::string hex = md5Hex(md5);
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Every entry of the compact form equals the whole parse's, and both find the
// same entry by MD5 and by header CRC pair.
void expectSameCatalog(const Catalog& whole, const EmulatorCatalog& compact)
{
    // When the counts differ, the per-entry comparison is stopped.
    ASSERT_EQ(compact.size(), whole.entries.size());
    CatalogSet set;
    set.add(whole);
    for (std::size_t i = 0; i < whole.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const CatalogEntry& w = whole.entries[i];
        // The compact form hands out an entry by value, so each field is compared separately.
        const CatalogEntry c = compact.entry(i);
        EXPECT_EQ(c.game, w.game);
        EXPECT_EQ(c.romName, w.romName);
        EXPECT_EQ(c.status, w.status);
        EXPECT_EQ(c.md5, w.md5);
        EXPECT_EQ(c.headerCrc, w.headerCrc);
        EXPECT_EQ(c.saveType, w.saveType);
        EXPECT_EQ(c.players, w.players);
        EXPECT_EQ(c.rumble, w.rumble);
        EXPECT_EQ(c.controllerPak, w.controllerPak);
        EXPECT_EQ(c.transferPak, w.transferPak);
        // Every emulator entry has an MD5, and the compact lookup must return this same index.
        EXPECT_EQ(compact.findMd5(*w.md5), std::optional<std::size_t>(i));
        if (w.headerCrc) {
            // The whole parse's header candidate is the reference; the compact lookup must pick
            // the same entry index.
            const Match m = set.candidate((*w.headerCrc)[0], (*w.headerCrc)[1]);
            EXPECT_EQ(compact.findHeaderPair((*w.headerCrc)[0], (*w.headerCrc)[1]),
                      std::optional<std::size_t>(m.entryIndex));
        }
    }
}

TEST(Catalog, TheEmulatorCatalogReadFromItsFileInPiecesIsTheWholeParse)
{
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path dir = fs::temp_directory_path() / ("catalog-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Sections of every shape: references back, forward, to nothing and to
    // themselves, chains, CRC words without leading zeros, CRLF lines, a name
    // far longer than the reading buffer, and no newline at the very end.
    std::mt19937 random(7);
    // A fixed seed makes the 3000-section catalog the same on every run.
    std::vector<Md5> md5s(3000);
    for (auto& m : md5s)
        for (auto& b : m) b = std::uint8_t(random());
    const char* saves[] = {"None", "Eeprom 4KB", "Eeprom 16KB", "SRAM", "Flash RAM", "Mystery"};
    const char* tags[] = {"", " [!]", " [b1]", " [h1C]", " [t1][f1]", " [o]", " [T+Ger]"};
    // A byte-order mark and a comment come before the first section.
    std::string ini = "\xEF\xBB\xBF; generated\n";
    for (std::size_t i = 0; i < md5s.size(); ++i) {
        // Sections 3, 10, 17 and so on end their lines with CRLF.
        const char* eol = i % 7 == 3 ? "\r\n" : "\n";
        // Even sections use uppercase keys and odd ones lowercase.
        ini += "[" + (i % 2 ? md5Hex(md5s[i]) : upperHex(md5s[i])) + "]" + eol;
        std::string name = "Game " + std::to_string(i) + tags[i % 7];
        // Only section 1500 gets a name over 100000 bytes.
        if (i == 1500) name += std::string(100000, 'x');
        ini += "GoodName=" + name + eol;
        // Every fifth section has no CRC line. Each word is one digit plus "A2B3C" or plus "0", so
        // both are shorter than eight digits.
        if (i % 5 != 4) ini += "CRC=" + std::to_string(random() % 10) + "A2B3C " + std::to_string(random() % 3) + "0" + eol;
        // One draw in six picks "Mystery", a save word the catalog does not name.
        if (i % 3 == 0) ini += std::string("SaveType=") + saves[random() % 6] + eol;
        if (i % 4 == 1) ini += "Players=" + std::to_string(random() % 5) + eol;
        if (i % 6 == 2) ini += std::string("Rumble=") + (random() % 2 ? "Yes" : "No") + eol;
        if (i % 8 == 5) ini += "Mempak=Yes" + std::string(eol) + "Transferpak=No" + eol;
        // Odd sections get a reference. About one in ten points to itself; the rest point to a
        // random section, earlier or later.
        if (i % 2 == 1) {
            const std::size_t to = random() % 10 == 0 ? i : random() % md5s.size();
            Md5 target = md5s[to];
            if (random() % 20 == 0) target[0] ^= 0xFF; // names nothing
            ini += "RefMD5=" + md5Hex(target) + eol;
        }
        // A key that none of the compared fields reads.
        ini += "CountPerOp=2";
        // Every section ends with a blank line except the last, which ends with "Players=12" and
        // no newline.
        ini += std::string(eol) + (i + 1 < md5s.size() ? eol : "Players=12"); // the last line unended
    }
    const fs::path file = dir / "mupen64plus.ini";
    writeText(file, ini);
    // The whole parse reads the string in memory; open below reads the same bytes from disk.
    const Catalog whole = parsed(ini, file.string());
    EmulatorCatalog compact;
    CatalogError error;
    ASSERT_TRUE(EmulatorCatalog::open(file, compact, error)) << error.text();
    EXPECT_EQ(compact.name(), "mupen64plus.ini");
    expectSameCatalog(whole, compact);
    EXPECT_GT(compact.entry(1500).game.size(), 100000u) << "a line longer than the reading buffer";

    // A damaged file is told at the same line either way, and `out` is kept.
    const std::string a = "[" + md5Hex(md5s[0]) + "]\nGoodName=A\n", b = "[" + md5Hex(md5s[1]) + "]\nGoodName=B\n";
    const struct {
        const char* what;
        std::string text;
        std::size_t line;
    } damaged[] = {
        {"stray line", a + b + "not ini\n", 5},
        {"repeated section", a + b + a + "not ini\n", 5},
        {"repeated after a stray line", a + "not ini\n" + a, 3},
        {"bad CRC", a + "CRC=123456789 1\n", 3},
        {"nothing listed", "; only a comment\n\n", 2},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        writeText(file, d.text);
        CatalogError fromFile, fromText;
        // compact still holds the 3000-entry catalog from before, and a failed open must leave it
        // so.
        EXPECT_FALSE(EmulatorCatalog::open(file, compact, fromFile));
        Catalog unused;
        EXPECT_FALSE(parseCatalog(d.text, file.string(), unused, fromText));
        EXPECT_EQ(fromFile.text(), fromText.text());
        EXPECT_EQ(fromFile.line, d.line) << fromFile.text();
        EXPECT_EQ(compact.size(), whole.entries.size()) << "left as it was";
    }
    // The folder goes before the system check, which may skip.
    fs::remove_all(dir);

    // The installed catalog, where there is one, both ways.
    forgetDataFolders();
    // Without an installed catalog, this part passes without checking anything.
    if (const auto installed = findEmulatorCatalog()) {
        Catalog real;
        ASSERT_TRUE(loadCatalogFile(*installed, real, error)) << error.text();
        ASSERT_TRUE(EmulatorCatalog::open(*installed, compact, error)) << error.text();
        expectSameCatalog(real, compact);
    }
}

// What a read made is kept in a cache file and read back only while the
// catalog file is the one it was made from; any damage to it is read past.
TEST(Catalog, TheEmulatorCatalogsCacheFileIsReadBackOnlyWhileItHolds)
{
    const fs::path dir = fs::temp_directory_path() / ("catalog-cache-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string ini;
    std::mt19937 random(3);
    // 300 sections, two of every three tagged [!]. The second header word is i / 2, so it repeats
    // once for each pair of sections.
    for (int i = 0; i < 300; ++i) {
        Md5 md5;
        for (auto& b : md5) b = std::uint8_t(random());
        ini += "[" + md5Hex(md5) + "]\nGoodName=Game " + std::to_string(1000 + i) + (i % 3 ? " [!]" : "")
            + "\nCRC=" + crcHex(std::uint32_t(random())) + " " + crcHex(std::uint32_t(i / 2))
            + "\nSaveType=SRAM\nRumble=Yes\n\n";
    }
    const fs::path file = dir / "mupen64plus.ini";
    // The cache folder does not exist yet.
    const fs::path cacheFile = dir / "cache" / "emulator-catalog.index"; // its folder is made when needed
    writeText(file, ini);
    // Opens through the cache, checks whether the cache was used, and compares the result with a
    // fresh full parse of the file.
    auto openBoth = [&](bool expectCached) {
        SCOPED_TRACE(expectCached ? "from the cache file" : "from the catalog");
        EmulatorCatalog compact;
        CatalogError error;
        ASSERT_TRUE(EmulatorCatalog::openCached(file, cacheFile, compact, error)) << error.text();
        EXPECT_EQ(compact.fromCache(), expectCached);
        EXPECT_EQ(compact.path(), platform::files::pathText(file));
        Catalog whole;
        ASSERT_TRUE(loadCatalogFile(file, whole, error)) << error.text();
        expectSameCatalog(whole, compact);
    };
    // The first open reads the catalog and writes the cache; the second must read the cache back.
    openBoth(false);
    ASSERT_TRUE(fs::exists(cacheFile));
    openBoth(true);

    // Rewritten with the same size and its modification time put back: the
    // change time still tells, and the new names are what is read.
    const auto before = fs::last_write_time(file);
    std::string changed = ini;
    // "Game 1000" and "Game 9999" are both 9 bytes, so the file size is unchanged.
    changed.replace(changed.find("Game 1000"), 9, "Game 9999");
    writeText(file, changed);
    // With the modification time restored too, only the change time differs. The next open must
    // still read the catalog again.
    fs::last_write_time(file, before);
    ASSERT_EQ(fs::last_write_time(file), before);
    openBoth(false);
    openBoth(true);

    // A copy of a valid cache, which each damaged form below is made from.
    const std::string good = [&] {
        std::ifstream in(cacheFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The offsets patched below assume at least 80 + 300 * 44 = 13280 bytes.
    ASSERT_GT(good.size(), 80u + 300 * 44);
    // Overwrites bytes starting at offset at, keeping the length unless the patch runs past the
    // end.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string damaged = good;
        damaged.replace(at, bytes.size(), bytes);
        return damaged;
    };
    // The path text is rounded up to a multiple of four: a 50-byte path gives 53 / 4 * 4 = 52, so
    // sectionsAt is 132.
    const std::size_t sectionsAt = 80 + (platform::files::pathText(file).size() + 3) / 4 * 4;
    // Each damaged form must make the next open read the catalog itself, and the open after it
    // read the freshly written cache.
    const struct {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"one byte more", good + "x"},
        {"garbage", std::string(good.size(), '\x5A')},
        {"another version", patched(8, "\x63")},
        {"a name outside the names", patched(sectionsAt + 24, "\xFF\xFF\xFF\x7F")},
        {"a save type that does not exist", patched(sectionsAt + 38, "\x40")},
        {"an index past the sections", patched(sectionsAt + 300 * 44, "\xFF\xFF\x00\x00")},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        writeText(cacheFile, d.bytes);
        openBoth(false);
        openBoth(true); // made anew
    }

    // A temporary left by a writer killed before its move (named and marked
    // ours, as the file seam leaves one) goes at the next write once it is a
    // minute old; a young one may be another's at work, and a user's file of
    // that name is not ours. Only where the file system keeps our mark.
    const std::string cacheFolder = platform::files::pathText(cacheFile.parent_path());
    // Writes a file in the cache folder, optionally marks it as a temporary of ours, and
    // optionally backdates it two minutes. Returns false where the mark cannot be kept.
    auto leftover = [&](const std::string& name, bool marked, bool old) {
        const fs::path at = cacheFile.parent_path() / name;
        writeText(at, "left behind");
        if (marked) {
            platform::files::Fd fd = platform::files::openExisting(platform::files::pathText(at),
                                                                   platform::files::OpenFor::Writing);
            if (!fd || !platform::files::markOwnTemporary(fd.get(), name)) return false;
        }
        if (old) fs::last_write_time(at, fs::file_time_type::clock::now() - std::chrono::minutes(2));
        return true;
    };
    // One name for each case: a marked old file, a marked young file, and an unmarked old file.
    const std::string stale = ".kestrin-tmp.emulator-catalog.index.AbC123",
                      young = ".kestrin-tmp.emulator-catalog.index.XyZ789",
                      users = ".kestrin-tmp.emulator-catalog.index.Users1";
    // The damaged cache forces a write, and only the marked old leftover may be removed by it.
    if (leftover(stale, true, true) && leftover(young, true, false) && leftover(users, false, true)) {
        writeText(cacheFile, "damaged");
        openBoth(false);
        EXPECT_FALSE(fs::exists(cacheFile.parent_path() / stale));
        EXPECT_TRUE(fs::exists(cacheFile.parent_path() / young));
        EXPECT_TRUE(fs::exists(cacheFile.parent_path() / users));
        openBoth(true);
    } else {
        // Printed in GoogleTest's column layout so the skipped check shows in the log.
        std::cout << "[          ] the sweep of leftovers is not checked: " << cacheFolder
                  << " keeps no mark of ours (no user attributes or named streams)\n";
    }
    // The leftovers are removed before checking that the folder holds only the cache file.
    for (const std::string& name : {stale, young, users}) fs::remove(cacheFile.parent_path() / name);
    // The writes leave nothing of their own beside the cache file.
    for (const auto& entry : fs::directory_iterator(cacheFile.parent_path()))
        EXPECT_EQ(entry.path(), cacheFile);

    // A cache that cannot be written costs the next run a read, nothing more.
    EmulatorCatalog compact;
    CatalogError error;
    // The cache path lies under a regular file, so it cannot be created; the open still succeeds
    // from the catalog itself.
    EXPECT_TRUE(EmulatorCatalog::openCached(file, file / "under-a-file.index", compact, error)) << error.text();
    EXPECT_EQ(compact.size(), 300u);
    fs::remove_all(dir);
}

// Catalog files are found by any name: a folder and file names in several
// scripts (UTF-16 at the system's calls on Windows), each format, each way of
// reading; what is not a readable file is told so, by its name.
TEST(Catalog, CatalogFilesOpenUnderNonAsciiNames)
{
    // A folder name in several scripts plus the process id, built from UTF-8 bytes.
    const fs::path dir = fs::temp_directory_path()
        / fromUtf8("catalog-\xC3\xBC\xE3\x83\xAD\xE3\x83\xA0-\xF0\x9F\x8E\xAE-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<Game> games = fixtureGames();
    // One section keyed by the first fixture's MD5, with a non-ASCII name and a short second CRC
    // word.
    const std::string ini = "[" + md5Hex(games[0].md5) + "]\nGoodName=\xC3\x9C" "ber Racer\nCRC=1234ABCD 0\n";
    const struct {
        const char* name;
        std::string text;
        CatalogKind kind;
    } files[] = {
        {"Sammlung \xC3\x84\xC3\x96 (Logiqx).dat", logiqx(games), CatalogKind::LogiqxXml},
        {"\xE3\x82\xB3\xE3\x83\xAC\xE3\x82\xAF\xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xB3.dat", clrMamePro(games),
         CatalogKind::ClrMamePro},
        {"\xCE\xB5\xCE\xBE\xCE\xBF\xCE\xBC\xCE\xBF\xCE\xB9\xCF\x89\xCF\x84\xCE\xAE\xCF\x82.ini", ini,
         CatalogKind::Emulator},
    };
    // Each file is loaded by path and compared with a parse of the same text in memory: kind, path
    // text, entry count and first game name.
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path file = dir / fromUtf8(f.name);
        writeText(file, f.text);
        ASSERT_TRUE(fs::exists(file));
        Catalog c;
        CatalogError error;
        ASSERT_TRUE(loadCatalogFile(file, c, error)) << error.text();
        EXPECT_EQ(c.kind, f.kind);
        EXPECT_EQ(c.path, platform::files::pathText(file));
        const Catalog fromText = parsed(f.text);
        ASSERT_EQ(c.entries.size(), fromText.entries.size());
        ASSERT_FALSE(c.entries.empty());
        EXPECT_EQ(c.entries.front().game, fromText.entries.front().game);
    }
    const fs::path ini8 = dir / fromUtf8(files[2].name);
    // A plain open, then two cached opens: the first writes the cache file and the second may read
    // it.
    for (const bool cached : {false, true, true}) {
        EmulatorCatalog compact;
        CatalogError error;
        ASSERT_TRUE(cached ? EmulatorCatalog::openCached(ini8, dir / fromUtf8("\xC3\xA9.index"), compact, error)
                           : EmulatorCatalog::open(ini8, compact, error))
            << error.text();
        EXPECT_EQ(compact.path(), platform::files::pathText(ini8));
        EXPECT_EQ(compact.name(), files[2].name);
        ASSERT_EQ(compact.size(), 1u);
        EXPECT_EQ(compact.entry(0).game, "\xC3\x9C" "ber Racer");
    }
    // After the loop, the cache file under a non-ASCII name must exist and be used.
    EmulatorCatalog again;
    CatalogError error;
    ASSERT_TRUE(EmulatorCatalog::openCached(ini8, dir / fromUtf8("\xC3\xA9.index"), again, error));
    EXPECT_TRUE(again.fromCache()) << "the cache file under a non-ASCII name is read back";

    // What cannot be read says so, and with which file.
    const struct {
        const char* what;
        fs::path path;
        std::string reason;
    } unreadable[] = {
        {"a folder", dir, "not a file"},
        {"nothing there", dir / fromUtf8("fehlt-\xC3\x9F.dat"), "cannot be read: No such file or directory"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.what);
        Catalog c;
        CatalogError why;
        // The file reader and the compact reader must give the same message, and name the file.
        EXPECT_FALSE(loadCatalogFile(u.path, c, why));
        EXPECT_EQ(why.file, platform::files::pathText(u.path));
        EXPECT_EQ(why.message, u.reason);
        EmulatorCatalog compact;
        CatalogError compactWhy;
        EXPECT_FALSE(EmulatorCatalog::open(u.path, compact, compactWhy));
        EXPECT_EQ(compactWhy.message, u.reason);
    }
    fs::remove_all(dir);
}

// The system's catalog, only where it is installed: never copied into the repository.
TEST(Catalog, TheInstalledEmulatorCatalogParsesAndResolvesReferences)
{
    forgetDataFolders();
    const auto file = findEmulatorCatalog();
    // A skip, not a failure, where the catalog is not installed.
    if (!file) GTEST_SKIP() << "no emulator catalog in the system's data folders (mupen64plus-data; Windows has none)";
    std::ifstream in(*file);
    // Counted and read here by a plain line scan, apart from the reader under test.
    std::size_t sections = 0;
    std::map<std::string, std::map<std::string, std::string>> raw;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        // getline leaves the CR of CRLF lines, so it is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            ++sections;
            // The key is taken between '[' and ']', trimmed of trailing spaces and lowercased, as
            // the lookups below assume.
            section = line.substr(1, line.find(']') - 1);
            section.erase(section.find_last_not_of(' ') + 1);
            for (char& ch : section) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        } else if (auto eq = line.find('='); eq != std::string::npos && !section.empty()) {
            raw[section][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // More than 1000 sections guards against reading a truncated or unrelated file.
    ASSERT_GT(sections, 1000u);
    Catalog c;
    CatalogError error;
    ASSERT_TRUE(loadCatalogFile(*file, c, error)) << error.text();
    // Each section must become exactly one entry.
    EXPECT_EQ(c.entries.size(), sections);

    // An entry without a SaveType of its own whose reference has one takes it.
    std::size_t checked = 0;
    for (const CatalogEntry& e : c.entries) {
        // The entry's raw fields are found through its MD5 in hex.
        const auto& fields = raw[toHex(e.md5->data(), 16)];
        const auto ref = fields.find("RefMD5");
        // Only entries with a reference and no SaveType of their own can show inheritance.
        if (ref == fields.end() || fields.count("SaveType")) continue;
        std::string refKey = ref->second;
        for (char& ch : refKey) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const auto target = raw.find(refKey);
        // The reference must exist and have a SaveType to pass on.
        if (target == raw.end() || !target->second.count("SaveType")) continue;
        const std::string& word = target->second.at("SaveType");
        // Two EEPROM words in the file have different display names; every other word is compared
        // as it stands.
        EXPECT_EQ(std::string(saveTypeName(e.saveType)),
                  word == "Eeprom 4KB" ? "EEPROM 4K" : word == "Eeprom 16KB" ? "EEPROM 16K" : word)
            << e.game;
        ++checked;
    }
    // At least one inherited SaveType must have been checked, or the loop proved nothing.
    EXPECT_GT(checked, 0u);
}

} // namespace
