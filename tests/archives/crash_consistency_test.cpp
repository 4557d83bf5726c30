// Conversions killed at random moments: a plain ROM, a ROM with backup and
// rename, and a ROM inside a ZIP archive. After every kill each file is wholly
// old or wholly new (a renamed image: old under its old name, new under its new
// one), the archive tests clean with Info-ZIP, and no temporary file is left
// once the folder has been looked at. Replacing a file needs a
// name for the new one for a moment (linkat cannot replace), so a kill in that
// moment leaves one file of the program's own pattern: never listed, and swept
// by the next scan. Fixed seed, a bounded number of kills, each a fraction of a
// second.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrin/archives/archives.h"
#include "kestrin/archives/zip_archive.h"
#include "kestrin/engine/file_io.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;
using Clock = std::chrono::steady_clock;

enum class Kind { Plain, BackupAndRename, InArchive };

const Bytes& oldImage()
{
    static const Bytes image = makeImage(MiB, romgen::Order::Byteswapped, 31);
    return image;
}

struct Folder {
    Scratch dir;
    std::string path; // the ROM, or the archive
};

void prepare(Folder& s, Kind kind)
{
    if (kind == Kind::InArchive) {
        static Scratch cache;
        static const std::string made = [] {
            const std::string path = cache.file("Roms.zip");
            EXPECT_TRUE(pythonZip(path, {{"Game.v64", "", oldImage()}, {"readme.txt", "", Bytes(100, 'r')}}));
            return path;
        }();
        s.path = s.dir.file("Roms.zip");
        fs::copy_file(made, s.path);
    } else {
        s.path = s.dir.file("Game.v64");
        writeFile(s.path, oldImage());
    }
}

// Starts the conversion in a child process; its process id.
pid_t startConversion(const Folder& s, Kind kind)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    Context ctx;
    ctx.settings.CreateBackups = kind == Kind::BackupAndRename;
    ctx.settings.RenameExts = kind != Kind::Plain;
    kestrin::ZipArchivedRomIo io(ctx.engine);
    ctx.engine.archives = &io;
    RomEntry row;
    if (kind == Kind::InArchive) {
        auto rows = listArchive(s.path);
        if (rows.size() != 1) ::_exit(2);
        row = rows[0];
    } else {
        row.path = s.path;
        if (!kestrin::probeRomFile(row, ctx.notices)) ::_exit(2);
    }
    ::_exit(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine) ? 0 : 1);
}

bool finishes(pid_t child)
{
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The data of the archive's one image entry and its name; empty when unreadable.
std::pair<std::string, Bytes> imageEntry(const std::string& archive)
{
    kestrin::ZipArchive zip;
    if (zip.openReadOnly(archive) != kestrin::ZipOpen::Ok || zip.count() != 2) return {};
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto info = zip.info(i);
        if (!info || info->name == "readme.txt") continue;
        Bytes data(info->size);
        if (zip.openEntry(i) != kestrin::ZipEntryOpen::Ok
            || zip.read(data.data(), data.size()) != std::int64_t(data.size()) || !zip.readsToVerifiedEnd())
            return {};
        return {info->name, std::move(data)};
    }
    return {};
}

struct Tally {
    int kills = 0, mixed = 0, leftovers = 0, swept = 0, bothNames = 0;
};

