#include "common/platform/files.h"
#include "common/platform/files_names.h"
#include "common/text/errno_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include "common/platform/win32/wide_text.h"

// The Win32 twin: every call is a W one on a "\\?\" path (any Unicode name, past
// MAX_PATH); a file is a CreateFileW handle wrapped as a C runtime descriptor,
// so the callers' descriptors work alike on both systems.

namespace platform::files {
namespace {

using platform::win32::toWidePath;

// An NTFS stream of the temporary file that holds the name it was given; where
// the file system keeps no streams, nothing is marked and the sweep removes
// nothing (it cannot show a file to be ours).
constexpr const wchar_t* OwnTemporaryStream = L":kestrin.temporary";
// The byte the writer locks while the temporary lives, far past any data: a
// Windows lock is mandatory, and one on the data would stop its own readers.
constexpr DWORD LockOffsetHigh = 0x7FFFFFFF;

// The errno a caller tells the user, from what Windows said.
void setErrnoFromLastError()
{
    switch (::GetLastError()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: errno = EBUSY; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: errno = EINVAL; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    default: errno = EIO; break;
    }
}

// Every file system Windows writes to (NTFS, FAT, exFAT, ReFS) holds names
// of at most 255 UTF-16 units.
constexpr std::size_t NameLimit = 255;

std::optional<std::wstring> widePathOrErrno(const std::string& path)
{
    auto wide = toWidePath(path);
    if (!wide) {
        errno = EILSEQ; // not UTF-8: no name Windows could hold
        return wide;
    }
    // A longer name is told as too long, as on POSIX, not as "invalid" (what
    // Windows answers, and Wine for a Unix folder's limit).
    std::size_t run = 0;
    for (const wchar_t c : *wide) {
        run = (c == L'\\') ? 0 : run + 1;
        if (run > NameLimit) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
    }
    return wide;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The handle as a C runtime descriptor, which then owns it.
int descriptorOf(HANDLE h, int flags)
{
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

// descriptorOf, where a folder that cannot be opened as a file is told as one
// (Windows says only "access denied").
int descriptorOrFolder(HANDLE h, int flags, const std::wstring& widePath)
{
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return -1;
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return descriptorOf(h, flags);
}

std::string baseNameOf(const std::string& path) { return std::string(fileNameOf(path)); }

bool moveFile(const std::string& from, const std::string& to, DWORD flags)
{
    const auto wideFrom = widePathOrErrno(from);
    const auto wideTo = widePathOrErrno(to);
    if (!wideFrom || !wideTo) return false;
    if (::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    setErrnoFromLastError();
    if (error == ERROR_ACCESS_DENIED && (flags & MOVEFILE_REPLACE_EXISTING)) {
        // Replacing a file another program holds open is refused as "access
        // denied"; asking for the right to delete it tells that case apart.
        HANDLE probe = ::CreateFileW(wideTo->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
        else if (::GetLastError() == ERROR_SHARING_VIOLATION) errno = EBUSY;
    }
    return false;
}

bool lockForLife(int fd, bool wait)
{
    OVERLAPPED at{};
    at.OffsetHigh = LockOffsetHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(handleOf(fd), flags, 0, 1, 0, &at) != 0;
}

} // namespace

bool Fd::reset()
{
    if (fd_ < 0) return true;
    const int rc = ::_close(fd_);
    fd_ = -1;
    return rc == 0;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    if (slash == 2 && path[1] == ':') return path.substr(0, 3); // "C:\"
    return path.substr(0, slash);
}

bool TempFile::createUnnamed(const std::string&)
{
    errno = EOPNOTSUPP; // Windows has no file without a name
    return false;
}

bool TempFile::createNamed(const std::string& folder, const std::string& name)
{
    std::string base = name.size() > 200 ? name.substr(0, 200) : name;
    std::string pattern = folder + "\\" + std::string(TemporaryPrefix) + base + "." + std::string(TemporarySuffix, 'X');
    std::uint64_t seed = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
        ^ (std::uint64_t(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fillTemporarySuffix(pattern, seed);
        const auto wide = widePathOrErrno(pattern);
        if (!wide) return false;
        // Others may read it, and it may be renamed while open (the replace).
        HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) continue;
        const int fd = descriptorOf(h, _O_RDWR);
        if (fd < 0) return false;
        fd_ = Fd(fd);
        unnamed_ = false;
        path_ = pattern;
        markOwnTemporary(fd, baseNameOf(pattern));
        return true;
    }
    errno = EEXIST;
    return false;
}

bool TempFile::create(const std::string& target, mode_t)
{
    // Windows keeps no mode bits beyond read-only; a new file is writable.
    discard();
    if (!createNamed(folderOf(target), baseNameOf(target))) return false;
    lockForLife(fd_.get(), false); // a stale-file sweep leaves a locked file alone
    return true;
}

bool TempFile::finish()
{
    if (!fd_ || finished_) return false;
    const bool ok = ::FlushFileBuffers(handleOf(fd_.get())) != 0;
    if (!ok) setErrnoFromLastError();
    finished_ = true;
    const bool closed = fd_.reset();
    return ok && closed;
}

bool TempFile::linkUnnamed(const std::string&)
{
    errno = EOPNOTSUPP;
    return false;
}

bool TempFile::replace(const std::string& target)
{
    if (path_.empty() || !finished_) return false;
    // Replacing in one step; a target another program holds open is a sharing
    // violation (EBUSY), and both files stay as they were.
    if (!moveFile(path_, target, MOVEFILE_REPLACE_EXISTING)) return false;
    path_.clear();
    if (const auto wide = toWidePath(target)) ::DeleteFileW((*wide + OwnTemporaryStream).c_str());
    return true;
}

bool TempFile::linkNoReplace(const std::string& target, bool /*syncFolder: the move is written through*/)
{
    if (path_.empty() || !finished_) return false;
    if (!renameNoReplace(path_, target)) return false; // EEXIST, the temporary kept for the caller
    path_.clear();
    if (const auto wide = toWidePath(target)) ::DeleteFileW((*wide + OwnTemporaryStream).c_str());
    return true;
}

void TempFile::discard()
{
    fd_.reset();
    if (!path_.empty())
        if (const auto wide = toWidePath(path_)) ::DeleteFileW(wide->c_str());
    path_.clear();
    unnamed_ = false;
    finished_ = false;
}

namespace {

// The file's own path, from its handle.
std::optional<std::wstring> pathOfHandle(HANDLE h)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return std::nullopt;
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
    return std::nullopt;
}

// Whether the file system of this file keeps named streams (NTFS does; FAT and
// exFAT, and Wine's mapping of a Unix folder, do not).
bool keepsStreams(HANDLE h)
{
    DWORD flags = 0;
    return ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0
        && (flags & FILE_NAMED_STREAMS) != 0;
}

std::optional<std::string> readMark(const std::wstring& widePath)
{
    HANDLE h = ::CreateFileW((widePath + OwnTemporaryStream).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    char mark[256];
    DWORD got = 0;
    const bool ok = ::ReadFile(h, mark, sizeof mark, &got, nullptr) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::string(mark, got);
}

} // namespace

bool markOwnTemporary(int fd, std::string_view fileName)
{
    if (!keepsStreams(handleOf(fd))) return false;
    const auto path = pathOfHandle(handleOf(fd));
    if (!path) return false;
    HANDLE h = ::CreateFileW((*path + OwnTemporaryStream).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(h, fileName.data(), DWORD(fileName.size()), &written, nullptr) != 0
        && written == fileName.size();
    ::CloseHandle(h);
    return ok;
}

bool removeStaleTemporary(const std::string& path, int minimumAge)
{
    const std::string name = baseNameOf(path);
    if (!isTemporaryName(name)) return false;
    const auto wide = toWidePath(path);
    if (!wide) return false;
    Fd fd(descriptorOf(::CreateFileW(wide->c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                       _O_RDONLY));
    if (!fd) return false;
    // Only a file shown to be ours: a user's file of that name is never removed.
    if (!keepsStreams(handleOf(fd.get())) || readMark(*wide) != name) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(fd.get()), &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    ULARGE_INTEGER written{};
    written.LowPart = info.ftLastWriteTime.dwLowDateTime;
    written.HighPart = info.ftLastWriteTime.dwHighDateTime;
    const std::int64_t writtenSeconds = std::int64_t(written.QuadPart / 10000000ull) - 11644473600ll;
    if (std::int64_t(std::time(nullptr)) - writtenSeconds < minimumAge) return false; // may be at work still
    if (!lockForLife(fd.get(), false)) return false;                                  // its writer still runs
    // Removed through the handle that was checked: never a file that took its place.
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handleOf(fd.get()), FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

int sweepTemporaryFiles(const std::string& folder, int minimumAge)
{
    const auto wide = toWidePath(folder);
    if (!wide) return 0;
    WIN32_FIND_DATAW item{};
    HANDLE find = ::FindFirstFileW((*wide + L"\\.kestrin-tmp.*").c_str(), &item);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    do {
        const std::string name = platform::win32::fromWide(item.cFileName);
        if (isTemporaryName(name) && removeStaleTemporary(folder + "\\" + name, minimumAge)) ++removed;
    } while (::FindNextFileW(find, &item));
    ::FindClose(find);
    return removed;
}

namespace {

// Repeats ReadFile or WriteFile until length bytes moved; a failure after some
// bytes moved is a short transfer, as the callers tell the two apart.
template <typename Call, typename Byte>
IoResult transferAll(Call call, int fd, Byte* data, std::size_t length)
{
    const HANDLE h = handleOf(fd);
    std::size_t done = 0;
    while (done < length) {
        DWORD n = 0;
        const DWORD want = DWORD(std::min<std::size_t>(length - done, 1u << 30));
        if (!call(h, data + done, want, &n, nullptr)) {
            setErrnoFromLastError();
            return done == 0 ? IoResult::CallFailed : IoResult::Short;
        }
        if (n == 0) return IoResult::Short;
        done += n;
    }
    return IoResult::Ok;
}

} // namespace

IoResult writeAll(int fd, const std::uint8_t* data, std::size_t length)
{
    return transferAll(::WriteFile, fd, data, length);
}

IoResult writeAllFlushing(int fd, const std::uint8_t* data, std::size_t length)
{
    // Windows has no hint that starts the write-back of a range without
    // waiting for it (FlushFileBuffers waits, and flushes the disk's own cache
    // too); its lazy writer starts on the pages by itself, and the caller's one
    // FlushFileBuffers (TempFile::finish) decides. A flush after each 8 MiB
    // piece was measured slower: 64 MiB under Wine, median of 8, 110 ms
    // against 103 ms.
    return writeAll(fd, data, length);
}

IoResult readAll(int fd, std::uint8_t* data, std::size_t length)
{
    return transferAll(::ReadFile, fd, data, length);
}

namespace {

// ReadFile or WriteFile at an offset until all `length` bytes moved. The offset
// goes with each call, so threads sharing the descriptor each reach where they
// ask. False on an error (errno set) or at the file's end.
template <typename Call, typename Byte>
bool transferAllAt(Call call, int fd, std::uint64_t offset, Byte* data, std::size_t length)
{
    const HANDLE h = handleOf(fd);
    while (length > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD n = 0;
        if (!call(h, data, DWORD(std::min<std::size_t>(length, 1u << 30)), &n, &at)) {
            if (::GetLastError() != ERROR_HANDLE_EOF) setErrnoFromLastError();
            return false;
        }
        if (n == 0) return false;
        data += n;
        offset += n;
        length -= n;
    }
    return true;
}

} // namespace

bool readAllAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length)
{
    return transferAllAt(::ReadFile, fd, offset, data, length);
}

bool writeAllAt(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t length)
{
    return transferAllAt(::WriteFile, fd, offset, data, length);
}

bool setFileSize(int fd, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)) return true;
    setErrnoFromLastError();
    return false;
}

bool renameNoReplace(const std::string& from, const std::string& to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    return moveFile(from, to, 0);
}

bool renameReplacing(const std::string& from, const std::string& to)
{
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

Fd createNew(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return Fd();
    return Fd(descriptorOrFolder(::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr),
                                 _O_WRONLY, *wide));
}

bool syncFile(int fd)
{
    if (::FlushFileBuffers(handleOf(fd))) return true;
    setErrnoFromLastError();
    return false;
}

bool copyFileNoReplace(const std::string& from, const std::string& to)
{
    Fd in = openExisting(from, OpenFor::Reading);
    if (!in) return false;
    TempFile temp;
    if (!temp.create(to, 0666)) return false;
    std::vector<std::uint8_t> buffer(1u << 20);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(handleOf(in.get()), buffer.data(), DWORD(buffer.size()), &n, nullptr)) return false;
        if (n == 0) break;
        if (writeAll(temp.fd(), buffer.data(), n) != IoResult::Ok) return false;
    }
    return temp.finish() && temp.linkNoReplace(to);
}

Fd openExisting(const std::string& path, OpenFor what)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return Fd();
    // Reading shares everything, so we never stand in another program's way;
    // writing shares nothing, so a file another program has open is refused
    // (a sharing violation) instead of changed under it.
    const bool writing = what != OpenFor::Reading;
    const DWORD access = what == OpenFor::Writing ? GENERIC_WRITE
        : what == OpenFor::Updating              ? GENERIC_READ | GENERIC_WRITE
                                                 : GENERIC_READ;
    const DWORD share = writing ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return Fd(descriptorOrFolder(
        ::CreateFileW(wide->c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
        what == OpenFor::Writing ? _O_WRONLY : what == OpenFor::Updating ? _O_RDWR : _O_RDONLY, *wide));
}

Fd openForWriting(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return Fd();
    // Opened, then emptied: CREATE_ALWAYS would refuse a hidden file that is there.
    HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE && !::SetEndOfFile(h)) {
        setErrnoFromLastError();
        ::CloseHandle(h);
        return Fd();
    }
    return Fd(descriptorOrFolder(h, _O_WRONLY, *wide));
}

const int CurrentFolder = -100;
const char* const PathSeparators = "/\\";

Fd openForReadingAt(int folderFd, const char* name)
{
    if (folderFd != CurrentFolder) {
        errno = EBADF; // no folder descriptors here: callers pass whole paths
        return Fd();
    }
    // A device or pipe never blocks the open of a disk file's handle, so
    // nothing more is needed than the shared read.
    return openExisting(name, OpenFor::Reading);
}

std::optional<std::size_t> readAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length)
{
    const HANDLE h = handleOf(fd);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset + done);
        at.OffsetHigh = DWORD((offset + done) >> 32);
        DWORD n = 0;
        if (!::ReadFile(h, data + done, DWORD(std::min<std::size_t>(length - done, 1u << 30)), &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break; // past the end: nothing more to read
            setErrnoFromLastError();
            return std::nullopt;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

void adviseSequentialRead(int)
{
    // Windows reads ahead by itself once reads are seen to follow each other.
}

mode_t permissionsOf(int fd)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handleOf(fd), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        return 0444;
    return 0666;
}

void copyOwnerAndPermissions(int, int)
{
    // A new file takes the access rules its folder gives, as any file made there.
}

std::string failureReason(int code)
{
    if (code == EBUSY) return "another program has the file open (a sharing violation)";
    return common::errnoReason(code);
}

bool removeFile(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return false;
    if (::DeleteFileW(wide->c_str())) return true;
    setErrnoFromLastError();
    return false;
}

bool setModifiedTime(int fd, std::int64_t seconds, std::uint32_t nanoseconds)
{
    ULARGE_INTEGER ticks{};
    ticks.QuadPart = std::uint64_t(seconds + 11644473600ll) * 10000000ull + nanoseconds / 100; // 100 ns steps since 1601
    FILETIME written{};
    written.dwLowDateTime = ticks.LowPart;
    written.dwHighDateTime = ticks.HighPart;
    if (::SetFileTime(handleOf(fd), nullptr, nullptr, &written)) return true;
    setErrnoFromLastError();
    return false;
}

std::optional<FileIdentity> identityOf(int fd)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(fd), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

namespace {

// FILETIME's 100 ns steps since 1601 as nanoseconds since 1970.
std::int64_t nanosecondsSince1970(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000ll) * 100; }

std::optional<FileStatus> statusOfHandle(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h, &info)
        || !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    FileStatus status;
    status.identity = {info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    status.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    status.modifiedNs = nanosecondsSince1970(basic.LastWriteTime);
    status.changedNs = nanosecondsSince1970(basic.ChangeTime);
    status.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.regular = ::GetFileType(h) == FILE_TYPE_DISK && !status.folder;
    return status;
}

} // namespace

std::optional<FileStatus> statusOf(int fd) { return statusOfHandle(handleOf(fd)); }

std::optional<FileStatus> statusOfPath(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return std::nullopt;
    // Attributes only, shared with everyone: looking never stands in the way.
    HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return std::nullopt;
    }
    auto status = statusOfHandle(h);
    ::CloseHandle(h);
    return status;
}

