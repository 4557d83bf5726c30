// The file seam on whichever system this build is for: atomic replace and
// no-replace moves with any Unicode name and past MAX_PATH, file identity, the
// names that must never be created, and (Windows) a file another program holds
// open, refused without a change.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/platform/files.h"

#ifdef _WIN32
#include <windows.h>
#include "common/platform/win32/wide_text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace platform::files;

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8(const fs::path& p)
{
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// Fixture giving each test a fresh folder under the system temporary folder, named with a random
// number so separate runs do not share one, and removed whole afterwards.
class FileSeam : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        std::random_device random;
        // The number is appended as decimal text, so 12345 gives "kestrin-fileio-12345".
        dir = fs::temp_directory_path() / ("kestrin-fileio-" + std::to_string(random()));
        fs::create_directory(dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing when removal fails or the folder is
        // already gone.
        fs::remove_all(dir, ec);
    }
    // A new file through the seam itself (a temporary linked into place).
    bool writeNew(const std::string& path, const std::string& text)
    {
        TempFile temp;
        // The chain stops at the first step that fails: create, then writeAll returning Ok, then
        // finish, then linkNoReplace. The caller sees only false and reads errno for the reason.
        return temp.create(path, 0644)
            && writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) == IoResult::Ok
            && temp.finish() && temp.linkNoReplace(path);
    }
    // Same steps as writeNew, except that the last one puts the temporary over whatever file
    // already has the name.
    bool replaceWith(const std::string& path, const std::string& text)
    {
        TempFile temp;
        return temp.create(path, 0644)
            && writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) == IoResult::Ok
            && temp.finish() && temp.replace(path);
    }
    // The whole content, read back through the seam; "<unreadable>" when it cannot be.
    std::string content(const std::string& path)
    {
        Fd fd = openExisting(path, OpenFor::Reading);
        if (!fd) return "<unreadable>";
        std::string out;
        // The loop reads one byte at offset out.size(), so each kept byte moves the offset on by
        // one. It stops when readAllAt returns false, which is taken as the end: for "old" the
        // reads at 0, 1 and 2 succeed and the read at 3 ends it.
        std::uint8_t byte = 0;
        while (readAllAt(fd.get(), out.size(), &byte, 1)) out.push_back(char(byte));
        return out;
    }
    std::vector<std::string> namesInFolder(const fs::path& folder)
    {
        std::vector<std::string> names;
        // Every entry counts, folders included. Names are taken as UTF-8 in the order the system
        // lists them; the tests only count them.
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8(entry.path().filename()));
        return names;
    }
};

TEST_F(FileSeam, ReplaceAndNoReplaceWorkForAnyNameAndLength)
{
    // A 200-byte folder plus a 150-byte name keeps the whole path past MAX_PATH (260) wherever the
    // temporary folder is.
    const std::string longFolder(200, 'f');
    fs::create_directory(dir / longFolder);
    const struct {
        std::string folder, name;
    } cases[] = {
        {utf8(dir), "plain.z64"},
        {utf8(dir), "R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0 \xf0\x9f\x8e\xae.z64"}, // Röm ロム 🎮: outside the BMP too
        {utf8(dir / longFolder), std::string(150, 'n') + ".v64"},           // the whole path is past MAX_PATH
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        // Joined with "/" rather than joinedPath, so on Windows the seam is also handed forward
        // slashes.
        const std::string path = c.folder + "/" + c.name;
        ASSERT_GT(path.size(), 0u);
        ASSERT_TRUE(writeNew(path, "old")) << errno;
        EXPECT_EQ(content(path), "old");
        ASSERT_TRUE(replaceWith(path, "new content")) << errno;
        EXPECT_EQ(content(path), "new content");
        // No temporary left beside it, the file under its exact name.
        const auto names = namesInFolder(fromUtf8(c.folder));
        // In dir itself the long folder also stands beside the file, so two names are expected;
        // inside the long folder only the file.
        const std::size_t expected = c.folder == utf8(dir) ? 2u : 1u; // beside the long folder in dir itself
        EXPECT_EQ(names.size(), expected) << "leftovers in a " << c.folder.size() << "-byte folder";
        // Removing each case's file keeps the expected count right for the case after it.
        fs::remove(fromUtf8(path));
    }
}

