// Reordering one image: conversions, backups, renames, every message, and the
// safe write-back (a failed write leaves the original whole and no temp file).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#ifdef _WIN32
#include <windows.h>
#include "common/platform/win32/wide_text.h"
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/platform/files.h"
#include "kestrin/engine/reorder.h"
#include "test_support.h"
#include "tools/romgen/romgen.h"

namespace {

using namespace kestrin;
using testsupport::readFile;
using testsupport::RecordingProgress;
using testsupport::ScratchDir;
using testsupport::writeFile;
#ifndef _WIN32
using testsupport::FileSizeLimit;
#endif
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;

constexpr std::uint64_t Mib = 1u << 20;

romgen::Order genOrder(std::uint32_t code)
{
    switch (code) {
    case BigEndian: return romgen::Order::BigEndian;
    case Byteswapped: return romgen::Order::Byteswapped;
    case LittleEndian: return romgen::Order::LittleEndian;
    default: return romgen::Order::Wordswapped;
    }
}

// Generated once per order and size; the tests compare against them often.
const Bytes& image(std::uint32_t order, std::uint64_t size = 2 * Mib)
{
    static std::map<std::pair<std::uint32_t, std::uint64_t>, Bytes> made;
    auto& slot = made[{order, size}];
    if (slot.empty()) {
        romgen::RomSpec shape;
        shape.size = size;
        shape.order = genOrder(order);
        slot = romgen::makeRom(shape);
    }
    return slot;
}

// Root may write any file whatever its mode; the immutable flag stops even
// root. On Windows the read-only attribute does as much: no one writes,
// replaces or removes the file while it is set, an administrator neither.
bool setImmutable(const std::string& path, bool on)
{
#ifdef _WIN32
    const auto wide = platform::win32::toWidePath(path);
    const DWORD attributes = wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return ::SetFileAttributesW(wide->c_str(), on ? attributes | FILE_ATTRIBUTE_READONLY
                                                  : attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
        != 0;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
#endif
}

class Reorder : public ::testing::Test {
protected:
    ScratchDir dir;
    Settings settings;
    RecordingNotices notices;
    RecordingProgress progress;
    EngineContext context{settings, notices, progress, nullptr};

    RomEntry listed(const std::string& name, const Bytes& data) { return listedIn(dir, name, data); }
    // Written in `folder` and listed as the scan lists it.
    RomEntry listedIn(const ScratchDir& folder, const std::string& name, const Bytes& data)
    {
        RomEntry e;
        e.path = folder.file(name);
        writeFile(e.path, data);
        EXPECT_TRUE(probeRomFile(e, notices)) << name;
        return e;
    }
};

class FakeArchives : public ArchivedRomIo {
public:
    Bytes stored;
    bool loadOk = true;
    bool giveBuffer = true;
    bool saveOk = true;
    Bytes saved;
    int saveCommand = 0;
    bool loadArchivedRom(const RomEntry&, RomImage& out) override
    {
        if (!loadOk) return false;
        if (giveBuffer) {
            out = allocateRomImage(std::uint32_t(stored.size()));
            std::copy(stored.begin(), stored.end(), out.get());
        }
        return true;
    }
    bool saveArchivedRom(const std::uint8_t* data, RomEntry& entry, int command) override
    {
        saved.assign(data, data + entry.fileSize);
        saveCommand = command;
        return saveOk;
    }
};

// A 1 MiB Byteswapped image `name` inside `archive`, as the list shows it.
RomEntry archivedRow(const std::string& archive, const std::string& name)
{
    RomEntry e;
    e.inArchive = true;
    e.path = name;
    e.archivePath = archive;
    e.fileSize = std::uint32_t(Mib);
    e.byteOrder = Byteswapped;
    return e;
}

TEST_F(Reorder, EveryOrderToEveryTarget)
{
    struct Target {
        int command;
        std::uint32_t order;
        const char* ext;
    };
    const Target targets[] = {{ToByteswapped, Byteswapped, "v64"},
                              {ToBigEndian, BigEndian, "z64"},
                              {ToLittleEndian, LittleEndian, "n64"}};
    for (std::uint32_t from : {BigEndian, Byteswapped, LittleEndian, Wordswapped})
        for (const auto& t : targets) {
            if (from == t.order) continue;
            SCOPED_TRACE(std::to_string(from) + " -> " + t.ext);
            ScratchDir one;
            const Bytes old = image(from, Mib);
            RomEntry e;
            e.path = one.file("Game.rom");
            writeFile(e.path, old);
            ASSERT_TRUE(probeRomFile(e, notices));
            ASSERT_TRUE(reorderRom(e, t.command, context));
            const std::string renamed = one.file(std::string("Game.") + t.ext);
            EXPECT_EQ(one.names(), (Names{"Game.rom.bak", std::string("Game.") + t.ext}));
            EXPECT_TRUE(readFile(renamed) == image(t.order, Mib));
            EXPECT_TRUE(readFile(e.path + ".bak") == old);
        }
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(Reorder, ByteswappedToBigEndianWithBackupAndRename)
{
    const Bytes old = image(Byteswapped);
    RomEntry e = listed("Game.v64", old);
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(dir.names(), (Names{"Game.v64.bak", "Game.z64"}));
    EXPECT_TRUE(readFile(dir.file("Game.v64.bak")) == old);
    EXPECT_TRUE(readFile(dir.file("Game.z64")) == image(BigEndian));
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_EQ(progress.events, (std::vector<std::string>{"reset 3", "status Loading...", "advance 1",
                                                         "status Swapping...", "advance 1", "status Saving...",
                                                         "advance 1"}));
    EXPECT_EQ(e.path, dir.file("Game.v64")); // the record is not updated; the list rescans
}

TEST_F(Reorder, SameOrderDoesNothingAtAll)
{
    RomEntry e = listed("Game.z64", image(BigEndian));
    const auto mtime = std::filesystem::last_write_time(e.path);
    EXPECT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(dir.names(), (Names{"Game.z64"}));
    EXPECT_EQ(std::filesystem::last_write_time(e.path), mtime);
    EXPECT_TRUE(progress.events.empty());
    EXPECT_TRUE(notices.notices.empty());
}

TEST_F(Reorder, OptionsAndExistingFiles)
{
    struct Case {
        const char* name;
        std::uint32_t from;
        int command;
        bool backups, rename;
        std::vector<std::string> present; // other files there before, with content "x"
        Names after;
        std::string converted;            // where the converted image ends up
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"Game.v64", Byteswapped, ToBigEndian, false, true, {}, {"Game.z64"}, "Game.z64", {}},
        {"Game.v64", Byteswapped, ToBigEndian, true, false, {}, {"Game.v64", "Game.v64.bak"}, "Game.v64", {}},
        {"GAME.Z64", Byteswapped, ToBigEndian, false, true, {}, {"GAME.Z64"}, "GAME.Z64", {}},
        {"Game", BigEndian, ToLittleEndian, false, true, {}, {"Game.n64"}, "Game.n64", {}},
        {"My Game. v2", BigEndian, ToByteswapped, false, true, {}, {"My Game. v2.v64"}, "My Game. v2.v64", {}},
        {"Game.v64", Byteswapped, ToBigEndian, true, false, {"Game.z64"}, {"Game.v64", "Game.v64.bak", "Game.z64"},
         "Game.v64", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir one;
        for (const auto& p : c.present) writeFile(one.file(p), {'x'});
        settings.CreateBackups = c.backups;
        settings.RenameExts = c.rename;
        notices.notices.clear();
        RomEntry e;
        e.path = one.file(c.name);
        writeFile(e.path, image(c.from));
        ASSERT_TRUE(probeRomFile(e, notices));
        EXPECT_TRUE(reorderRom(e, c.command, context));
        EXPECT_EQ(one.names(), c.after);
        EXPECT_TRUE(readFile(one.file(c.converted)) == image(*targetOrderFor(c.command)));
        for (const auto& p : c.present) EXPECT_EQ(readFile(one.file(p)), Bytes{'x'}) << p;
        EXPECT_EQ(notices.texts(), c.messages);
    }
}

// The new name is taken: found before anything is read or written, so the image
// stays as it was, under its name, with no backup made and nothing in the way.
TEST_F(Reorder, ATakenNewNameIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        bool backups;
        std::function<void(const std::string& newPath)> take;
    };
    const Case cases[] = {
        {"a file", false, [](const std::string& p) { writeFile(p, {'x'}); }},
        {"a file, backups on", true, [](const std::string& p) { writeFile(p, {'x'}); }},
        {"a dangling link", true,
         [](const std::string& p) {
             std::error_code error;
             std::filesystem::create_symlink("gone", p, error);
#ifdef _WIN32
             // A symbolic link needs a privilege on Windows (or Wine's support for one).
             if (error) std::printf("no dangling link was tried: %s\n", error.message().c_str());
#else
             ASSERT_FALSE(error) << error.message();
#endif
         }},
        {"a folder", true, [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir one;
        const Bytes old = image(Byteswapped);
        RomEntry e = listedIn(one, "Game.v64", old);
        c.take(one.file("Game.z64"));
        if (one.names().size() == 1) continue; // the link could not be made here
        const auto before = one.names();
        settings.CreateBackups = c.backups;
        notices.notices.clear();
        progress.events.clear();
        EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
        EXPECT_EQ(notices.texts(), std::vector<std::string>{
                                       "Error Renaming File\nA file named Game.z64 is already there; Game.v64 is not "
                                       "converted."});
        EXPECT_EQ(one.names(), before);
        EXPECT_TRUE(readFile(e.path) == old);
        EXPECT_TRUE(progress.events.empty()); // not even loaded
    }
}

// Progress that runs `atSaving` when the write-back begins: a moment after the
// checks before the load, with the image converted in memory.
class ProgressAtSaving : public RecordingProgress {
public:
    std::function<void()> atSaving;
    void setStatus(std::string_view text) override
    {
        RecordingProgress::setStatus(text);
        if (text == "Saving..." && atSaving) atSaving();
    }
};

std::function<void(const std::string&, const std::string&)> oldNameGoes;
void runOldNameGoes(const std::string& oldPath, const std::string& newPath) { oldNameGoes(oldPath, newPath); }

// Failures once the converted image is written: the old file is as it was (or
// as another program made it), the new name holds nothing of ours, the backup
// made for the change is gone again and the user's backup is untouched.
TEST_F(Reorder, AFailureAfterTheWriteLeavesTheOldFileAsItWas)
{
    const Bytes users{'u', 's', 'e', 'r'};
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> atSaving;
        std::function<void(const std::string& oldPath, const std::string& newPath)> beforeOldNameGoes;
        std::string message;
        Bytes oldAfter;    // empty: the old image
        Names after;       // besides Game.v64.bak, the user's backup
        bool needsImmutable = false;
        bool replaceable = false; // needs another program to replace a file we hold open
    };
    const Bytes other{'o', 't', 'h', 'e', 'r'};
    const Case cases[] = {
        {"the new name is taken meanwhile",
         [](const std::string& d) { writeFile(d + "/Game.z64", {'x'}); }, {},
         "Error Renaming File\nA file named Game.z64 is already there; Game.v64 is not converted.", {},
         {"Game.v64", "Game.z64"}},
        {"another program replaces the image before its old name goes", {},
         [&](const std::string& oldPath, const std::string&) {
             writeFile(oldPath + ".other", other);
             std::filesystem::rename(oldPath + ".other", oldPath);
         },
         "ROM File Size Error: Changed After Reorder!", other, {"Game.v64"}, false, true},
        {"the old name cannot go", {},
         [](const std::string& oldPath, const std::string&) { ASSERT_TRUE(setImmutable(oldPath, true)); },
         "Error Renaming File", {}, {"Game.v64"}, true},
    };
    const bool immutable = [&] {
        ScratchDir probe;
        writeFile(probe.file("f"), {'f'});
        const bool ok = setImmutable(probe.file("f"), true);
        if (ok) setImmutable(probe.file("f"), false);
        return ok;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsImmutable && !immutable) {
            std::printf("skipped \"%s\": the immutable flag is not available here\n", c.what);
            continue;
        }
#ifdef _WIN32
        if (c.replaceable) {
            // Windows lets no program replace a file another holds open without sharing.
            std::printf("skipped \"%s\": Windows lets no one replace the image while it is open for the "
                        "write-back\n", c.what);
            continue;
        }
#endif
        ScratchDir one;
        const Bytes old = image(Byteswapped);
        ProgressAtSaving saving;
        saving.atSaving = [&] { if (c.atSaving) c.atSaving(one.path().string()); };
        EngineContext hooked{settings, notices, saving, nullptr};
        RomEntry e = listedIn(one, "Game.v64", old);
        writeFile(one.file("Game.v64.bak"), users); // so the change's backup takes a numbered name
        settings.CreateBackups = true;
        notices.notices.clear();
        oldNameGoes = c.beforeOldNameGoes;
        setBeforeOldNameGoesHook(c.beforeOldNameGoes ? &runOldNameGoes : nullptr);
        const bool result = reorderRom(e, ToBigEndian, hooked);
        setBeforeOldNameGoesHook(nullptr);
        if (c.needsImmutable) setImmutable(e.path, false);
        EXPECT_FALSE(result);
        const std::vector<std::string> told = notices.texts();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), c.message);
        EXPECT_TRUE(readFile(e.path) == (c.oldAfter.empty() ? old : c.oldAfter));
        EXPECT_EQ(readFile(one.file("Game.v64.bak")), users);
        Names expected = c.after;
        expected.insert("Game.v64.bak");
        EXPECT_EQ(one.names(), expected);
    }
}

