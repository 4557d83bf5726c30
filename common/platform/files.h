#pragma once
// The file seam: nothing written through it ever appears half-done, and "fails
// when the target exists" holds even against a racing writer. Paths are UTF-8
// (bytes on POSIX); descriptors are the C runtime's. posix/files_posix.cpp or
// win32/files_win32.cpp is compiled, never both; files.cpp is what they share.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::files {

struct FileStatus;

// Owns a file descriptor; closes it on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now; false when close() reports an error (a late write failure).
    bool reset();

private:
    int fd_ = -1;
};

// A temporary file beside a target; removed again unless committed. Where the
// file system allows it the file has no name at all until it is complete
// (O_TMPFILE), so a crash leaves nothing behind; elsewhere it carries the one
// recognisable temporary name (isTemporaryName) that the list never shows and
// removeStaleTemporary clears away.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }
    // Creates the file in the folder of target with the given mode.
    bool create(const std::string& target, mode_t mode);
    int fd() const { return fd_.get(); }
    // A path that opens this file while it exists (for an unnamed file, its
    // descriptor under /proc); empty once committed or discarded.
    const std::string& path() const { return path_; }
    bool unnamed() const { return unnamed_; }
    // fsync; false on any error. A named file is closed as well, an unnamed one
    // stays open until it is linked into place.
    bool finish();
    // Renames over target (replacing it) and syncs the folder.
    bool replace(const std::string& target);
    // Moves into place only when target does not exist (EEXIST otherwise, the
    // temporary file kept); works where hard links are not supported. An
    // unnamed file's new name is synced into its folder unless `syncFolder` is
    // false: a caller that syncs the same folder before anything depends on
    // the name (the next link of a rewrite) saves one sync.
    bool linkNoReplace(const std::string& target, bool syncFolder = true);
    void discard();

private:
    bool createUnnamed(const std::string& folder);
    bool createNamed(const std::string& folder, const std::string& name);
    // Gives the unnamed file a name; false with errno set.
    bool linkUnnamed(const std::string& target);
    Fd fd_;
    std::string path_;
    bool unnamed_ = false;
    bool finished_ = false;
};

// The temporary-name pattern of TempFile's fallback: ".kestrin-tmp.<name>.XXXXXX".
bool isTemporaryName(std::string_view fileName);
// Marks the open file as our temporary file named `fileName` (an extended
// attribute holding that name), before it ever carries the name; false where
// the file system keeps no such attributes. The name alone proves nothing: a
// user may have a file named so (unpacked from an archive, say).
bool markOwnTemporary(int fd, std::string_view fileName);
// Removes a file of the temporary-name pattern only when it can be shown to be
// ours and abandoned: it carries our mark for exactly its name, nobody holds it
// locked and it has not changed for `minimumAge` seconds. Anything else is left
// alone (the list hides the name either way); true when it was removed.
bool removeStaleTemporary(const std::string& path, int minimumAge = 60);
// removeStaleTemporary on every file of the pattern directly in `folder`: what
// a crash left in a folder we write (ROM folders, the settings folder, the
// per-user cache). Returns how many were removed.
int sweepTemporaryFiles(const std::string& folder, int minimumAge = 60);

// Outcome of writing or reading a whole buffer in as few calls as the kernel allows.
enum class IoResult { Ok, CallFailed, Short };
// CallFailed when the first call fails, Short when later progress stops.
IoResult writeAll(int fd, const std::uint8_t* data, std::size_t length);
IoResult readAll(int fd, std::uint8_t* data, std::size_t length);
// writeAll in pieces, each handed to the disk as soon as it is written, so
// that the fsync which follows waits only for the last: for a large file
// written once and flushed (a new image). On Windows writeAll itself: the
// system writes behind on its own, and the FlushFileBuffers that follows
// waits for the rest.
IoResult writeAllFlushing(int fd, const std::uint8_t* data, std::size_t length);
// All `length` bytes at `offset` (pread: the descriptor's position is left
// alone, so threads may share it); false on an error or the file's end.
bool readAllAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length);

// All `length` bytes at `offset` (pwrite; the position is left alone); false
// on an error, errno set. Bytes skipped past the end read as zeros (a hole
// where the file system keeps them).
bool writeAllAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length);
// Cuts or extends the file to `size` bytes (the new ones read as zeros).
bool setFileSize(int fd, std::uint64_t size);