TEST_F(FileSeam, NoReplaceRefusesAnExistingTargetAndChangesNothing)
{
    const std::string target = utf8(dir / "target.z64");
    const std::string other = utf8(dir / "other.z64");
    ASSERT_TRUE(writeNew(target, "kept"));
    ASSERT_TRUE(writeNew(other, "other"));

    // Cleared before each refusal so the EEXIST seen afterwards comes from that call and not from
    // an earlier one.
    errno = 0;
    EXPECT_FALSE(writeNew(target, "must not land"));
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_FALSE(renameNoReplace(other, target));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(copyFileNoReplace(other, target));

    EXPECT_EQ(content(target), "kept");
    EXPECT_EQ(content(other), "other");
    EXPECT_EQ(namesInFolder(dir).size(), 2u); // no temporary left by the refusals

    // The same calls toward a free name succeed, so the refusals above came from the existing
    // target and not from a faulty source.
    const std::string moved = utf8(dir / "moved.z64");
    ASSERT_TRUE(renameNoReplace(other, moved));
    EXPECT_EQ(content(moved), "other");
    ASSERT_TRUE(copyFileNoReplace(moved, utf8(dir / "copy.z64")));
    EXPECT_EQ(content(utf8(dir / "copy.z64")), "other");
}

TEST_F(FileSeam, IdentityIsTheFileNotTheName)
{
    const std::string a = utf8(dir / "a.z64"), b = utf8(dir / "b.z64");
    ASSERT_TRUE(writeNew(a, "same"));
    ASSERT_TRUE(writeNew(b, "same"));
    Fd first = openExisting(a, OpenFor::Reading);
    // The "." component spells the same file another way. Identity must match it by the file, yet
    // differ for b although b holds the same bytes.
    Fd again = openExisting(utf8(dir / "." / "a.z64"), OpenFor::Reading);
    Fd other = openExisting(b, OpenFor::Reading);
    ASSERT_TRUE(first && again && other);
    const auto idFirst = identityOf(first.get()), idAgain = identityOf(again.get()), idOther = identityOf(other.get());
    ASSERT_TRUE(idFirst && idAgain && idOther);
    EXPECT_EQ(*idFirst, *idAgain);
    EXPECT_NE(*idFirst, *idOther); // same content, another file
}

TEST_F(FileSeam, StatusTellsSizeTimesIdentityAndKind)
{
    const std::string path = utf8(dir / "R\xc3\xb6m.z64");
    ASSERT_TRUE(writeNew(path, "12345"));
    const auto byPath = statusOfPath(path);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->size, 5u);
    EXPECT_TRUE(byPath->regular);
    EXPECT_FALSE(byPath->folder);
    // Now, in nanoseconds since 1970. The modified time must lie within an hour (3600 × 10^9 ns)
    // of it, which fails for a time counted in other units or from another epoch.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::llabs(byPath->modifiedNs - now), 3600ll * 1000000000) << "modified time not since 1970";
    EXPECT_NE(byPath->changedNs, 0);
    Fd fd = openExisting(path, OpenFor::Reading);
    ASSERT_TRUE(fd);
    // Whole status compared, optional against optional, by descriptor and by path.
    EXPECT_EQ(statusOf(fd.get()), byPath);
    EXPECT_EQ(statusOf(fd.get())->identity, identityOf(fd.get()));
    fd.reset(); // Windows replaces no file that is open, ours included

    // A replace is another file under the same name: the key changes.
    ASSERT_TRUE(replaceWith(path, "1234567"));
    // Same name, new size and new identity: the replace put another file in place instead of
    // rewriting the old one.
    const auto after = statusOfPath(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, 7u);
    EXPECT_NE(after->identity, byPath->identity);

    const auto folder = statusOfPath(utf8(dir));
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->regular);
    EXPECT_TRUE(folder->folder);
    // Cleared so the ENOENT checked afterwards is set by statusOfPath itself.
    errno = 0;
    EXPECT_FALSE(statusOfPath(utf8(dir / "missing.z64")));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSeam, PathsFromUtf8TextAndBack)
{
    // Latin, CJK and a character outside the BMP (a surrogate pair in UTF-16).
    for (const std::string text : {"plain/Game.z64", "R\xc3\xb6m/\xe6\x97\xa5\xe6\x9c\xac.v64", "\xf0\x9f\x8e\xae.n64"}) {
        SCOPED_TRACE(text);
        // pathOfText must equal the path built from the same UTF-8 bytes, and pathText must give
        // those bytes back unchanged.
        const fs::path path = pathOfText(text);
        EXPECT_EQ(path, fromUtf8(text));
        EXPECT_EQ(pathText(path), text);
    }
    // A file made through the seam by its UTF-8 name is found by the path.
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac.z64";
    ASSERT_TRUE(writeNew(utf8(dir) + "/" + name, "x"));
    // std::filesystem checks the name independently of the seam, so the file the seam wrote is
    // found under the name the standard library builds.
    EXPECT_TRUE(fs::exists(dir / pathOfText(name)));
}