// A backup that is there already is the user's: it stays as it is, and the
// change's backup takes the next numbered name, as `cp --backup=numbered` would
// (FileIo.FreeBackupNameNumbersAsCpDoes holds the numbering to cp itself).
TEST_F(Reorder, AnExistingBackupIsKeptAndTheNewOneNumbered)
{
    struct Case {
        std::vector<std::string> present;
        std::string made;
    };
    const Case cases[] = {
        {{"Game.v64.bak"}, "Game.v64.bak.~1~"},
        {{"Game.v64.bak", "Game.v64.bak.~1~", "Game.v64.bak.~3~"}, "Game.v64.bak.~4~"},
        {{"Game.v64.bak.~2~"}, "Game.v64.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.made);
        ScratchDir one;
        const Bytes old = image(Byteswapped);
        std::map<std::string, Bytes> users;
        for (const auto& p : c.present) {
            users[p] = Bytes(p.begin(), p.end());
            writeFile(one.file(p), users[p]);
        }
        RomEntry e = listedIn(one, "Game.v64", old);
        settings.CreateBackups = true;
        notices.notices.clear();
        ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
        EXPECT_TRUE(readFile(one.file(c.made)) == old);
        EXPECT_TRUE(readFile(one.file("Game.z64")) == image(BigEndian));
        for (const auto& [name, data] : users) EXPECT_EQ(readFile(one.file(name)), data) << name;
        Names expected(c.present.begin(), c.present.end());
        expected.insert({c.made, "Game.z64"});
        EXPECT_EQ(one.names(), expected);
        if (c.made == "Game.v64.bak") {
            EXPECT_TRUE(notices.notices.empty());
        } else {
            ASSERT_EQ(notices.notices.size(), 1u);
            EXPECT_EQ(notices.notices[0], (Notice{"Game.v64.bak is already there and is kept; the backup of this "
                                                  "change is " + c.made + ".",
                                                  "Backup", NoticeIcon::Information}));
        }
    }
    // An archive's backup the same way.
    FakeArchives archives;
    archives.stored = image(Byteswapped, Mib);
    ScratchDir one;
    const std::string archive = one.file("Roms.zip");
    writeFile(archive, {'P', 'K', 3, 4});
    writeFile(archive + ".bak", {'o', 'l', 'd'});
    RomEntry e = archivedRow(archive, "Game.v64");
    context.archives = &archives;
    notices.notices.clear();
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(readFile(archive + ".bak"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(readFile(archive + ".bak.~1~"), (Bytes{'P', 'K', 3, 4}));
    EXPECT_EQ(notices.texts(), std::vector<std::string>{
                                   "Roms.zip.bak is already there and is kept; the backup of this change is "
                                   "Roms.zip.bak.~1~."});
}

TEST_F(Reorder, ChangedSinceListedIsNotTouched)
{
    struct Case {
        const char* what;
        Bytes replacement;
        const char* message;
    };
    Bytes grown = image(Byteswapped);
    grown.resize(grown.size() + Mib);
    Bytes reordered = image(Byteswapped);
    reordered[0] = 0x80, reordered[1] = 0x37, reordered[2] = 0x12, reordered[3] = 0x40;
    const Case cases[] = {
        {"grew", grown, "ROM File Size Error: Changed Unexpectedly!"},
        {"shrank", image(Byteswapped, Mib), "ROM File Size Error: Changed Unexpectedly!"},
        {"first word", reordered, "ROM Byte Order Error: Changed Unexpectedly!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir one;
        notices.notices.clear();
        RomEntry e;
        e.path = one.file("Game.v64");
        writeFile(e.path, image(Byteswapped));
        ASSERT_TRUE(probeRomFile(e, notices));
        writeFile(e.path, c.replacement);
        EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
        EXPECT_EQ(notices.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(one.names(), Names{"Game.v64"});
        EXPECT_TRUE(readFile(e.path) == c.replacement);
    }
}

// A name that fills the file system's limit: the write-back still works, the
// backup name cannot exist and is skipped silently, as any uncreatable backup is;
// a new name past the limit refuses the conversion.
TEST_F(Reorder, NameAtTheLengthLimit)
{
    const std::string base(251, 'L');
    RomEntry e = listed(base + ".v64", image(Byteswapped, Mib));
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(dir.names(), Names{base + ".z64"});
    EXPECT_TRUE(readFile(dir.file(base + ".z64")) == image(BigEndian, Mib));
    EXPECT_TRUE(notices.notices.empty());

    // A longer extension would pass the limit: refused before anything is written.
    const std::string full(253, 'F');
    RomEntry tooLong = listed(full + ".n", image(Byteswapped, Mib));
    EXPECT_FALSE(reorderRom(tooLong, ToBigEndian, context));
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Error Renaming File\nThe new name would be too long for the "
                                                        "file system; " + full + ".n is not converted."});
    EXPECT_EQ(dir.names(), (Names{base + ".z64", full + ".n"}));
    EXPECT_TRUE(readFile(tooLong.path) == image(Byteswapped, Mib));
}

// Deleted after it was listed: the user is told, in the words Properties uses.
TEST_F(Reorder, MissingFileIsReported)
{
    RomEntry e = listed("Game.v64", image(Byteswapped));
    std::filesystem::remove(e.path);
    EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Error Reading ROM: Create File"});
    EXPECT_TRUE(dir.names().empty());
}

TEST_F(Reorder, ReadOnlyRomIsReportedAndKept)
{
    const Bytes old = image(Byteswapped);
    RomEntry e = listed("Game.v64", old);
#ifdef _WIN32
    ASSERT_TRUE(setImmutable(e.path, true)); // read-only: the attribute is what "0444" is on Windows
    const bool restore = true;
    if (platform::files::openExisting(e.path, platform::files::OpenFor::Writing)) {
        setImmutable(e.path, false);
        // Wine keeps the attribute as Unix mode bits, which root passes over.
        GTEST_SKIP() << "the read-only attribute does not stop a write here (Wine run as root)";
    }
#else
    ASSERT_EQ(::chmod(e.path.c_str(), 0444), 0);
    if (testsupport::runningAsRoot() && !setImmutable(e.path, true))
        GTEST_SKIP() << "root writes any file and the immutable flag is not available";
    const bool restore = testsupport::runningAsRoot();
#endif
    settings.CreateBackups = false;
    const bool result = reorderRom(e, ToBigEndian, context);
    if (restore) setImmutable(e.path, false);
    EXPECT_FALSE(result);
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Error Saving ROM: Create File"});
    EXPECT_EQ(dir.names(), Names{"Game.v64"});
    EXPECT_TRUE(readFile(e.path) == old);
}

TEST_F(Reorder, ModeIsKeptAndLinkIsFollowed)
{
#ifdef _WIN32
    GTEST_SKIP() << "permission bits, owners and symbolic links are POSIX's: on Windows a new file takes its "
                    "folder's access rules (the read-only case is ReadOnlyRomIsReportedAndKept)";
#else
    const std::string real = dir.file("real.v64");
    writeFile(real, image(Byteswapped));
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // Only root may give a file away; then the owner must survive the write-back too.
    const bool giveAway = testsupport::runningAsRoot() && ::chown(real.c_str(), 4242, 4343) == 0;
    ASSERT_EQ(::symlink("real.v64", dir.file("link.v64").c_str()), 0);
    settings.CreateBackups = false;
    settings.RenameExts = false;
    RomEntry e;
    e.path = dir.file("link.v64");
    ASSERT_TRUE(probeRomFile(e, notices));
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_TRUE(std::filesystem::is_symlink(e.path));
    EXPECT_EQ(std::filesystem::read_symlink(e.path), "real.v64");
    EXPECT_TRUE(readFile(real) == image(BigEndian));
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (giveAway) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(dir.names(), (Names{"link.v64", "real.v64"}));
#endif
}

// The mended fault: a write that fails part-way (here the file size limit, as
// a full disk would) leaves the original whole, removes the temporary file and
// says so.
TEST_F(Reorder, FailedWriteLeavesOriginalWhole)
{
#ifdef _WIN32
    GTEST_SKIP() << "a write made to fail part-way needs a file-size limit (RLIMIT_FSIZE), which Windows has not";
#else
    struct Case {
        rlim_t limit;
        bool backups;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {0, false, {"Error Writing ROM: Write File"}},
        {Mib, false, {"Error Writing ROM: Size"}},
        {Mib, true, {"Error Creating Backup: Size", "Error Writing ROM: Size"}},
        {0, true, {"Error Creating Backup: Write File", "Error Writing ROM: Write File"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.backups ? " with backup" : ""));
        ScratchDir one;
        const Bytes old = image(Byteswapped);
        RomEntry e = listedIn(one, "Game.v64", old);
        settings.CreateBackups = c.backups;
        notices.notices.clear();
        bool result;
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok());
            result = reorderRom(e, ToBigEndian, context);
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(notices.texts(), c.messages);
        EXPECT_EQ(one.names(), Names{"Game.v64"}); // no temp file, no half backup, no rename
        EXPECT_TRUE(readFile(e.path) == old);
        // Nothing is in the way of the next attempt.
        notices.notices.clear();
        EXPECT_TRUE(reorderRom(e, ToBigEndian, context));
        EXPECT_TRUE(readFile(one.file("Game.z64")) == image(BigEndian));
        EXPECT_EQ(one.names().count("Game.v64.bak"), c.backups ? 1u : 0u);
    }
#endif
}


TEST_F(Reorder, InArchiveGoesThroughTheArchiveModule)
{
    FakeArchives archives;
    archives.stored = image(Byteswapped, Mib);
    const std::string archive = dir.file("Roms.zip");
    writeFile(archive, {'P', 'K', 3, 4});
    RomEntry e = archivedRow(archive, "sub/Game.v64");

    // No archive module: a visible failure, never a success.
    EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(notices.texts().size(), 1u);

    context.archives = &archives;
    notices.notices.clear();
    progress.events.clear();
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_TRUE(archives.saved == image(BigEndian, Mib));
    EXPECT_EQ(archives.saveCommand, ToBigEndian);
    EXPECT_EQ(readFile(archive + ".bak"), (Bytes{'P', 'K', 3, 4}));
    EXPECT_EQ(progress.events[5], "status Zipping...");
    EXPECT_TRUE(notices.notices.empty());

    archives.giveBuffer = false;
    EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Null Pointer"});

    archives.giveBuffer = true;
    archives.saveOk = false;
    EXPECT_FALSE(reorderRom(e, ToBigEndian, context));
}

// Every whole image a file is read into (convert, patch, fix checksums, the
// archives) starts 1 KiB past a page, where the kernel's copy runs at full speed.
TEST(AllocateRomImage, IsPlacedForTheKernelsCopies)
{
    for (const std::uint32_t size : {4u, 1u << 20, 64u << 20}) {
        SCOPED_TRACE(size);
        const RomImage image = allocateRomImage(size);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.get()) % 4096, 1024u);
        image[size - 1] = 0x5A; // all of it is ours
        EXPECT_EQ(image[size - 1], 0x5A);
    }
}