// Renames only when `to` does not exist (renameat2 RENAME_NOREPLACE, or link + unlink).
bool renameNoReplace(const std::string& from, const std::string& to);
// Renames over `to`, replacing a file there, and syncs the folder (rename;
// MoveFileExW with replace and write-through, where a `to` another program
// holds open is EBUSY and both stay as they were).
bool renameReplacing(const std::string& from, const std::string& to);
// Creates a file that must not exist yet (EEXIST when it does), for writing,
// with newFileMode(). -1 with errno set.
Fd createNew(const std::string& path);
// Hands what was written to the file to the disk (fsync; FlushFileBuffers);
// false with errno set.
bool syncFile(int fd);
// Copies a regular file to `to` through a temporary file; fails when `to` exists
// (errno EEXIST).
bool copyFileNoReplace(const std::string& from, const std::string& to);
// The name a new backup takes: `name` itself when nothing is there, else the
// numbered name `name.~N~` that `cp --backup=numbered` gives, N one above the
// highest such number in the folder. Nothing that exists is touched.
std::string freeBackupName(const std::string& name);
// A file name without its backup number ("Game.v64.bak" of "Game.v64.bak.~3~"),
// so a numbered backup is known by its extension as the plain one is; any
// other name as it is.
std::string_view withoutBackupNumber(std::string_view fileName);
// Opens an existing regular file or device. For writing (and updating: read
// and write), on Windows, no other program may hold it open at the same time:
// one that does makes it fail with EBUSY (a sharing violation), and nothing is
// changed; while it is open so, no other program opens it either. -1 with
// errno set; a folder opened so on Windows fails with EISDIR (POSIX opens it
// for reading, and statusOf tells it is one).
enum class OpenFor { Reading, Writing, Updating };
Fd openExisting(const std::string& path, OpenFor what);
// A regular file opened for reading, never blocking on a FIFO or device of
// that name, with its status; none (errno set, EINVAL for a file that is not
// regular) otherwise.
Fd openRegular(const std::string& path, FileStatus* status = nullptr);
// Opens a file for writing as fopen's "w" does: created when missing (with
// newFileMode()), emptied when there. On Windows, as above, a file another
// program holds open is refused with EBUSY. -1 with errno set.
Fd openForWriting(const std::string& path);
// The folder a relative name is opened in when no folder descriptor is at hand
// (AT_FDCWD on POSIX).
extern const int CurrentFolder;
// Opens `name` for reading in the folder `folderFd` holds open (or a path, with
// CurrentFolder), never blocking on a FIFO or device and never making it the
// controlling terminal; -1 with errno set. Windows has no folder descriptors:
// there only CurrentFolder is taken (EBADF otherwise).
Fd openForReadingAt(int folderFd, const char* name);
// Reads up to `length` bytes at `offset`, stopping early only at the file's
// end; how many were read, or nothing on an error (errno set).
std::optional<std::size_t> readAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length);
// Tells the system the file will be read once from start to end (a larger
// read-ahead); a hint, so nothing is reported.
void adviseSequentialRead(int fd);
// The permission bits of an open file, to give a file that replaces it (on
// Windows only "read-only" exists: 0444 or 0666).
mode_t permissionsOf(int fd);
// Gives `to` the owner, group and permissions of `from` where the system keeps
// them (POSIX; the owner only where we may); nothing on Windows, where a new
// file takes its folder's access rules. A hint, so nothing is reported.
void copyOwnerAndPermissions(int from, int to);
// Why a call of this seam failed with errno `code`, in words for the user:
// the C library's words (common::errnoReason), except that on Windows EBUSY
// is a sharing violation and says so.
std::string failureReason(int code);
// Removes the name (unlink; DeleteFileW); false with errno set.
bool removeFile(const std::string& path);
// Sets the file's modification time (seconds and nanoseconds since 1970; on
// Windows in its 100 ns steps), leaving its access time alone; false with
// errno set.
bool setModifiedTime(int fd, std::int64_t seconds, std::uint32_t nanoseconds = 0);

// What makes one file the same file under any of its names: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    auto operator<=>(const FileIdentity&) const = default; // ordered, for sets of files seen
};
std::optional<FileIdentity> identityOf(int fd);