std::optional<NameStatus> statusOfName(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return std::nullopt;
    HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    std::optional<NameStatus> status;
    if (::GetFileInformationByHandle(h, &info)
        && ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        status = NameStatus{{info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow},
                            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK};
    } else {
        setErrnoFromLastError();
    }
    ::CloseHandle(h);
    return status;
}

// A "\\?\" path holds up to 32,767 characters.
const std::size_t LongestPath = 32767;

std::string joinedPath(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

bool OpenFolder::open(const std::string& path)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return false;
    // Shared with everyone, and it holds the folder: it cannot be removed or
    // renamed while it is listed.
    HANDLE h = ::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Fd fd(descriptorOf(h, _O_RDONLY));
    if (!fd) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handleOf(fd.get()), &info)) {
        setErrnoFromLastError();
        return false;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return false;
    }
    fd_ = std::move(fd);
    path_ = path;
    return true;
}

bool OpenFolder::list(std::vector<FolderEntry>& entries) const
{
    const auto wide = widePathOrErrno(path_);
    if (!wide) return false;
    WIN32_FIND_DATAW item{};
    HANDLE find = ::FindFirstFileExW((*wide + L"\\*").c_str(), FindExInfoBasic, &item, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return false;
    }
    do {
        const std::wstring_view wideName(item.cFileName);
        if (wideName == L"." || wideName == L"..") continue;
        std::string name = platform::win32::fromWide(wideName);
        EntryKind kind = (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::Regular;
        if (item.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link: what it leads to, as on POSIX.
            const auto target = statusOfPath(joinedPath(path_, name));
            if (!target) continue;
            kind = target->folder ? EntryKind::Folder : (target->regular ? EntryKind::Regular : EntryKind::Other);
        }
        entries.push_back({std::move(name), kind});
    } while (::FindNextFileW(find, &item));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        ::SetLastError(error);
        setErrnoFromLastError();
        return false;
    }
    return true;
}