TEST_F(FileSeam, MayCreateInTellsWhyAFolderTakesNoNewFile)
{
    EXPECT_TRUE(mayCreateIn(utf8(dir)));
    // mayCreateIn probes by creating in the folder, so an empty folder afterwards shows that the
    // probe was removed.
    EXPECT_TRUE(fs::is_empty(dir)) << "the probe stayed behind";
    const fs::path unicode = dir / fromUtf8("\xe6\x97\xa5\xe6\x9c\xac");
    fs::create_directory(unicode);
    EXPECT_TRUE(mayCreateIn(utf8(unicode)));
    EXPECT_TRUE(fs::is_empty(unicode));
    errno = 0;
    EXPECT_FALSE(mayCreateIn(utf8(dir / "missing")));
    EXPECT_EQ(errno, ENOENT);
#ifndef _WIN32
    // A folder without write permission (root may write anyway).
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    // Read and search only: entries can be listed but nothing can be created.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes permission bits, so the refusal is only expected from another user.
    if (::geteuid() != 0) {
        errno = 0;
        EXPECT_FALSE(mayCreateIn(utf8(locked)));
        EXPECT_EQ(errno, EACCES);
    }
    // Write permission is given back so TearDown's remove_all can empty the folder.
    fs::permissions(locked, fs::perms::owner_all);
#endif
}

TEST_F(FileSeam, NumberedBackupNamesFollowTheHighestNumberInTheFolder)
{
    const std::string name = "R\xc3\xb6m.v64.bak"; // non-ASCII: the folder is listed in UTF-16 on Windows
    const struct {
        std::vector<std::string> present;
        std::string expected; // "" for the name itself
    } cases[] = {
        {{}, ""},
        {{name}, ".~1~"},
        {{name, name + ".~1~", name + ".~3~"}, ".~4~"},
        {{name, name + ".~9~"}, ".~10~"},
        {{name, name + ".~99999999999999999999~"}, ".~100000000000000000000~"}, // past 64 bits
        {{name, name + ".~7~x", name + ".~~", "Other.bak.~5~"}, ".~1~"},    // not backups of this name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::error_code ec;
        // Each case empties the folder first; the error_code keeps a failed removal from throwing.
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path(), ec);
        for (const auto& present : c.present) ASSERT_TRUE(writeNew(utf8(dir / fromUtf8(present)), "x"));
        const std::string path = utf8(dir) + "/" + name;
        // The suffix is one above the highest number present, and gaps are not reused: with ~1~
        // and ~3~ present the name takes ~4~. 99999999999999999999 is above 2^64−1 (about 1.8 ×
        // 10^19), so that case only passes if the number is not held in 64 bits. Names that do not
        // match this name exactly count for nothing.
        EXPECT_EQ(freeBackupName(path), path + c.expected);
    }
}

