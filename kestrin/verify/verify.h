#pragma once
// Verify: which game is each listed image, and is it a good dump? Hashes come
// from the hash cache where it knows the file, otherwise from one read of the
// image (the integrity pass: CRC-32, MD5 and SHA-1 of the big-endian image),
// two images at a time; then the catalogs are asked. No Qt: the window's job
// and kestrin-cli both call this.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/cache/cache.h"
#include "kestrin/engine/integrity.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "kestrin/settings/settings.h"

namespace kestrin {

struct VerifiedRom {
    enum class Outcome {
        NotRun,    // stopped before this row
        FromCache, // hashes from the cache
        Hashed,    // hashes read now (and stored in the cache)
        Failed,    // the image could not be read; `messages` says why
    };
    Outcome outcome = Outcome::NotRun;
    ContentHashes hashes;      // valid for FromCache and Hashed
    catalog::Match match;      // status NotChecked unless hashed
    std::vector<Notice> messages; // what reading this image told
    bool hashed() const { return outcome == Outcome::FromCache || outcome == Outcome::Hashed; }
};

struct VerifyProgress {
    std::size_t rowsDone = 0, rowsTotal = 0;
    std::uint64_t bytesDone = 0, bytesTotal = 0; // of the rows that need reading
};

struct VerifyOptions {
    const catalog::CatalogSet* catalogs = nullptr; // null: hashes only, status NotChecked
    cache::Database* cache = nullptr;              // null: cache::Database::user()
    bool useCache = true;                          // false: read everything, store nothing
    unsigned parallel = 0;                         // images read at once; 0: two (one on a one-core machine)
    const std::atomic<int>* stop = nullptr;        // 1 stops between chunks; the rest stay NotRun
    // Called after each row (any thread, one call at a time), with its index.
    std::function<void(std::size_t row, const VerifiedRom& result, const VerifyProgress& progress)> rowDone;
};

// One result per row, in the rows' order. `settings` is what loading an
// archived image reads (none of it changes the hashes).
std::vector<VerifiedRom> verifyRoms(const std::vector<RomEntry>& rows, const Settings& settings,
                                    const VerifyOptions& options);

// The cache's key for a listed image; none when the file cannot be looked at.
// (Reads an archive's directory for the entry's CRC-32.)
std::optional<cache::ImageKey> imageCacheKey(const RomEntry& entry);
// The same for many rows, each archive read once for all its rows.
std::vector<std::optional<cache::ImageKey>> imageCacheKeys(const std::vector<RomEntry>& rows);

// The header candidate of a row before any hashing (status NotChecked).
catalog::Match headerCandidate(const RomEntry& entry, const catalog::CatalogSet& catalogs);

// ContentHashes in the catalog's terms.
catalog::ImageHashes catalogHashes(const ContentHashes& hashes, std::uint64_t size);

} // namespace kestrin
