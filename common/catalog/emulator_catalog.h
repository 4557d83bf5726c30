#pragma once
// The emulator catalog kept small: reading it notes, per section, the MD5, the
// header CRC pair, the save facts and the verdict of its GoodName, with every
// RefMD5 followed; a whole CatalogEntry is made only for an entry asked for.
// A run that matches a few images thus pays for one scan of the file, not for
// thousands of entries it never looks at. What the scan made can be kept in a
// cache file, so the next run reads it back instead of scanning again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/catalog/catalog.h"

namespace catalog {

class EmulatorCatalog {
public:
    // Reads the file as the emulator catalog. On failure `error` names the
    // file and line, as loadCatalogFile does, and `out` is left as it was.
    static bool open(const std::filesystem::path& file, EmulatorCatalog& out, CatalogError& error);
    // The same over text already in memory (`path` names it in errors).
    static bool fromText(std::string_view text, const std::string& path, EmulatorCatalog& out, CatalogError& error);
    // As open(), answered from `cacheFile` when that was made from this very
    // file (same path, device, inode, size and change times); otherwise the
    // file is read and the cache file written anew for the next run. A cache
    // file that is damaged, foreign or of another version is never trusted:
    // it is read past and replaced. Failing to write it changes nothing else.
    static bool openCached(const std::filesystem::path& file, const std::filesystem::path& cacheFile,
                           EmulatorCatalog& out, CatalogError& error);

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    std::size_t size() const;
    // True when openCached answered from the cache file.
    bool fromCache() const { return fromCache_; }
    // Entry `i` (file order), its references followed.
    CatalogEntry entry(std::size_t i) const;
    std::optional<std::size_t> findMd5(const Md5& md5) const;
    // The entry whose header CRC pair this is, a verified one first.
    std::optional<std::size_t> findHeaderPair(std::uint32_t crc1, std::uint32_t crc2) const;
    // Every entry made whole: the catalog as loadCatalogFile gives it.
    Catalog toCatalog() const;

    // What one section states, before and after its references are followed:
    // small and of one fixed layout, since a short run's time goes mostly to
    // fresh memory pages, and the cache file holds these as they are.
    struct Section {
        Md5 md5{};
        std::uint32_t crc1 = 0, crc2 = 0;
        std::uint32_t nameAt = 0, nameLength = 0; // the GoodName, in the names
        std::uint32_t line = 0;                   // of the section's name
        std::uint16_t players = 0;
        std::uint8_t saveType = std::uint8_t(SaveType::NotStated);
        std::uint8_t status = std::uint8_t(DumpStatus::Listed);
        std::uint8_t facts = 0; // Fact bits
        std::uint8_t spare[3] = {};
    };
    enum Fact : std::uint8_t {
        HasCrc = 1,
        RumbleKnown = 2, Rumble = 4,
        PakKnown = 8, Pak = 16,
        TransferKnown = 32, Transfer = 64,
    };

    struct Storage; // the sections, indexes and names (made by a read, or a cache file's bytes)

private:
    friend class EmulatorScan;
    const Storage& data() const; // an empty one before anything was read

    std::string path_, name_;
    bool fromCache_ = false;
    std::shared_ptr<const Storage> storage_;
};

} // namespace catalog
