#pragma once
// What a 7z archive lists, kept between runs. Listing a solid archive means
// decompressing it up to its last image, so a refresh of an unchanged folder
// reads the listing from the per-user cache (kestrin/cache) instead. A listing
// whose archive path, identity (device and inode; volume serial and file index
// on Windows), size or times differ is simply not used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "kestrin/engine/rom.h"

namespace kestrin::sevenzip {

struct ListedImage {
    std::size_t index = 0; // the entry's place in the archive
    std::string name;
    std::uint32_t size = 0;
    std::array<std::uint8_t, RomHeaderSize> header{}; // as stored, before decoding
};

struct Listing {
    std::size_t count = 0; // entries in the archive
    std::vector<ListedImage> images;
};

bool loadCachedListing(const std::string& archivePath, const platform::files::FileStatus& identity, Listing& listing);
// Best effort: a cache that cannot be written only costs the next refresh time.
void storeCachedListing(const std::string& archivePath, const platform::files::FileStatus& identity,
                        const Listing& listing);

} // namespace kestrin::sevenzip
