#include "kestrin/verify/verify.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kestrin/archives/archives.h"
#include "kestrin/engine/image_pass.h"

namespace kestrin {

namespace {

std::uint32_t bigEndianWord(const std::array<std::uint8_t, 4>& bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

cache::HashRecord recordOf(const ContentHashes& hashes) { return {hashes.crc32, hashes.md5, hashes.sha1}; }
ContentHashes hashesOf(const cache::HashRecord& record) { return {record.crc32, record.md5, record.sha1}; }

} // namespace

catalog::ImageHashes catalogHashes(const ContentHashes& hashes, std::uint64_t size)
{
    return {size, hashes.crc32, hashes.md5, hashes.sha1};
}

catalog::Match headerCandidate(const RomEntry& entry, const catalog::CatalogSet& catalogs)
{
    return catalogs.candidate(bigEndianWord(entry.header.crc1), bigEndianWord(entry.header.crc2));
}

std::optional<cache::ImageKey> imageCacheKey(const RomEntry& entry)
{
    cache::ImageKey key;
    const auto stamp = cache::stampOfPath(entry.inArchive ? entry.archivePath : entry.path);
    if (!stamp) return std::nullopt;
    key.file = *stamp;
    if (entry.inArchive) {
        key.inArchive = true;
        key.entryName = entry.path;
        key.entryCrc = archivedEntryCrc(entry);
    }
    return key;
}

std::vector<std::optional<cache::ImageKey>> imageCacheKeys(const std::vector<RomEntry>& rows)
{
    std::vector<std::optional<cache::ImageKey>> keys(rows.size());
    // Each archive is looked at once, however many of its rows are asked for.
    struct Archive {
        std::optional<cache::FileStamp> stamp;
        std::unordered_map<std::string, std::uint32_t> crcs;
    };
    std::unordered_map<std::string, Archive> archives;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RomEntry& row = rows[i];
        if (!row.inArchive) {
            keys[i] = imageCacheKey(row);
            continue;
        }
        auto [at, fresh] = archives.try_emplace(row.archivePath);
        Archive& archive = at->second;
        if (fresh) {
            archive.stamp = cache::stampOfPath(row.archivePath);
            if (archive.stamp) archive.crcs = archivedEntryCrcs(row.archivePath);
        }
        if (!archive.stamp) continue;
        cache::ImageKey& key = keys[i].emplace();
        key.file = *archive.stamp;
        key.inArchive = true;
        key.entryName = row.path;
        if (const auto crc = archive.crcs.find(row.path); crc != archive.crcs.end()) key.entryCrc = crc->second;
    }
    return keys;
}

std::vector<VerifiedRom> verifyRoms(const std::vector<RomEntry>& rows, const Settings& settings,
                                    const VerifyOptions& options)
{
    std::vector<VerifiedRom> results(rows.size());
    cache::Database* cache = options.useCache ? (options.cache ? options.cache : &cache::Database::user()) : nullptr;
    auto stopped = [&] { return options.stop && options.stop->load() == 1; };
    auto judge = [&](std::size_t i) {
        VerifiedRom& r = results[i];
        if (!options.catalogs) return;
        const catalog::Match candidate = headerCandidate(rows[i], *options.catalogs);
        if (!r.hashed()) {
            r.match = candidate;
            return;
        }
        r.match = options.catalogs->match(catalogHashes(r.hashes, rows[i].fileSize));
        // Save facts by header when the emulator catalog does not list this exact image.
        if (!r.match.emulatorEntry) r.match.emulatorEntry = candidate.emulatorEntry;
    };

    VerifyProgress progress;
    progress.rowsTotal = rows.size();
    std::mutex reportGuard;
    auto report = [&](std::size_t i, std::uint64_t bytes) {
        std::lock_guard lock(reportGuard);
        ++progress.rowsDone;
        progress.bytesDone += bytes;
        if (options.rowDone) options.rowDone(i, results[i], progress);
    };

    // The cache first: rows it knows cost a stat and a look-up, no read.
    std::vector<std::size_t> toRead;
    const std::vector<std::optional<cache::ImageKey>> keys =
        cache ? imageCacheKeys(rows) : std::vector<std::optional<cache::ImageKey>>(rows.size());
    const std::vector<std::optional<cache::HashRecord>> known =
        cache ? cache->findHashes(keys) : std::vector<std::optional<cache::HashRecord>>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (stopped()) break;
        if (known[i]) {
            results[i].outcome = VerifiedRom::Outcome::FromCache;
            results[i].hashes = hashesOf(*known[i]);
            judge(i);
            report(i, 0);
            continue;
        }
        toRead.push_back(i);
        progress.bytesTotal += rows[i].fileSize;
    }

    // Then the reads, a few at a time: each read already hashes on two threads
    // (MD5 apart), and two keep both cores and the disk busy. The rows of one
    // archive are one piece of work: a single pass over it (a 7z is a stream,
    // and finding each image from its start would cost a pass per image).
    std::vector<std::vector<std::size_t>> work;
    {
        std::vector<RomEntry> pending;
        pending.reserve(toRead.size());
        for (std::size_t i : toRead) pending.push_back(rows[i]);
        for (const auto& group : groupRowsByArchive(pending)) {
            std::vector<std::size_t>& piece = work.emplace_back();
            for (std::size_t k : group) piece.push_back(toRead[k]);
        }
    }
    unsigned parallel = options.parallel;
    if (parallel == 0) parallel = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    parallel = std::max(1u, std::min<unsigned>(parallel, unsigned(work.size())));
    std::atomic<std::size_t> next{0};
    // A row read: its outcome, what reading it told, its catalog match.
    auto finish = [&](std::size_t i, const RomIntegrity& integrity, std::vector<Notice> messages) {
        VerifiedRom& r = results[i];
        r.messages = std::move(messages);
        if (integrity.result == RomIntegrity::Result::Done) {
            r.outcome = VerifiedRom::Outcome::Hashed;
            r.hashes = integrity.hashes;
            // Stored under the identity seen before the read: a file that
            // changed meanwhile has another identity now, so this row is
            // never taken for it.
            if (cache && keys[i]) cache->storeHashes(*keys[i], recordOf(integrity.hashes));
        } else {
            r.outcome = VerifiedRom::Outcome::Failed;
        }
        judge(i);
        report(i, rows[i].fileSize);
    };
    auto worker = [&] {
        RomProgress quiet;
        for (;;) {
            const std::size_t n = next.fetch_add(1);
            if (n >= work.size() || stopped()) return;
            const std::vector<std::size_t>& piece = work[n];
            RecordingNotices notices;
            EngineContext context{settings, notices, quiet, nullptr};
            ZipArchivedRomIo archives(context);
            context.archives = &archives;
            std::vector<RomEntry> pieceRows;
            for (std::size_t i : piece) pieceRows.push_back(rows[i]);
            // Rows not reached before a stop get neither call and stay NotRun.
            std::size_t toldBefore = 0;
            checkRomsIntegrity(
                pieceRows, context, options.stop, [&](std::size_t) { toldBefore = notices.notices.size(); },
                [&](std::size_t k, const RomIntegrity& integrity) {
                    std::vector<Notice> messages(notices.notices.begin() + std::ptrdiff_t(toldBefore),
                                                 notices.notices.end());
                    finish(piece[k], integrity, std::move(messages));
                });
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < parallel; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // fewer helpers: the calling thread still does the work
        }
    }
    worker();
    for (std::thread& t : threads) t.join();

    // Rows never reached still show their header candidate.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (results[i].outcome == VerifiedRom::Outcome::NotRun) judge(i);
    return results;
}

} // namespace kestrin