// What a cache keys a file by: its identity, size and times (nanoseconds since
// 1970; "changed" is the status-change time, which a write moves even when it
// puts the old modification time back).
struct FileStatus {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool regular = false; // a plain file, not a folder, device or pipe
    bool folder = false;
    bool operator==(const FileStatus&) const = default;
};
std::optional<FileStatus> statusOf(int fd);
// Of the file a path names, links followed.
std::optional<FileStatus> statusOfPath(const std::string& path);
// The first bytes of many files of one folder, as openForReadingAt, statusOf,
// readAt and close would find them one file after the other, in far fewer
// calls to the system where it can take them in batches (io_uring on Linux;
// elsewhere, or where it is switched off, exactly those calls). Listing
// thousands of files is mostly the cost of entering the system.
struct FileHead {
    FileHead() = default;
    FileHead(const char* name, std::uint8_t* data, std::size_t capacity) : name(name), data(data), capacity(capacity) {}
    const char* name = nullptr;       // in: a name in the folder
    std::uint8_t* data = nullptr;     // in: room for `capacity` bytes
    std::size_t capacity = 0;         // in
    std::optional<FileStatus> status; // out: of the file opened, when it was opened
    bool read = false;                // out: the read was made and did not fail
    std::size_t length = 0;           // out: bytes read, fewer only at the file's end
    int error = 0;                    // out: errno of the open, status or read that failed
};
// Which files are read, by their status (regular files of a plausible size, say).
using WantHead = bool (*)(const FileStatus&);
// The calls one file after the other.
void readHeadsOneByOne(int folderFd, std::span<FileHead> files, WantHead want);
// Keeps what batching needs between calls (a ring on Linux, set up at the
// first call). One thread uses a reader; a thread of its own takes its own.
class HeadReader {
public:
    enum class Batching { Auto, Never };
    explicit HeadReader(Batching batching = Batching::Auto);
    ~HeadReader();
    HeadReader(const HeadReader&) = delete;
    HeadReader& operator=(const HeadReader&) = delete;
    // files in any number, filled in as readHeadsOneByOne fills them.
    void read(int folderFd, std::span<FileHead> files, WantHead want);
    // Whether the calls so far went through batches (false before the first).
    bool batched() const;

private:
    struct Ring;
    Batching batching_;
    bool tried_ = false;
    std::unique_ptr<Ring> ring_;
};

// Of the name itself, a symbolic link (or reparse point) not followed; `link`
// tells whether it is one.
struct NameStatus {
    FileIdentity identity;
    bool link = false;
};
std::optional<NameStatus> statusOfName(const std::string& path);

// The longest path the system opens (PATH_MAX; on Windows the 32,767
// characters of a "\\?\" path).
extern const std::size_t LongestPath;
// `folder` and `name` joined by the system's separator ('/'; '\' on
// Windows), none added after one that is already there.
std::string joinedPath(std::string_view folder, std::string_view name);

// One entry of a folder; its kind with symbolic links followed.
enum class EntryKind { Regular, Folder, Other };
struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};
// A folder held open while it is listed and its files are opened by name.
class OpenFolder {
public:
    // False with errno set: ENOTDIR for anything but a folder (a FIFO of that
    // name never blocks it), ENOENT, EACCES...
    bool open(const std::string& path);
    const std::string& path() const { return path_; }
    // A folder reached again through a link is the same folder.
    std::optional<FileIdentity> identity() const;
    // Every entry but "." and "..", in the order the system gives them; one
    // whose kind cannot be told (a broken link) is left out. False with errno
    // set when the folder cannot be read.
    bool list(std::vector<FolderEntry>& entries) const;
    // What openForReadingAt takes for an entry of this folder whose whole path
    // is `entryPath`: the folder's descriptor and the bare name on POSIX,
    // CurrentFolder and the whole path on Windows.
    int at() const;
    const char* nameFor(const std::string& entryPath) const;

private:
    Fd fd_;
    std::string path_;
};

// Why a file of this name must not be created here, or nothing when it may:
// an empty name, "." or "..", a separator or a zero byte everywhere; on Windows
// also a device name (CON, NUL, COM1...; with any extension), a name ending in
// a dot or a blank, and the characters Windows forbids ( < > : " | ? * and
// control characters).
std::optional<std::string> unusableNameReason(std::string_view fileName);

// A path as the seam's UTF-8 text (its bytes on POSIX; from UTF-16 on Windows,
// where path::string() would give the ANSI code page instead).
std::string pathText(const std::filesystem::path& path);
// The other way: the path that UTF-8 text names (a path built from a plain
// std::string would read it in the ANSI code page on Windows).
std::filesystem::path pathOfText(std::string_view text);

// Whether a new file can be made in `folder` (access(W_OK) cannot say on
// Windows, whose access rules it does not read): a temporary file is created
// there and removed again. False with errno set (ENOENT, EACCES, EROFS...).
bool mayCreateIn(const std::string& folder);

// Follows symbolic links to the file they name; the path itself when it is not a link.
bool resolveLinks(const std::string& path, std::string& real);
bool syncFolderOf(const std::string& path);
std::string folderOf(const std::string& path);
// The file-name part of a path: from its last separator on, or the whole path.
std::string_view fileNameOf(std::string_view path);
// What separates a path's folders: "/" on POSIX (where '\\' is a character
// like any other), "/\\" on Windows.
extern const char* const PathSeparators;
// A write past the file-size limit then fails with EFBIG and is reported like
// any failed write, instead of the signal ending the program before a message.
// Every program calls it first thing in main().
void ignoreFileSizeSignal();
// The permission bits a newly created file gets under the current umask.
mode_t newFileMode();

} // namespace platform::files
