#pragma once
// The file seam: nothing written through it ever appears half-done, and "fails
// when the target exists" holds even against a racing writer. Paths are UTF-8
// (bytes on POSIX); descriptors are the C runtime's. posix/files_posix.cpp or
// win32/files_win32.cpp is compiled, never both; files.cpp is what they share.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    // temporary file kept); works where hard links are not supported.
    bool linkNoReplace(const std::string& target);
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
// Sets the file's modification time (seconds since 1970), leaving its access
// time alone; false with errno set.
bool setModifiedTime(int fd, std::int64_t seconds);
// Why a file call failed, in words, for a message: the C library's English
// text of the errno code on POSIX (whatever the locale); on Windows the same
// words for what the file twin reports, a sharing violation (EBUSY) told as a
// file another program has open.
std::string errorReason(int code);

// What makes one file the same file under any of its names: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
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
// Of the name itself, a symbolic link (or reparse point) not followed; `link`
// tells whether it is one.
struct NameStatus {
    FileIdentity identity;
    bool link = false;
};
std::optional<NameStatus> statusOfName(const std::string& path);

// Why a file of this name must not be created here, or nothing when it may:
// an empty name, "." or "..", a separator or a zero byte everywhere; on Windows
// also a device name (CON, NUL, COM1...; with any extension), a name ending in
// a dot or a blank, and the characters Windows forbids ( < > : " | ? * and
// control characters).
std::optional<std::string> unusableNameReason(std::string_view fileName);

// A path as the seam's UTF-8 text (its bytes on POSIX; from UTF-16 on Windows,
// where path::string() would give the ANSI code page instead).
std::string pathText(const std::filesystem::path& path);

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