// Checks one folder after a kill; counts what is wrong.
void inspect(const Folder& s, Kind kind, const Bytes& newImage, Tally& tally)
{
    const auto isOldOrNew = [&](const std::string& path) {
        const Bytes data = readFile(path);
        return data == oldImage() || data == newImage;
    };
    std::vector<std::string> expected;
    bool whole = true;
    // What the scan does on its next look: the program's own temporary files
    // are never rows, and one whose writer is gone is removed. The killed
    // process holds no lock, so no minimum age is needed here.
    for (const std::string& name : s.dir.names())
        if (kestrin::fileio::isTemporaryName(name) && kestrin::fileio::removeStaleTemporary(s.dir.file(name), 0))
            tally.swept += 1;
    const auto names = s.dir.names();
    const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    switch (kind) {
    case Kind::Plain:
        expected = {"Game.v64"};
        whole = isOldOrNew(s.dir.file("Game.v64"));
        break;
    case Kind::BackupAndRename:
        // The old image under the old name, or the new one under the new name;
        // both for a kill in the moment between the new name's link and the old
        // name's removal. Never either under the other's name. The backup, once
        // there, wholly old.
        if (has("Game.v64")) {
            expected.push_back("Game.v64");
            whole = readFile(s.dir.file("Game.v64")) == oldImage();
        }
        if (has("Game.z64")) {
            expected.push_back("Game.z64");
            whole = whole && readFile(s.dir.file("Game.z64")) == newImage;
        }
        whole = whole && !expected.empty();
        if (expected.size() == 2) tally.bothNames += 1;
        if (has("Game.v64.bak")) {
            expected.push_back("Game.v64.bak");
            whole = whole && readFile(s.dir.file("Game.v64.bak")) == oldImage();
        }
        break;
    case Kind::InArchive: {
        expected = {"Roms.zip"};
        const auto [name, data] = imageEntry(s.path);
        whole = run("unzip -tqq '" + s.path + "'") == 0
            && ((name == "Game.v64" && data == oldImage()) || (name == "Game.z64" && data == newImage));
        break;
    }
    }
    std::sort(expected.begin(), expected.end());
    tally.kills += 1;
    if (!whole) tally.mixed += 1;
    if (names != expected) tally.leftovers += int(names.size()) - int(expected.size());
    EXPECT_TRUE(whole) << "a mixed file after a kill";
    EXPECT_EQ(names, expected) << "a file left behind after a kill";
}

TEST(CrashConsistency, KilledConversionsLeaveWholeFilesAndNoTemporaries)
{
    if (!haveTool("unzip")) GTEST_SKIP() << "Info-ZIP unzip not installed";
    // The converted image, and how long each kind takes when left alone.
    Bytes newImage;
    double seconds[3] = {};
    for (Kind kind : {Kind::Plain, Kind::BackupAndRename, Kind::InArchive}) {
        Folder s;
        prepare(s, kind);
        const auto start = Clock::now();
        ASSERT_TRUE(finishes(startConversion(s, kind)));
        seconds[int(kind)] = std::chrono::duration<double>(Clock::now() - start).count();
        if (kind == Kind::Plain) newImage = readFile(s.path);
    }
    std::printf("undisturbed: plain %.3f s, backup and rename %.3f s, in archive %.3f s\n", seconds[0], seconds[1],
                seconds[2]);
    ASSERT_EQ(newImage.size(), oldImage().size());
    ASSERT_NE(newImage, oldImage());

    constexpr int KillsPerKind = 20;
    std::mt19937 random(20261215);
    Tally tally;
    for (Kind kind : {Kind::Plain, Kind::BackupAndRename, Kind::InArchive}) {
        // From the fork to a little past the usual end, so early, late and
        // missed kills all happen.
        std::uniform_real_distribution<double> when(0.0, seconds[int(kind)] * 1.1);
        for (int i = 0; i < KillsPerKind; ++i) {
            SCOPED_TRACE("kind " + std::to_string(int(kind)) + " kill " + std::to_string(i));
            Folder s;
            prepare(s, kind);
            const pid_t child = startConversion(s, kind);
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(std::chrono::duration<double>(when(random)));
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            inspect(s, kind, newImage, tally);
        }
    }
    std::printf("kills tried %d, mixed files %d, leftover files %d (own temporary files swept by the scan: %d; "
                "old and new image both whole under their names: %d)\n",
                tally.kills, tally.mixed, tally.leftovers, tally.swept, tally.bothNames);
    RecordProperty("kills", tally.kills);
    RecordProperty("mixed", tally.mixed);
    RecordProperty("leftovers", tally.leftovers);
    RecordProperty("swept", tally.swept);
}

} // namespace
