#include "kestrin/archives/sevenzip_listing_cache.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "kestrin/engine/file_io.h"

namespace kestrin::sevenzip {

namespace {

constexpr std::string_view Magic = "Kestrin 7z listing 1";
// No archive we list has anywhere near this many images; a bigger file is damage.
constexpr std::size_t MaxCacheBytes = 4u << 20;

std::string cacheFileFor(const std::string& archivePath)
{
    // FNV-1a: stable across runs and builds, unlike std::hash.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : archivePath) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[24];
    auto end = std::to_chars(name, name + 16, hash, 16).ptr;
    return (listingCacheFolder() / std::string(name, end)).string() + ".list";
}

void appendHex(std::string& out, const std::uint8_t* data, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
}

void appendNumber(std::string& out, std::uint64_t value)
{
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    out += ' ';
}

// The identity fields in the order they are stored.
std::array<std::uint64_t, 5> identityFields(const struct stat& st)
{
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            std::uint64_t(st.st_mtim.tv_sec), std::uint64_t(st.st_mtim.tv_nsec)};
}

// A strict reader over the file's text: any surprise fails the whole load.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool word(std::string_view& out)
    {
        const auto end = text_.find_first_of(" \n");
        if (end == std::string_view::npos || end == 0) return false;
        out = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        return true;
    }
    bool line(std::string_view& out)
    {
        const auto end = text_.find('\n');
        if (end == std::string_view::npos) return false;
        out = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        return true;
    }
    bool number(std::uint64_t& out)
    {
        std::string_view w;
        if (!word(w)) return false;
        const auto result = std::from_chars(w.data(), w.data() + w.size(), out);
        return result.ec == std::errc() && result.ptr == w.data() + w.size();
    }
    bool hex(std::string& out)
    {
        std::string_view w;
        if (!word(w) || w.size() % 2 != 0) return false;
        out.clear();
        for (std::size_t i = 0; i < w.size(); i += 2) {
            unsigned value = 0;
            const auto result = std::from_chars(w.data() + i, w.data() + i + 2, value, 16);
            if (result.ec != std::errc() || result.ptr != w.data() + i + 2) return false;
            out += char(value);
        }
        return true;
    }
    bool atEnd() const { return text_.empty(); }

private:
    std::string_view text_;
};

bool readSmallFile(const std::string& path, std::string& text)
{
    fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > MaxCacheBytes)
        return false;
    text.resize(std::size_t(st.st_size));
    return fileio::readAll(fd.get(), reinterpret_cast<std::uint8_t*>(text.data()), text.size())
        == fileio::IoResult::Ok;
}

} // namespace

std::filesystem::path listingCacheFolder()
{
    return fileio::userBaseFolder("XDG_CACHE_HOME", ".cache") / "Hollin" / "Kestrin" / "7z";
}

bool loadCachedListing(const std::string& archivePath, const struct stat& identity, Listing& listing)
{
    // The first look at the cache in a run clears what a crash left in its folders.
    static const bool swept = [] {
        const std::filesystem::path folder = listingCacheFolder();
        fileio::sweepTemporaryFiles(folder.string());
        fileio::sweepTemporaryFiles(folder.parent_path().string());
        return true;
    }();
    (void)swept;
    std::string text;
    if (!readSmallFile(cacheFileFor(archivePath), text)) return false;
    Parser in(text);
    std::string_view magic;
    std::string path;
    if (!in.line(magic) || magic != Magic || !in.hex(path) || path != archivePath) return false;
    for (std::uint64_t expected : identityFields(identity)) {
        std::uint64_t stored;
        if (!in.number(stored) || stored != expected) return false;
    }
    std::uint64_t count, images;
    if (!in.number(count) || !in.number(images) || images > count) return false;
    Listing read;
    read.count = std::size_t(count);
    std::size_t previous = 0;
    for (std::uint64_t i = 0; i < images; ++i) {
        ListedImage image;
        std::uint64_t index, size;
        std::string header;
        if (!in.number(index) || !in.number(size) || !in.hex(image.name) || !in.hex(header)) return false;
        // Rows in order, each inside the archive, each an image size.
        if (index >= count || (i > 0 && index <= previous) || header.size() != RomHeaderSize || size < RomSizeUnit
            || size % RomSizeUnit != 0 || size > 0xFFFFFFFFull)
            return false;
        previous = std::size_t(index);
        image.index = std::size_t(index);
        image.size = std::uint32_t(size);
        std::copy(header.begin(), header.end(), image.header.begin());
        read.images.push_back(std::move(image));
    }
    std::string_view rest, end;
    if (!in.line(rest) || !rest.empty() || !in.line(end) || end != "end" || !in.atEnd()) return false;
    listing = std::move(read);
    return true;
}

void storeCachedListing(const std::string& archivePath, const struct stat& identity, const Listing& listing)
{
    std::string text(Magic);
    text += '\n';
    appendHex(text, reinterpret_cast<const std::uint8_t*>(archivePath.data()), archivePath.size());
    text += ' ';
    for (std::uint64_t field : identityFields(identity)) appendNumber(text, field);
    appendNumber(text, listing.count);
    appendNumber(text, listing.images.size());
    for (const ListedImage& image : listing.images) {
        appendNumber(text, image.index);
        appendNumber(text, image.size);
        appendHex(text, reinterpret_cast<const std::uint8_t*>(image.name.data()), image.name.size());
        text += ' ';
        appendHex(text, image.header.data(), image.header.size());
        text += ' ';
    }
    text += "\nend\n";

    const std::filesystem::path folder = listingCacheFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Written whole beside the old one and renamed over it, so a reader never
    // sees half a file.
    const std::string target = cacheFileFor(archivePath);
    fileio::TempFile temp;
    if (!temp.create(target, 0600)) return;
    if (fileio::writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size())
            != fileio::IoResult::Ok
        || !temp.finish() || !temp.replace(target))
        temp.discard();
}

} // namespace kestrin::sevenzip