TEST_F(FileSeam, ReadsAndWritesAtOffsetsAndTheSize)
{
    const std::string path = utf8(dir / "R\xc3\xb6m.z64");
    TempFile temp;
    ASSERT_TRUE(temp.create(path, 0644));
    const std::uint8_t tail[] = {'e', 'n', 'd'};
    // Writing 3 bytes at offset 10 into an empty file leaves bytes 0–9 as zeros.
    ASSERT_TRUE(writeAllAt(temp.fd(), 10, tail, sizeof tail)); // the first ten bytes are a gap of zeros
    ASSERT_TRUE(setFileSize(temp.fd(), 16));                    // and three more after the tail
    ASSERT_TRUE(temp.finish() && temp.replace(path));
    // Setting the size to 16 pads with zeros after the tail at 10–12: 10 zeros, "end", then 3
    // zeros.
    EXPECT_EQ(content(path), std::string(10, '\0') + "end" + std::string(3, '\0'));

    // CurrentFolder is passed together with a full path.
    Fd fd = openForReadingAt(CurrentFolder, path.c_str());
    ASSERT_TRUE(fd) << errno;
    std::uint8_t buffer[8] = {};
    // Four bytes from offset 9: the last zero of the gap, then "end".
    EXPECT_EQ(readAt(fd.get(), 9, buffer, 4), std::optional<std::size_t>(4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), std::string("\0end", 4));
    // From 12, only bytes 12–15 of the 16 remain, so 4 come back and the shortfall is not an
    // error.
    EXPECT_EQ(readAt(fd.get(), 12, buffer, 8), std::optional<std::size_t>(4)); // stops at the end, no error
    // Past the end the result is 0 bytes, not an empty optional.
    EXPECT_EQ(readAt(fd.get(), 40, buffer, 8), std::optional<std::size_t>(0)); // past the end: nothing
    fd.reset();
    EXPECT_FALSE(openForReadingAt(CurrentFolder, utf8(dir / "missing.z64").c_str()));
}

TEST_F(FileSeam, JoinedPathsTakeTheSystemsSeparatorOnce)
{
#ifdef _WIN32
    const std::string sep = "\\";
#else
    const std::string sep = "/";
#endif
    const struct {
        std::string folder, name, expected;
    } cases[] = {
        {"roms", "Game.z64", "roms" + sep + "Game.z64"},
        {"roms/", "Game.z64", "roms/Game.z64"},
        {"roms" + sep, "Game.z64", "roms" + sep + "Game.z64"},
        {"", "Game.z64", "Game.z64"},
        {"R\xc3\xb6ms", "\xe6\x97\xa5.v64", "R\xc3\xb6ms" + sep + "\xe6\x97\xa5.v64"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinedPath(c.folder, c.name), c.expected) << c.folder;
    // Buffers sized by LongestPath must hold at least 4096 bytes.
    EXPECT_GE(LongestPath, 4096u);
}

TEST_F(FileSeam, AnOpenFolderListsItsEntriesAndOpensThemByName)
{
    const std::string folder = utf8(dir / fromUtf8("R\xc3\xb6ms"));
    fs::create_directory(fromUtf8(folder));
    const std::string image = joinedPath(folder, "\xe6\x97\xa5\xe6\x9c\xac.z64");
    ASSERT_TRUE(writeNew(image, "image"));
    fs::create_directory(fromUtf8(joinedPath(folder, "sub")));

    OpenFolder open;
    ASSERT_TRUE(open.open(folder)) << errno;
    EXPECT_EQ(open.path(), folder);
    // The open folder's identity equals the identity found through its path.
    EXPECT_EQ(open.identity(), statusOfPath(folder)->identity);
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(open.list(entries));
    // Listing order is not fixed, so entries are sorted. char_traits compares bytes as unsigned,
    // so 's' (0x73) sorts before the lead byte 0xE6 and "sub" comes first.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_EQ(entries[0].kind, EntryKind::Folder);
    EXPECT_EQ(entries[1].name, "\xe6\x97\xa5\xe6\x9c\xac.z64");
    EXPECT_EQ(entries[1].kind, EntryKind::Regular);
    // A second list starts from the first entry again.
    std::vector<FolderEntry> again;
    ASSERT_TRUE(open.list(again));
    EXPECT_EQ(again.size(), 2u);

    // nameFor gives the image's name relative to the open folder, to be opened through at().
    Fd fd = openForReadingAt(open.at(), open.nameFor(image));
    ASSERT_TRUE(fd) << errno;
    std::uint8_t text[5] = {};
    EXPECT_EQ(readAt(fd.get(), 0, text, sizeof text), std::optional<std::size_t>(5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 5), "image");
    fd.reset();

    // Anything but a folder is refused, and says why.
    OpenFolder refused;
    errno = 0;
    EXPECT_FALSE(refused.open(image));
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_FALSE(refused.open(joinedPath(folder, "missing")));
    EXPECT_EQ(errno, ENOENT);
#ifndef _WIN32
    // Links are followed for the kind; one that leads nowhere is left out, and
    // a FIFO is neither file nor folder (and never blocks the list).
    fs::create_directory_symlink(fromUtf8(joinedPath(folder, "sub")), fromUtf8(joinedPath(folder, "to-sub")));
    // A link to a name that does not exist.
    fs::create_symlink(fromUtf8(joinedPath(folder, "gone")), fromUtf8(joinedPath(folder, "broken")));
    ASSERT_EQ(::mkfifo(joinedPath(folder, "fifo").c_str(), 0600), 0);
    entries.clear();
    ASSERT_TRUE(open.list(entries));
    std::map<std::string, EntryKind> kinds;
    for (const auto& e : entries) kinds[e.name] = e.kind;
    // Four entries: sub, the image, to-sub and fifo; the broken link is left out.
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds["to-sub"], EntryKind::Folder);
    EXPECT_EQ(kinds["fifo"], EntryKind::Other);
    // count rather than operator[], which would insert the missing key.
    EXPECT_FALSE(kinds.count("broken"));
    OpenFolder fifo;
    EXPECT_FALSE(fifo.open(joinedPath(folder, "fifo")));
    EXPECT_EQ(errno, ENOTDIR);
#endif
}