// Windows has no folder descriptors: entries are opened by their whole path.
int OpenFolder::at() const { return CurrentFolder; }

const char* OpenFolder::nameFor(const std::string& entryPath) const { return entryPath.c_str(); }

std::string freeBackupName(const std::string& name)
{
    if (!statusOfName(name)) return name; // free, or no name at all: the write says
    const std::string base = baseNameOf(name);
    const auto wideFolder = toWidePath(folderOf(name));
    std::string highest;
    WIN32_FIND_DATAW item{};
    HANDLE find = wideFolder ? ::FindFirstFileW((*wideFolder + L"\\*").c_str(), &item) : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string entry = platform::win32::fromWide(item.cFileName);
            const std::string_view version = backupVersion(entry, base);
            // Compared as numbers of any length: longer is larger, else digit by digit.
            if (!version.empty()
                && (version.size() > highest.size() || (version.size() == highest.size() && version > highest)))
                highest = std::string(version);
        } while (::FindNextFileW(find, &item));
        ::FindClose(find);
    }
    return name + ".~" + (highest.empty() ? std::string("1") : nextVersion(highest)) + "~";
}

std::optional<std::string> unusableNameReason(std::string_view fileName)
{
    if (fileName.empty() || fileName == "." || fileName == "..") return "not a file name";
    for (const char c : fileName) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') return "holds a folder separator";
        if (u < 0x20) return "holds a control character, which Windows forbids in names";
        if (std::strchr("<>:\"|?*", c)) return std::string("holds '") + c + "', which Windows forbids in names";
    }
    if (fileName.back() == '.' || fileName.back() == ' ') return "ends in a dot or a blank, which Windows drops";
    // A device name stays one with any extension ("NUL.txt"), and with blanks
    // before the dot.
    std::string stem(fileName.substr(0, fileName.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    static const char* const Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : Devices)
        if (stem == device) return "is the name of a Windows device (" + stem + ")";
    // COM1..COM9 and LPT1..LPT9, and with a superscript digit (¹ ² ³ in UTF-8).
    if (stem.size() >= 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
        const std::string digit = stem.substr(3);
        if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2"
            || digit == "\xC2\xB3")
            return "is the name of a Windows device (" + stem + ")";
    }
    return std::nullopt;
}

bool resolveLinks(const std::string& path, std::string& real)
{
    const auto wide = widePathOrErrno(path);
    if (!wide) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        setErrnoFromLastError();
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        real = path;
        return true;
    }
    HANDLE h = ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        return false;
    }
    const auto target = pathOfHandle(h);
    ::CloseHandle(h);
    if (!target) return false;
    real = platform::win32::fromWidePath(*target);
    return true;
}

bool syncFolderOf(const std::string&)
{
    // The moves are made with MOVEFILE_WRITE_THROUGH, which returns only once
    // the folder's change is on disk: nothing is left to flush.
    return true;
}

void ignoreFileSizeSignal()
{
    // Windows has no file-size signal: a write past the limit fails as a write.
}

mode_t newFileMode()
{
    return 0666; // Windows keeps no permission bits but read-only
}

// No batched reads here yet: the calls one by one.
struct HeadReader::Ring {};

HeadReader::HeadReader(Batching batching) : batching_(batching) {}

HeadReader::~HeadReader() = default;

bool HeadReader::batched() const { return false; }

void HeadReader::read(int folderFd, std::span<FileHead> files, WantHead want)
{
    tried_ = true;
    readHeadsOneByOne(folderFd, files, want);
}

} // namespace platform::files
