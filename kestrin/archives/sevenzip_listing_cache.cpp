/*
 * Converts between the per-user cache's stored listing and the in-memory Listing, keyed by the
 * archive path and a stamp of its file status. Loading fills the caller's listing only when every
 * stored row passes its checks. Storing writes each image's header as a string of raw bytes, which
 * loading checks for length.
 */
#include "kestrin/archives/sevenzip_listing_cache.h"

#include <algorithm>

#include "kestrin/cache/cache.h"

namespace kestrin::sevenzip {

bool loadCachedListing(const std::string& archivePath, const platform::files::FileStatus& identity, Listing& listing)
{
    cache::ArchiveListing stored;
    if (!cache::Database::user().loadListing(archivePath, cache::stampOf(identity), stored)) return false;
    // Built apart so that a rejected row leaves the caller's listing untouched.
    Listing read;
    read.count = std::size_t(stored.count);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < stored.images.size(); ++i) {
        const cache::ListedEntry& entry = stored.images[i];
        // Rows in order, each an image size with a whole header; anything else
        // is not trusted and the archive is read again.
        if ((i > 0 && entry.index <= previous) || entry.header.size() != RomHeaderSize || entry.size < RomSizeUnit
            || entry.size % RomSizeUnit != 0)
            return false;
        // Indices must rise strictly: rows at 3 then 3, or 5 then 2, reject the whole listing.
        previous = std::size_t(entry.index);
        ListedImage image;
        image.index = std::size_t(entry.index);
        image.name = entry.name;
        image.size = entry.size;
        // The length was checked to equal RomHeaderSize, so the copy exactly fills the array.
        std::copy(entry.header.begin(), entry.header.end(), image.header.begin());
        read.images.push_back(std::move(image));
    }
    listing = std::move(read);
    return true;
}

void storeCachedListing(const std::string& archivePath, const platform::files::FileStatus& identity,
                        const Listing& listing)
{
    cache::ArchiveListing stored;
    stored.count = listing.count;
    for (const ListedImage& image : listing.images)
        stored.images.push_back({image.index, image.name, image.size,
                                 std::string(reinterpret_cast<const char*>(image.header.data()), image.header.size())});
    cache::Database::user().storeListing(archivePath, cache::stampOf(identity), stored);
}

} // namespace kestrin::sevenzip