TEST_F(FileSeam, NameStatusAndRemoval)
{
    const std::string path = utf8(dir / "R\xc3\xb6m.z64");
    ASSERT_TRUE(writeNew(path, "x"));
    const auto name = statusOfName(path);
    ASSERT_TRUE(name);
    // A regular file made through the seam is not reported as a link.
    EXPECT_FALSE(name->link);
    EXPECT_EQ(name->identity, statusOfPath(path)->identity);
    ASSERT_TRUE(removeFile(path));
    EXPECT_FALSE(statusOfName(path));
    errno = 0;
    // A second removal of the same name fails with ENOENT.
    EXPECT_FALSE(removeFile(path));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileNames, NamesThatMustNeverBeCreated)
{
    // Refused on every system: the empty name, the dot entries, and any name containing a
    // separator.
    const char* const everywhere[] = {"", ".", "..", "a/b", "dir/"};
    for (const char* name : everywhere) EXPECT_TRUE(unusableNameReason(name)) << '"' << name << '"';
    // Built with an explicit length of 3, because a C string would end at the embedded NUL.
    EXPECT_TRUE(unusableNameReason(std::string("a\0b", 3)));

    // What Windows cannot hold; POSIX file systems can.
    const char* const windowsOnly[] = {"CON", "nul", "nul.txt", "Com1.z64", "LPT9", "aux .n64", "COM\xC2\xB9",
                                       "game.", "game ", "a:b", "a?b", "a*b", "a<b", "a|b", "a\"b", "a\\b",
                                       "tab\there"};
    for (const char* name : windowsOnly) {
#ifdef _WIN32
        EXPECT_TRUE(unusableNameReason(name)) << name;
#else
        // Names with a backslash are not checked on POSIX; every other Windows-only name must be
        // accepted there.
        if (std::string_view(name).find('\\') == std::string_view::npos) {
            EXPECT_FALSE(unusableNameReason(name)) << name;
        }
#endif
    }
    // Near misses that must stay usable, such as COM0 and COM10 outside COM1–COM9, and LPT without
    // a digit.
    const char* const fine[] = {"CONSOLE.z64", "COM10", "COM0", "nul_", "R\xc3\xb6m.z64", "a.b.c", ".hidden", "LPT"};
    for (const char* name : fine) EXPECT_FALSE(unusableNameReason(name)) << name;
}

#ifdef _WIN32
TEST_F(FileSeam, AFileAnotherProgramHoldsOpenIsRefusedWithThatReason)
{
    const std::string target = utf8(dir / "held.z64");
    ASSERT_TRUE(writeNew(target, "as it was"));
    // Another program's handle that shares nothing, as an emulator holding the image.
    const auto wide = platform::win32::toWidePath(target);
    // Share mode 0: any later open of the file, for reading or writing, is refused while this
    // handle lives.
    HANDLE held = ::CreateFileW(wide->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    errno = 0;
    EXPECT_FALSE(openExisting(target, OpenFor::Writing));
    // A sharing refusal is reported as EBUSY.
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_FALSE(replaceWith(target, "changed"));
    EXPECT_EQ(errno, EBUSY);
    ::CloseHandle(held);

    EXPECT_EQ(content(target), "as it was");
    // Only the held file remains, so the temporary made for the refused replace was removed.
    EXPECT_EQ(namesInFolder(dir).size(), 1u); // the refused temporary is gone too
}
#endif

} // namespace
