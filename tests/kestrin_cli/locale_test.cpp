// Names that are not ASCII, in ZIP and 7z archives, through list, info, unzip
// and convert, with kestrin-cli run under LANG=C and under C.UTF-8: every row
// keeps its name, unpacked files get the entry's exact bytes, and a conversion
// gives back every other entry's name byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kestrin/archives/zip_archive.h"
#include "tests/archives/fixtures.h"

extern char** environ;

namespace {

using archtest::Bytes;
using archtest::MiB;
using archtest::readFile;
using archtest::Scratch;
using archtest::writeFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kestrin-cli under the given locale only: every LANG, LC_* and LANGUAGE of
// ours is dropped, then LANG and LC_ALL set.
Result runIn(const std::string& locale, const std::vector<std::string>& args, const Scratch& scratch)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string item = *e;
        if (item.rfind("LANG", 0) == 0 || item.rfind("LC_", 0) == 0) continue;
        env.push_back(item);
    }
    env.push_back("LANG=" + locale);
    env.push_back("LC_ALL=" + locale);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{KESTRIN_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out = scratch.file("stdout"), err = scratch.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Result r;
    if (posix_spawn(&pid, KESTRIN_CLI, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct Member {
    std::string name;     // the bytes as the user's file system has them
    std::string jsonName; // what --json shows: bytes that are not UTF-8 as U+FFFD
    bool image;
    std::uint32_t seed;
};

// Latin and Japanese names, and names whose bytes are no UTF-8 at all.
const std::vector<Member> members = {
    {"Game.v64", "Game.v64", true, 1},
    {"\xE3\x83\x9E\xE3\x83\xAA\xE3\x82\xAA.v64", "\xE3\x83\x9E\xE3\x83\xAA\xE3\x82\xAA.v64", true, 2}, // マリオ
    {"img\xE9.v64", "img\xEF\xBF\xBD.v64", true, 3},
    {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", false, 0},                                   // café
    {"\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80.txt", "\xE3\x82\xBC\xE3\x83\xAB\xE3\x83\x80.txt", false, 0}, // ゼルダ
    {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt", false, 0},
};

// Images past their first 4 KiB are one repeated byte, so 7z packs them at
// once and the many runs here stay quick on a busy machine.
Bytes dataOf(const Member& m)
{
    if (!m.image) return Bytes(m.name.begin(), m.name.end());
    Bytes image = archtest::makeImage(MiB, romgen::Order::Byteswapped, m.seed);
    std::fill(image.begin() + 4096, image.end(), std::uint8_t(m.seed));
    return image;
}

std::string withZ64(const std::string& name) { return name.substr(0, name.size() - 4) + ".z64"; }

// A ZIP as another writer makes it: names that are UTF-8 are marked so; the
// ones that are not are stored as their bytes, unmarked (patched in after
// writing, as no writer takes such a name from a script).
void makeZip(const std::string& archive)
{
    std::vector<archtest::PyEntry> entries;
    for (const Member& m : members) {
        std::string name = m.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return c == '\xE9' || c == '\xFF'; }, '@');
        entries.push_back({name, "", dataOf(m)});
    }
    ASSERT_TRUE(archtest::pythonZip(archive, entries));
    Bytes bytes = readFile(archive);
    for (const std::string& from : {std::string("img@.v64"), std::string("bad@.txt")}) {
        const char to = from[0] == 'i' ? '\xE9' : '\xFF';
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end(); ++at)
            at[3] = std::uint8_t(to);
    }
    writeFile(archive, bytes);
}

// A 7z made by the 7z program from files of those names. 7z stores names as
// UTF-16; the program keeps a byte that is no UTF-8 as the private character
// U+EF00 + byte, so that name reads back as that character.
void make7z(const std::string& archive)
{
    Scratch source;
    for (const Member& m : members) writeFile(source.file(m.name), dataOf(m));
    ASSERT_EQ(archtest::run("cd " + quoted(source.path().string()) + " && LC_ALL=C.UTF-8 7z a -bd "
                            + quoted(archive) + " . >/dev/null"),
              0);
}

std::string sevenZipName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0xE9 || byte == 0xFF) { // U+EF00 + byte, in UTF-8
            const unsigned code = 0xEF00 + byte;
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += c;
        }
    }
    return out;
}

// Every entry's stored name (ZIP: raw bytes and whether marked UTF-8; 7z: as
// the 7z program lists it).
Names storedNames(const std::string& archive, bool sevenZip)
{
    Names names;
    if (sevenZip) {
        std::istringstream lines(archtest::capture("LC_ALL=C.UTF-8 7z l -slt " + quoted(archive)));
        std::string line;
        bool inEntries = false;
        while (std::getline(lines, line)) {
            if (line == "----------") inEntries = true;
            if (inEntries && line.rfind("Path = ", 0) == 0) names.insert(line.substr(7));
        }
        return names;
    }
    kestrin::ZipArchive zip;
    EXPECT_EQ(zip.openReadOnly(archive), kestrin::ZipOpen::Ok);
    for (std::uint64_t i = 0; i < zip.count(); ++i) {
        const auto info = zip.info(i);
        if (!info) continue;
        const auto flags = archtest::entryFlags(archive, info->name);
        const bool marked = flags && (flags->central & 0x800) && (flags->local & 0x800);
        names.insert(info->name + (marked ? " [utf-8]" : ""));
    }
    return names;
}