TEST(RenameEntryExtension, NamesInMemory)
{
    Settings s;
    struct Case {
        std::string name;
        int command;
        std::string after;
        bool ok;
    };
    const Case cases[] = {
        {"dir/Game.v64", ToBigEndian, "dir/Game.z64", true},
        {"dir.v1\\Game", ToLittleEndian, "dir.v1\\Game.n64", true},
        {"dir.v1/Game", ToByteswapped, "dir.v1/Game.v64", true},
        {"Game.Z64", ToBigEndian, "Game.Z64", true},
        {"Game.v64", 40011, "Game.v64", false},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(renameEntryExtension(name, c.command, s), c.ok) << c.name;
        EXPECT_EQ(name, c.after);
    }
}

TEST(FileIo, NoReplaceHelpersRefuseAnExistingTarget)
{
    ScratchDir dir;
    writeFile(dir.file("a"), {1});
    writeFile(dir.file("b"), {2});
    EXPECT_FALSE(platform::files::renameNoReplace(dir.file("a"), dir.file("b")));
    EXPECT_FALSE(platform::files::copyFileNoReplace(dir.file("a"), dir.file("b")));
    EXPECT_EQ(readFile(dir.file("b")), Bytes{2});
    EXPECT_TRUE(platform::files::copyFileNoReplace(dir.file("a"), dir.file("c")));
    EXPECT_TRUE(platform::files::renameNoReplace(dir.file("a"), dir.file("d")));
    EXPECT_EQ(dir.names(), (Names{"b", "c", "d"}));
    EXPECT_EQ(readFile(dir.file("c")), Bytes{1});
    EXPECT_EQ(readFile(dir.file("d")), Bytes{1});
}

