// Reordering one image: conversions, backups, renames, every message, and the
// safe write-back (a failed write leaves the original whole and no temp file).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <map>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
using testsupport::FileSizeLimit;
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

// Root may write any file whatever its mode; the immutable flag stops even root.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

class Reorder : public ::testing::Test {
protected:
    ScratchDir dir;
    Settings settings;
    RecordingNotices notices;
    RecordingProgress progress;
    EngineContext context{settings, notices, progress, nullptr};

    RomEntry listed(const std::string& name, const Bytes& data)
    {
        RomEntry e;
        e.path = dir.file(name);
        writeFile(e.path, data);
        EXPECT_TRUE(probeRomFile(e, notices)) << name;
        return e;
    }
};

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
        {"Game.v64", Byteswapped, ToBigEndian, true, true, {"Game.v64.bak"}, {"Game.z64", "Game.v64.bak"},
         "Game.z64", {}},
        {"GAME.Z64", Byteswapped, ToBigEndian, false, true, {}, {"GAME.Z64"}, "GAME.Z64", {}},
        {"Game", BigEndian, ToLittleEndian, false, true, {}, {"Game.n64"}, "Game.n64", {}},
        {"My Game. v2", BigEndian, ToByteswapped, false, true, {}, {"My Game. v2.v64"}, "My Game. v2.v64", {}},
        {"Game.v64", Byteswapped, ToBigEndian, false, true, {"Game.z64"}, {"Game.v64", "Game.z64"}, "Game.v64",
         {"Error Renaming File"}},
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
// backup name cannot exist and is skipped silently, as any uncreatable backup is.
TEST_F(Reorder, NameAtTheLengthLimit)
{
    const std::string base(251, 'L');
    RomEntry e = listed(base + ".v64", image(Byteswapped, Mib));
    ASSERT_TRUE(reorderRom(e, ToBigEndian, context));
    EXPECT_EQ(dir.names(), Names{base + ".z64"});
    EXPECT_TRUE(readFile(dir.file(base + ".z64")) == image(BigEndian, Mib));
    EXPECT_TRUE(notices.notices.empty());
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
    ASSERT_EQ(::chmod(e.path.c_str(), 0444), 0);
    if (testsupport::runningAsRoot() && !setImmutable(e.path, true))
        GTEST_SKIP() << "root writes any file and the immutable flag is not available";
    settings.CreateBackups = false;
    const bool result = reorderRom(e, ToBigEndian, context);
    if (testsupport::runningAsRoot()) setImmutable(e.path, false);
    EXPECT_FALSE(result);
    EXPECT_EQ(notices.texts(), std::vector<std::string>{"Error Saving ROM: Create File"});
    EXPECT_EQ(dir.names(), Names{"Game.v64"});
    EXPECT_TRUE(readFile(e.path) == old);
}

TEST_F(Reorder, ModeIsKeptAndLinkIsFollowed)
{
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
}

// The mended fault: a write that fails part-way (here the file size limit, as
// a full disk would) leaves the original whole, removes the temporary file and
// says so.
TEST_F(Reorder, FailedWriteLeavesOriginalWhole)
{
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
        RomEntry e;
        e.path = one.file("Game.v64");
        writeFile(e.path, old);
        ASSERT_TRUE(probeRomFile(e, notices));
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
}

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
            out.reset(new std::uint8_t[stored.size()]);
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

TEST_F(Reorder, InArchiveGoesThroughTheArchiveModule)
{
    FakeArchives archives;
    archives.stored = image(Byteswapped, Mib);
    const std::string archive = dir.file("Roms.zip");
    writeFile(archive, {'P', 'K', 3, 4});
    RomEntry e;
    e.inArchive = true;
    e.path = "sub/Game.v64";
    e.archivePath = archive;
    e.fileSize = std::uint32_t(Mib);
    e.byteOrder = Byteswapped;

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
TEST(FileIo, TempFileCommitsOnlyToAFreeName)
{
    ScratchDir dir;
    writeFile(dir.file("taken"), {2});
    platform::files::TempFile temp;
    ASSERT_TRUE(temp.create(dir.file("taken"), 0640));
    const Bytes data{7, 8, 9};
    ASSERT_EQ(platform::files::writeAll(temp.fd(), data.data(), data.size()), platform::files::IoResult::Ok);
    ASSERT_TRUE(temp.finish());
    EXPECT_EQ(dir.names(), Names{"taken"});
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
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("free").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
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
    EXPECT_EQ(dir.names(), Names{"store"});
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
}

} // namespace
