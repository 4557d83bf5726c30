/*
 * Holds the platform-independent parts of the file seam: descriptor ownership, reading file heads
 * one file at a time, opening regular files, temporary and numbered-backup names, and UTF-8 path
 * text. Failures leave errno as the failing call set it, except that a file which is not regular
 * gets EINVAL.
 */
#include "common/platform/files.h"

#include "common/platform/files_names.h"

#include <cerrno>

// What both twins (posix/files_posix.cpp, win32/files_win32.cpp) share.

namespace platform::files {

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this check, reset() would close the descriptor that is about to be taken over.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    const int fd = fd_;
    // With -1 left behind, the destructor's reset() closes nothing.
    fd_ = -1;
    return fd;
}

std::string_view fileNameOf(std::string_view path)
{
    const auto cut = path.find_last_of(PathSeparators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void readHeadsOneByOne(int folderFd, std::span<FileHead> files, WantHead want)
{
    for (FileHead& file : files) {
        // Keeps only name, buffer and capacity, so a skipped or failed file shows no status or
        // length from a previous call.
        file = FileHead{file.name, file.data, file.capacity};
        Fd fd = openForReadingAt(folderFd, file.name);
        if (!fd) {
            file.error = errno;
            continue;
        }
        file.status = statusOf(fd.get());
        if (!file.status) {
            file.error = errno;
            continue;
        }
        // An unwanted file keeps its status, with read false and error 0; each Fd closes at the
        // end of its iteration.
        if (!want(*file.status)) continue;
        const auto got = readAt(fd.get(), 0, file.data, file.capacity);
        if (!got) {
            file.error = errno;
            continue;
        }
        file.read = true;
        file.length = *got;
    }
}

Fd openRegular(const std::string& path, FileStatus* status)
{
    Fd fd = openForReadingAt(CurrentFolder, path.c_str());
    if (!fd) return fd;
    const auto st = statusOf(fd.get());
    if (!st || !st->regular) {
        // A failed statusOf keeps its own errno, and returning an empty Fd closes the open file.
        if (st) errno = EINVAL;
        return Fd();
    }
    if (status) *status = *st;
    return fd;
}

bool isTemporaryName(std::string_view fileName)
{
    // The size check keeps the dot's index in range; the last TemporarySuffix characters are not
    // checked.
    return fileName.size() >= TemporaryPrefix.size() + 1 + TemporarySuffix
        && fileName.substr(0, TemporaryPrefix.size()) == TemporaryPrefix
        && fileName[fileName.size() - TemporarySuffix - 1] == '.';
}

namespace {

// Where a numbered backup's ".~N~" begins, as cp reads the number: digits not
// starting with 0, then "~" at the end; npos for any other name.
std::size_t versionSuffixAt(std::string_view name)
{
    if (name.size() < 4 || name.back() != '~') return std::string_view::npos;
    // Searching from size-3 keeps ".~" apart from the final '~': "a.~12~" finds it at 1 with
    // digits "12".
    const auto at = name.rfind(".~", name.size() - 3);
    if (at == std::string_view::npos) return at;
    const std::string_view digits = name.substr(at + 2, name.size() - at - 3);
    if (digits.empty() || digits[0] == '0') return std::string_view::npos;
    for (char c : digits)
        if (c < '0' || c > '9') return std::string_view::npos;
    return at;
}

} // namespace

std::string_view backupVersion(std::string_view entry, std::string_view base)
{
    // Empty unless the suffix follows base directly: "Game.v64.~3~" gives "3", "Game.v64.bak.~3~"
    // nothing.
    if (entry.substr(0, base.size()) != base || versionSuffixAt(entry) != base.size()) return {};
    return entry.substr(base.size() + 2, entry.size() - base.size() - 3);
}

std::string nextVersion(std::string digits)
{
    // Decimal increment on text, so there is no width limit: "199" gives "200", "99" gives "100",
    // and "" gives "1".
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

std::string pathText(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path pathOfText(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<FileIdentity> OpenFolder::identity() const { return identityOf(fd_.get()); }

bool mayCreateIn(const std::string& folder)
{
    TempFile probe; // removed again when it goes out of scope
    // The name only selects the folder; TempFile::create makes the file there.
    return probe.create(folder + "/probe", 0600);
}

std::string_view withoutBackupNumber(std::string_view fileName)
{
    const auto at = versionSuffixAt(fileName);
    return at == std::string_view::npos ? fileName : fileName.substr(0, at);
}

} // namespace platform::files
