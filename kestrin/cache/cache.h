#pragma once
// Kestrin's per-user cache: one SQLite database in the user's cache folder
// holding the content hashes of images and the listings of 7z archives, so a
// refresh or a re-verify does not read unchanged files again. Every entry is
// keyed by the file's identity; any change to it makes the entry stale. The
// cache only ever saves time: a cache that cannot be opened, is damaged or is
// not ours is set aside and rebuilt, and no caller ever fails because of it.
// This module is the only code that includes sqlite3.h.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/files.h"

namespace kestrin::cache {

// A file's identity. The status-change time is part of it: a write that keeps
// the size and puts the old modification time back still moves it.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const platform::files::FileStatus& status);
// The stamp of the file the path names; none when it cannot be read.
std::optional<FileStamp> stampOfPath(const std::string& path);

// The identity of an image: a plain file's stamp, or an archive's stamp with
// the entry's name (bytes) and the CRC-32 the archive lists for it (none where
// the format does not show it).
struct ImageKey {
    FileStamp file;
    bool inArchive = false;
    std::string entryName;
    std::optional<std::uint32_t> entryCrc;
    bool operator==(const ImageKey&) const = default;
};

struct HashRecord {
    std::uint32_t crc32 = 0;
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{};
    bool operator==(const HashRecord&) const = default;
};

// One listed image of an archive, as the archive module keeps it.
struct ListedEntry {
    std::uint64_t index = 0;
    std::string name;
    std::uint32_t size = 0;
    std::string header; // the 64 raw header bytes
};
struct ArchiveListing {
    std::uint64_t count = 0; // entries in the archive
    std::vector<ListedEntry> images;
};

// <$XDG_CACHE_HOME or ~/.cache>/Hollin/Kestrin/cache.sqlite
std::filesystem::path userCacheFile();
// Beside it: what reading the system's emulator catalog made, kept for the next run.
std::filesystem::path emulatorCatalogCacheFile();

class Database {
public:
    // Opens (creating when absent) the database at `file`. Never throws: a
    // database that cannot be used is set aside (renamed to FILE.damaged) and
    // made anew; when even that fails, every call below answers "not cached".
    explicit Database(std::filesystem::path file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The database every caller of this process shares: the user's cache file,
    // opened on first use and opened again when that path changes or the file
    // was replaced (another process set a damaged one aside).
    static Database& user();

    const std::filesystem::path& file() const { return file_; }
    bool usable() const;

    // A cache that another process holds locked costs a run at most this
    // long in all (not per call): then the run goes on without it.
    static constexpr int BusyBudgetMs = 5000;
    // A new run (the window's next command): the wait is whole again and the
    // cache is tried once more.
    void beginRun();
    // True once this run found the cache busy past the budget: every call
    // since answers "not cached" at once.
    bool wentUncached() const { return uncached_; }
    // The same for the user's database, false when it was never opened (so
    // asking opens nothing); and beginRun() on it.
    static bool userWentUncached();
    static void beginUserRun();
    // Told once per run, on whichever thread met it, when a database goes
    // uncached; it must not call into the cache.
    static void setUncachedListener(std::function<void()> listener);
    // True when opening found a damaged or foreign file and set it aside.
    bool rebuilt() const { return rebuilt_; }

    std::optional<HashRecord> findHashes(const ImageKey& key);
    // Many at once, in one read transaction (a key left empty finds nothing).
    std::vector<std::optional<HashRecord>> findHashes(const std::vector<std::optional<ImageKey>>& keys);
    void storeHashes(const ImageKey& key, const HashRecord& hashes);
    // Moves a hash row to a new key (after a rename, so it need not be read again).
    void moveHashes(const ImageKey& from, const ImageKey& to);

    bool loadListing(const std::string& archivePath, const FileStamp& stamp, ArchiveListing& listing);
    void storeListing(const std::string& archivePath, const FileStamp& stamp, const ArchiveListing& listing);

    struct Connection; // the SQLite side; opaque outside cache.cpp

private:
    enum class Opened { Yes, Damaged, Unavailable };
    Opened open();
    void setAsideAndReopen();
    bool stillSameFile() const;
    std::optional<HashRecord> lookUp(const ImageKey& key); // under guarded()
    template <typename Work> auto guarded(Work work, decltype(work()) fallback);
    template <typename Work> auto readTransaction(Work work); // under guarded()

    // The busy handler: waits while the run's budget lasts.
    static int waitWhileBusy(void* database, int attempts);
    void noteBusy(); // under mutex_: a call failed; uncached if the budget is spent

    std::filesystem::path file_;
    std::unique_ptr<Connection> db_;
    std::atomic<bool> uncached_{false};
    std::chrono::steady_clock::duration waited_{}; // under mutex_
    bool waitedOut_ = false;                        // under mutex_: the budget is spent
    platform::files::FileIdentity opened_{};
    bool rebuilt_ = false;
    std::recursive_mutex mutex_;
};

} // namespace kestrin::cache