bool isUtf8Marked(const Member& m) { return m.name.find_first_of("\xE9\xFF") == std::string::npos && m.name != "Game.v64"; }

Names jsonNames(const std::string& json, const char* key)
{
    Names names;
    for (const auto& row : nlohmann::json::parse(json)) names.insert(row[key].get<std::string>());
    return names;
}

// One locale and one kind of archive per test, so each stays well within its time.
struct Setting {
    const char* locale;
    bool sevenZip;
};

class NamesInEveryLocale : public ::testing::TestWithParam<Setting> {};

TEST_P(NamesInEveryLocale, ListInfoUnzipAndConvertKeepEveryName)
{
    if (!archtest::haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    const std::string locale = GetParam().locale;
    const bool sevenZip = GetParam().sevenZip;
    {
        {
            const std::string kind = sevenZip ? "7z" : "ZIP";
            SCOPED_TRACE(kind + " under LANG=" + locale);
            Scratch scratch;
            ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", scratch.file("cache").c_str(), 1);
            const fs::path roms = scratch.path() / "roms";
            fs::create_directories(roms);
            const std::string archive = (roms / (sevenZip ? "R.7z" : "R.zip")).string();
            if (sevenZip) make7z(archive);
            else makeZip(archive);
            // The names as this archive holds them, and as --json shows them.
            std::vector<std::string> held, shown;
            for (const Member& m : members) {
                held.push_back(sevenZip ? sevenZipName(m.name) : m.name);
                shown.push_back(sevenZip ? sevenZipName(m.name) : m.jsonName);
            }
            Names imagesShown;
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].image) imagesShown.insert(shown[i]);

            const Result listed = runIn(locale, {"list", roms.string(), "--json"}, scratch);
            ASSERT_EQ(listed.code, 0) << listed.err;
            EXPECT_EQ(jsonNames(listed.out, "fileName"), imagesShown);
            const Result info = runIn(locale, {"info", archive, "--json"}, scratch);
            ASSERT_EQ(info.code, 0) << info.err;
            EXPECT_EQ(jsonNames(info.out, "fileName"), imagesShown);

            // Each image picked by its name, unpacked under the entry's own
            // bytes with its data, then converted.
            std::vector<std::string> unzip{"unzip", archive}, convert{"convert", "--to", "z64", "--no-backup", archive};
            std::size_t images = 0;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!members[i].image) continue;
                for (auto* args : {&unzip, &convert}) {
                    args->push_back("--entry");
                    args->push_back(held[i]);
                }
                ++images;
            }
            const Result unzipped = runIn(locale, unzip, scratch);
            EXPECT_EQ(unzipped.code, 0) << unzipped.err;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!members[i].image) continue;
                EXPECT_TRUE(readFile((roms / held[i]).string()) == dataOf(members[i])) << held[i];
                fs::remove(roms / held[i]);
            }

            const Names before = storedNames(archive, sevenZip);
            ASSERT_EQ(before.size(), members.size());
            const Result r = runIn(locale, convert, scratch);
            EXPECT_EQ(r.code, 0) << r.err;
            const std::size_t converted = r.code == 0 ? images : 0;
            // Every other name byte for byte (and, in a ZIP, its UTF-8 mark);
            // the converted images under their new extension, marked as before.
            // The 7z program shows its private characters as the bytes they
            // stand for, so both kinds list the names of the files they came from.
            Names expected;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const std::string name = members[i].image ? withZ64(members[i].name) : members[i].name;
                expected.insert(sevenZip ? name : name + (isUtf8Marked(members[i]) ? " [utf-8]" : ""));
            }
            const Names after = storedNames(archive, sevenZip);
            EXPECT_EQ(after, expected);
            std::size_t kept = 0;
            for (const std::string& name : expected) kept += after.count(name);
            std::cout << "[ names ] " << kind << " LANG=" << locale << ": " << kept << " of " << expected.size()
                      << " names kept after " << converted << " conversions\n";
            // Nothing else was left beside the archive.
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(roms)) left.push_back(e.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{fs::path(archive).filename().string()});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, NamesInEveryLocale,
                         ::testing::Values(Setting{"C", false}, Setting{"C", true}, Setting{"C.UTF-8", false},
                                           Setting{"C.UTF-8", true}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.sevenZip ? "SevenZip" : "Zip")
                                 + (std::string(info.param.locale) == "C" ? "UnderLangC" : "UnderCUtf8");
                         });

} // namespace
