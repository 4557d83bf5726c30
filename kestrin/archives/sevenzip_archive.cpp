#include "kestrin/archives/sevenzip_archive.h"

#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

namespace kestrin::sevenzip {

namespace {

// libarchive's read block: large enough that the LZMA decoder, not the read
// calls, sets the pace.
constexpr std::size_t ReadBlock = 256 * 1024;
// Where the rest of an entry that nobody wants is read out to.
constexpr std::size_t ScratchSize = 256 * 1024;

// 7z stores names as UTF-16, and libarchive converts them to and from the
// character set of the calling thread's locale; in the C locale (a program that
// never called setlocale, or LANG=C) every non-ASCII name fails to convert and
// comes back empty, so a rewrite would drop it. While libarchive works, this
// thread runs under a UTF-8 locale, so names always travel as UTF-8 whatever
// the user's locale is. Only the character set changes: LC_CTYPE alone.
class Utf8Names {
public:
    Utf8Names()
    {
        static const locale_t utf8 = [] {
            locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
            if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(nullptr));
            return l;
        }();
        if (utf8) previous_ = ::uselocale(utf8);
    }
    ~Utf8Names()
    {
        if (previous_) ::uselocale(previous_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t previous_ = locale_t(nullptr);
};

} // namespace

bool isSevenZipPath(std::string_view path)
{
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() < 3) return false;
    const std::string_view ext = name.substr(name.size() - 3);
    return ext[0] == '.' && ext[1] == '7' && (ext[2] == 'z' || ext[2] == 'Z');
}

Reader::~Reader()
{
    const Utf8Names names;
    if (archive_) archive_read_free(archive_);
    if (fd_ >= 0) ::close(fd_);
}

bool Reader::open(const std::string& path, bool dataPass)
{
    const Utf8Names names;
    dataPass_ = dataPass;
    // Non-blocking so that a FIFO or device named like an archive cannot hang us.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    if (::fstat(fd_, &identity_) != 0 || !S_ISREG(identity_.st_mode)) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    archive_ = archive_read_new();
    if (!archive_) return false;
    // 7z only: a file that merely ends in .7z is never read as another format.
    if (archive_read_support_format_7zip(archive_) != ARCHIVE_OK) return false;
    return archive_read_open_fd(archive_, fd_, ReadBlock) == ARCHIVE_OK;
}

Reader::Next Reader::next(EntryInfo& info)
{
    const Utf8Names names;
    if (!archive_) return Next::Failed;
    if (entry_ && dataPass_) {
        if (!scratch_) scratch_ = std::make_unique<char[]>(ScratchSize);
        la_ssize_t n;
        while ((n = archive_read_data(archive_, scratch_.get(), ScratchSize)) > 0) {
        }
        if (n < 0) {
            entry_ = nullptr;
            return Next::Failed;
        }
    }
    entry_ = nullptr;
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(archive_, &entry);
    if (result == ARCHIVE_EOF) return Next::End;
    // A warning is a name that does not fit the locale; the entry is still whole.
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) return Next::Failed;
    entry_ = entry;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    info.name = name ? name : "";
    info.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
        ? std::uint64_t(archive_entry_size(entry)) : 0;
    info.regular = archive_entry_filetype(entry) == AE_IFREG;
    info.encrypted = archive_entry_is_encrypted(entry) != 0;
    info.mode = std::uint32_t(archive_entry_perm(entry));
    info.mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
    return Next::Entry;
}

std::int64_t Reader::read(void* buffer, std::size_t length)
{
    const Utf8Names names;
    if (!entry_) return -1;
    std::size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < length) {
        const la_ssize_t n = archive_read_data(archive_, out + done, length - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return std::int64_t(done);
}

bool Reader::readsToVerifiedEnd()
{
    const Utf8Names names;
    if (!entry_) return false;
    char probe[1];
    // Any byte left means the entry is longer than the caller expected.
    return archive_read_data(archive_, probe, sizeof probe) == 0;
}

Writer::~Writer()
{
    const Utf8Names names;
    if (!archive_) return;
    // A writer given up on still finishes into the file that is about to be
    // thrown away: libarchive 3.6 leaks the 7z writer's state when it is
    // marked failed first (archive_write_fail) and freed.
    archive_write_free(archive_);
}

bool Writer::create(int fd, int level)
{
    const Utf8Names names;
    archive_ = archive_write_new();
    if (!archive_) return false;
    const std::string levelText = std::to_string(level < 0 ? 0 : (level > 9 ? 9 : level));
    return archive_write_set_format_7zip(archive_) == ARCHIVE_OK
        && archive_write_set_format_option(archive_, "7zip", "compression", "lzma2") == ARCHIVE_OK
        && archive_write_set_format_option(archive_, "7zip", "compression-level", levelText.c_str()) == ARCHIVE_OK
        // No padding of the last block: the archive is a plain file, not a tape.
        && archive_write_set_bytes_in_last_block(archive_, 1) == ARCHIVE_OK
        && archive_write_open_fd(archive_, fd) == ARCHIVE_OK;
}

bool Writer::beginCopy(const Reader& source)
{
    const Utf8Names names;
    if (!archive_ || failed_ || !source.currentEntry()) return false;
    archive_entry* entry = archive_entry_clone(source.currentEntry());
    if (!entry) return false;
    // The reader ends folder names with '/'; 7z stores them without it, and
    // the name is to stay exactly as it was.
    // The name is handed on as UTF-8 explicitly, never through the locale.
    const char* name = archive_entry_pathname_utf8(entry);
    if (name && *name) {
        std::string bare(name);
        if (archive_entry_filetype(entry) == AE_IFDIR)
            while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        archive_entry_set_pathname_utf8(entry, bare.c_str());
    }
    failed_ = archive_write_header(archive_, entry) != ARCHIVE_OK;
    archive_entry_free(entry);
    return !failed_;
}

bool Writer::beginFile(std::string_view name, std::uint64_t size, std::uint32_t mode, std::time_t mtime)
{
    const Utf8Names names;
    if (!archive_ || failed_) return false;
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    const std::string text(name);
    archive_entry_set_pathname_utf8(entry, text.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode & 07777);
    archive_entry_set_size(entry, la_int64_t(size));
    archive_entry_set_mtime(entry, mtime, 0);
    failed_ = archive_write_header(archive_, entry) != ARCHIVE_OK;
    archive_entry_free(entry);
    return !failed_;
}

bool Writer::write(const void* data, std::size_t length)
{
    const Utf8Names names;
    if (!archive_ || failed_) return false;
    const auto* in = static_cast<const char*>(data);
    while (length > 0) {
        const la_ssize_t n = archive_write_data(archive_, in, length);
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        in += n;
        length -= std::size_t(n);
    }
    return true;
}

bool Writer::close()
{
    const Utf8Names names;
    if (!archive_) return false;
    const bool closed = !failed_ && archive_write_close(archive_) == ARCHIVE_OK;
    archive_write_free(archive_);
    archive_ = nullptr;
    return closed;
}

} // namespace kestrin::sevenzip