// The commit step of every new file: until then the file has no name in the
// folder (a crash leaves nothing); an existing target is refused with EEXIST
// and the finished temporary file stays for the caller to compare; a free name
// takes the file whole, with its mode, and leaves no temporary name behind.
// The numbered name of a new backup is the one `cp --backup=numbered` gives when
// it puts a file where the backup name is taken: each folder is set up twice,
// cp runs in one copy and the name it adds must be ours.
TEST(FileIo, FreeBackupNameNumbersAsCpDoes)
{
#ifdef _WIN32
    GTEST_SKIP() << "GNU cp, which the numbering is held to, is a Linux program (Reorder.AnExistingBackupIsKeptAndThe"
                    "NewOneNumbered holds the numbers on Windows)";
#endif
    if (std::system("cp --backup=numbered --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GNU cp";
    const std::string b = "c.v64.bak";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {b},
        {b, b + ".~1~"},
        {b, b + ".~1~", b + ".~3~"},
        {b + ".~2~"},                                           // the plain name is free
        {b, b + ".~9~", b + ".~01~", b + ".~0~", b + ".~2x~", b + ".~~", b + ".~5~.z", "x" + b + ".~12~"},
        {b, b + ".~99~", b + ".~100~", b + ".~7~"},            // by number, not by text
        {b, b + ".~99999999999999999999~"},                     // past 64 bits
        {b, "c.v64.BAK.~4~", b + "~1~"},                        // other names
        {"c.v64.~1~", "c.v64.bak.~x~", b},
    };
    for (const auto& present : cases) {
        std::string shown;
        for (const auto& p : present) shown += p + " ";
        SCOPED_TRACE(shown);
        ScratchDir ours, theirs;
        for (const auto& p : present) {
            writeFile(ours.file(p), {'u'});
            writeFile(theirs.file(p), {'u'});
        }
        writeFile(theirs.file("source"), {'s'});
        const auto before = theirs.names();
        ASSERT_EQ(std::system(("cp --backup=numbered '" + theirs.file("source") + "' '" + theirs.file(b) + "'").c_str()),
                  0);
        Names added;
        for (const auto& n : theirs.names())
            if (!before.count(n)) added.insert(n);
        // cp moves the taken name aside under the new number, or takes the free name.
        const std::string made = platform::files::freeBackupName(ours.file(b));
        EXPECT_EQ(added, Names{std::filesystem::path(made).filename().string()});
        EXPECT_EQ(std::filesystem::path(made).parent_path(), ours.path());
        EXPECT_EQ(ours.names(), Names(present.begin(), present.end())); // nothing touched
    }
}

// The names in a folder while a TempFile is at work there: none of its own
// where the file has no name until it is complete (O_TMPFILE); on Windows,
// where every file has a name, the one temporary name the list never shows.
Names whileWriting(Names others, const platform::files::TempFile& temp)
{
#ifdef _WIN32
    const std::string name(platform::files::fileNameOf(temp.path()));
    EXPECT_TRUE(platform::files::isTemporaryName(name)) << name;
    others.insert(name);
#else
    (void)temp;
#endif
    return others;
}

TEST(FileIo, TempFileCommitsOnlyToAFreeName)
{
    ScratchDir dir;
    writeFile(dir.file("taken"), {2});
    platform::files::TempFile temp;
    ASSERT_TRUE(temp.create(dir.file("taken"), 0640));
    const Bytes data{7, 8, 9};
    ASSERT_EQ(platform::files::writeAll(temp.fd(), data.data(), data.size()), platform::files::IoResult::Ok);
    ASSERT_TRUE(temp.finish());
    EXPECT_EQ(dir.names(), whileWriting({"taken"}, temp));
    errno = 0;
    EXPECT_FALSE(temp.linkNoReplace(dir.file("taken")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(dir.file("taken")), Bytes{2});
    ASSERT_FALSE(temp.path().empty());
    EXPECT_EQ(readFile(temp.path()), data);

    ASSERT_TRUE(temp.linkNoReplace(dir.file("free")));
    EXPECT_TRUE(temp.path().empty());
    EXPECT_EQ(dir.names(), (Names{"free", "taken"}));
    EXPECT_EQ(readFile(dir.file("free")), data);
#ifndef _WIN32 // Windows keeps no mode bits but read-only
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("free").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

// Replacing: the old file stays whole until the finished one takes its name in
// one step, and no other name is left in the folder.
TEST(FileIo, TempFileReplacesWholeAndLeavesNoName)
{
    ScratchDir dir;
    writeFile(dir.file("store"), {1, 2, 3});
    platform::files::TempFile temp;
    ASSERT_TRUE(temp.create(dir.file("store"), 0600));
    const Bytes data{4, 5};
    ASSERT_EQ(platform::files::writeAll(temp.fd(), data.data(), data.size()), platform::files::IoResult::Ok);
    EXPECT_EQ(dir.names(), whileWriting({"store"}, temp));
    EXPECT_EQ(readFile(dir.file("store")), (Bytes{1, 2, 3}));
    ASSERT_TRUE(temp.finish());
    ASSERT_TRUE(temp.replace(dir.file("store")));
    EXPECT_EQ(dir.names(), Names{"store"});
    EXPECT_EQ(readFile(dir.file("store")), data);
}

// Over the file-size limit the program must report the failed write, not die:
// without the call the signal ends the child before any message.
TEST(FileIo, FileSizeLimitGivesAWriteErrorOnlyWithTheSignalIgnored)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit nor its signal (SIGXFSZ), and no fork";
#else
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "signal ignored" : "default signal");
        ScratchDir dir;
        const std::string path = dir.file("Game.v64");
        writeFile(path, image(Byteswapped, Mib));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_DFL); // whatever earlier tests in this process set
            if (ignored) platform::files::ignoreFileSizeSignal();
            const rlimit limit{64 * 1024, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            Settings settings;
            settings.CreateBackups = false;
            RecordingNotices notices;
            RecordingProgress progress;
            EngineContext context{settings, notices, progress, nullptr};
            RomEntry e;
            e.path = path;
            if (!probeRomFile(e, notices)) ::_exit(4);
            const bool failed = !reorderRom(e, ToBigEndian, context);
            const auto texts = notices.texts();
            ::_exit(failed && texts.size() == 1 && texts[0].rfind("Error Writing ROM: ", 0) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        }
        EXPECT_EQ(readFile(path), image(Byteswapped, Mib));
        EXPECT_EQ(dir.names(), Names{"Game.v64"});
    }
#endif
}

} // namespace
