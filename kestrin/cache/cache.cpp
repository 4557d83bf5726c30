#include "kestrin/cache/cache.h"

#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "common/platform/user_folders.h"
#include "common/platform/files.h"

namespace kestrin::cache {

namespace {

// "Kest" in the header's application id: a database without it is not ours.
constexpr int ApplicationId = 0x4B657374;
constexpr int SchemaVersion = 1;

constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS image_hashes (
  device INTEGER NOT NULL, inode INTEGER NOT NULL, in_archive INTEGER NOT NULL,
  entry_name BLOB NOT NULL, entry_crc INTEGER,
  size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,
  crc32 INTEGER NOT NULL, md5 BLOB NOT NULL, sha1 BLOB NOT NULL,
  PRIMARY KEY (device, inode, in_archive, entry_name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS archive_listings (
  path BLOB PRIMARY KEY NOT NULL,
  device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, entry_count INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS archive_images (
  path BLOB NOT NULL, entry_index INTEGER NOT NULL, name BLOB NOT NULL,
  size INTEGER NOT NULL, header BLOB NOT NULL,
  PRIMARY KEY (path, entry_index)) WITHOUT ROWID;
)";

bool isDamage(int rc)
{
    rc &= 0xFF;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_FORMAT;
}

} // namespace

namespace {

std::mutex listenerGuard;
std::function<void()> uncachedListener;

// The shared user database, once user() made it.
std::mutex userGuard;
std::unique_ptr<Database> userDatabase;

} // namespace

FileStamp stampOf(const platform::files::FileStatus& status)
{
    return {status.identity.volume, status.identity.file, status.size, status.modifiedNs, status.changedNs};
}

std::optional<FileStamp> stampOfPath(const std::string& path)
{
    const auto status = platform::files::statusOfPath(path);
    if (!status) return std::nullopt;
    return stampOf(*status);
}

std::filesystem::path userCacheFile()
{
    return platform::userCacheFolder() / "Hollin" / "Kestrin" / "cache.sqlite";
}

std::filesystem::path emulatorCatalogCacheFile() { return userCacheFile().parent_path() / "emulator-catalog.index"; }

// One connection with its prepared statements. Any call that meets damage
// throws Damaged, which the Database turns into set-aside-and-rebuild.
struct Database::Connection {
    struct Damaged {};
    struct Failed {};
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> statements;

    ~Connection()
    {
        for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
        if (db) sqlite3_close_v2(db);
    }
    [[noreturn]] void fail(int rc)
    {
        if (isDamage(rc)) throw Damaged{};
        throw Failed{};
    }
    void check(int rc)
    {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc);
    }
    void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }
    // A statement kept for the connection's life, reset for each use.
    sqlite3_stmt* prepare(const char* sql)
    {
        auto found = statements.find(sql);
        if (found != statements.end()) {
            sqlite3_reset(found->second);
            sqlite3_clear_bindings(found->second);
            return found->second;
        }
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
        statements.emplace(sql, statement);
        return statement;
    }
    bool step(sqlite3_stmt* statement)
    {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(rc);
    }
    std::int64_t integer(const char* sql)
    {
        sqlite3_stmt* statement = prepare(sql);
        const std::int64_t value = step(statement) ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_reset(statement);
        return value;
    }
    std::string text(const char* sql)
    {
        sqlite3_stmt* statement = prepare(sql);
        std::string value;
        if (step(statement)) {
            const auto* p = sqlite3_column_text(statement, 0);
            if (p) value = reinterpret_cast<const char*>(p);
        }
        sqlite3_reset(statement);
        return value;
    }
};

namespace {

using Connection = Database::Connection;

void bindBlob(sqlite3_stmt* s, int at, const void* data, std::size_t length)
{
    // A zero-length blob must still be a blob (not NULL) to compare equal.
    static const char none = 0;
    sqlite3_bind_blob64(s, at, length ? data : &none, length, SQLITE_TRANSIENT);
}

void bindStamp(sqlite3_stmt* s, int first, const FileStamp& stamp)
{
    sqlite3_bind_int64(s, first, std::int64_t(stamp.device));
    sqlite3_bind_int64(s, first + 1, std::int64_t(stamp.inode));
    sqlite3_bind_int64(s, first + 2, std::int64_t(stamp.size));
    sqlite3_bind_int64(s, first + 3, stamp.mtimeNs);
    sqlite3_bind_int64(s, first + 4, stamp.ctimeNs);
}

// An image's key as ?1 to ?8 of a statement on image_hashes: device, inode,
// in_archive, entry_name, entry_crc (NULL when none), size, mtime_ns, ctime_ns.
void bindImageKey(sqlite3_stmt* s, const ImageKey& key)
{
    sqlite3_bind_int64(s, 1, std::int64_t(key.file.device));
    sqlite3_bind_int64(s, 2, std::int64_t(key.file.inode));
    sqlite3_bind_int(s, 3, key.inArchive ? 1 : 0);
    bindBlob(s, 4, key.entryName.data(), key.entryName.size());
    if (key.entryCrc) sqlite3_bind_int64(s, 5, *key.entryCrc);
    sqlite3_bind_int64(s, 6, std::int64_t(key.file.size));
    sqlite3_bind_int64(s, 7, key.file.mtimeNs);
    sqlite3_bind_int64(s, 8, key.file.ctimeNs);
}

bool blobInto(sqlite3_stmt* s, int column, std::uint8_t* out, std::size_t length)
{
    const void* data = sqlite3_column_blob(s, column);
    if (!data || std::size_t(sqlite3_column_bytes(s, column)) != length) return false;
    std::memcpy(out, data, length);
    return true;
}

std::string blobText(sqlite3_stmt* s, int column)
{
    const void* data = sqlite3_column_blob(s, column);
    return data ? std::string(static_cast<const char*>(data), std::size_t(sqlite3_column_bytes(s, column))) : std::string();
}

// Ours, of this schema, and whole; or empty and ready to become ours.
void prepareSchema(Connection& c)
{
    // WAL lets a reader and a writer work at once (the window and a command line).
    if (c.text("PRAGMA journal_mode=WAL") != "wal") throw Connection::Failed{};
    c.exec("PRAGMA synchronous=NORMAL");
    const std::int64_t id = c.integer("PRAGMA application_id");
    if (id == ApplicationId) {
        // No whole-file check here: it read every page at every start, a cost
        // that grew with the collection. Damage is met where a read reaches
        // it (every call is guarded), and nothing read from it is used.
        if (c.integer("PRAGMA user_version") != SchemaVersion) throw Connection::Damaged{};
        return;
    }
    // Claimed under a write lock, so two processes creating it at once agree.
    c.exec("BEGIN IMMEDIATE");
    try {
        if (c.integer("PRAGMA application_id") == ApplicationId) {
            c.exec("COMMIT");
            return;
        }
        if (c.integer("SELECT count(*) FROM sqlite_master") != 0) throw Connection::Damaged{}; // someone else's
        c.exec(Schema);
        c.exec("PRAGMA user_version=1");
        c.exec(("PRAGMA application_id=" + std::to_string(ApplicationId)).c_str());
        c.exec("COMMIT");
    } catch (...) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace

Database::Database(std::filesystem::path file) : file_(std::move(file))
{
    std::lock_guard lock(mutex_);
    if (open() == Opened::Damaged) setAsideAndReopen();
}

Database::~Database() = default;

Database& Database::user()
{
    std::lock_guard lock(userGuard);
    std::unique_ptr<Database>& shared = userDatabase;
    const std::filesystem::path file = userCacheFile();
    if (!shared || shared->file() != file) {
        // Opening the cache clears what a crash left in its folder (and in the
        // folder of the earlier text-file listings).
        platform::files::sweepTemporaryFiles(file.parent_path().string());
        platform::files::sweepTemporaryFiles((file.parent_path() / "7z").string());
        shared = std::make_unique<Database>(file);
    }
    return *shared;
}

bool Database::usable() const { return db_ != nullptr; }

Database::Opened Database::open()
{
    db_.reset();
    opened_ = {};
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    static std::once_flag configured;
    std::call_once(configured, [] {
        // No page-cache memory made ahead: a run looks at a few pages, and
        // fresh memory is what a short run pays most for. Refused (harmlessly)
        // if SQLite was already started in this process.
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    });
    auto connection = std::make_unique<Connection>();
    const int rc = sqlite3_open_v2(platform::files::pathText(file_).c_str(), &connection->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return isDamage(rc) ? Opened::Damaged : Opened::Unavailable;
    // Long enough for the window and a command line writing at once; a
    // holder that keeps it longer costs the run this wait once, not per call.
    sqlite3_busy_handler(connection->db, &Database::waitWhileBusy, this);
    sqlite3_extended_result_codes(connection->db, 1);
    try {
        prepareSchema(*connection);
    } catch (const Connection::Damaged&) {
        return Opened::Damaged;
    } catch (const Connection::Failed&) {
        // Busy past the time-out, or not writable: not damage, so the file is
        // left to its owner and this run goes without a cache.
        noteBusy();
        return Opened::Unavailable;
    }
    const auto status = platform::files::statusOfPath(platform::files::pathText(file_));
    if (!status) return Opened::Unavailable;
    opened_ = status->identity;
    db_ = std::move(connection);
    return Opened::Yes;
}

void Database::setAsideAndReopen()
{
    db_.reset();
    // The damaged file is kept once for a look, never used again.
    // Suffixes appended to the path itself: its text may not survive the narrow
    // code page on Windows.
    const auto with = [this](std::string_view suffix) { return std::filesystem::path(file_) += suffix; };
    std::error_code ignored;
    std::filesystem::rename(file_, with(".damaged"), ignored);
    for (const std::string suffix : {"-wal", "-shm"}) {
        std::filesystem::remove(with(".damaged" + suffix), ignored);
        std::filesystem::rename(with(suffix), with(".damaged" + suffix), ignored);
    }
    rebuilt_ = true;
    if (open() != Opened::Yes) db_.reset();
}

bool Database::stillSameFile() const
{
    const auto now = platform::files::statusOfPath(platform::files::pathText(file_));
    return now && now->identity == opened_;
}

int Database::waitWhileBusy(void* database, int)
{
    auto* self = static_cast<Database*>(database);
    using namespace std::chrono;
    if (self->waited_ >= milliseconds(BusyBudgetMs)) {
        self->waitedOut_ = true;
        return 0; // give up: the call fails as busy
    }
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(10));
    self->waited_ += steady_clock::now() - start;
    return 1;
}

void Database::noteBusy()
{
    if (!waitedOut_ || uncached_.exchange(true)) return;
    std::function<void()> tell;
    {
        std::lock_guard lock(listenerGuard);
        tell = uncachedListener;
    }
    if (tell) tell();
}

void Database::beginRun()
{
    std::lock_guard lock(mutex_);
    waited_ = {};
    waitedOut_ = false;
    uncached_ = false;
}

bool Database::userWentUncached()
{
    std::lock_guard lock(userGuard);
    return userDatabase && userDatabase->wentUncached();
}

void Database::beginUserRun()
{
    std::lock_guard lock(userGuard);
    if (userDatabase) userDatabase->beginRun();
}

void Database::setUncachedListener(std::function<void()> listener)
{
    std::lock_guard lock(listenerGuard);
    uncachedListener = std::move(listener);
}

template <typename Work> auto Database::readTransaction(Work work)
{
    // One read transaction: one lock and one look at the file for every
    // statement in it. BEGIN and COMMIT are kept prepared: a listing look-up
    // is small enough that compiling them each time showed.
    db_->step(db_->prepare("BEGIN"));
    try {
        auto result = work();
        db_->step(db_->prepare("COMMIT"));
        return result;
    } catch (...) {
        sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw; // damage: nothing read in this transaction is kept
    }
}

template <typename Work> auto Database::guarded(Work work, decltype(work()) fallback)
{
    std::lock_guard lock(mutex_);
    if (uncached_) return fallback; // this run already waited its share
    // Another process may have set a damaged file aside and made a new one.
    if (!db_ || !stillSameFile()) {
        const Opened opened = open();
        if (opened == Opened::Damaged) setAsideAndReopen();
        if (!db_) return fallback;
    }
    try {
        return work();
    } catch (const Connection::Damaged&) {
        setAsideAndReopen();
    } catch (const Connection::Failed&) {
        noteBusy();
    }
    return fallback;
}

std::optional<HashRecord> Database::lookUp(const ImageKey& key)
{
    sqlite3_stmt* s = db_->prepare(
        "SELECT crc32, md5, sha1 FROM image_hashes WHERE device=?1 AND inode=?2 AND in_archive=?3 "
        "AND entry_name=?4 AND entry_crc IS ?5 AND size=?6 AND mtime_ns=?7 AND ctime_ns=?8");
    bindImageKey(s, key);
    std::optional<HashRecord> found;
    if (db_->step(s)) {
        HashRecord record;
        record.crc32 = std::uint32_t(sqlite3_column_int64(s, 0));
        if (blobInto(s, 1, record.md5.data(), record.md5.size())
            && blobInto(s, 2, record.sha1.data(), record.sha1.size()))
            found = record;
    }
    sqlite3_reset(s);
    return found;
}

std::optional<HashRecord> Database::findHashes(const ImageKey& key)
{
    return guarded([&] { return lookUp(key); }, std::nullopt);
}

std::vector<std::optional<HashRecord>> Database::findHashes(const std::vector<std::optional<ImageKey>>& keys)
{
    using Found = std::vector<std::optional<HashRecord>>;
    return guarded(
        [&] {
            return readTransaction([&] {
                Found found(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i)
                    if (keys[i]) found[i] = lookUp(*keys[i]);
                return found;
            });
        },
        Found(keys.size()));
}

void Database::storeHashes(const ImageKey& key, const HashRecord& hashes)
{
    guarded(
        [&]() {
            // One row per file or entry: a stale row is replaced, never piled up.
            sqlite3_stmt* s = db_->prepare(
                "INSERT OR REPLACE INTO image_hashes (device, inode, in_archive, entry_name, entry_crc, size, "
                "mtime_ns, ctime_ns, crc32, md5, sha1) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            bindImageKey(s, key);
            sqlite3_bind_int64(s, 9, hashes.crc32);
            bindBlob(s, 10, hashes.md5.data(), hashes.md5.size());
            bindBlob(s, 11, hashes.sha1.data(), hashes.sha1.size());
            db_->step(s);
            sqlite3_reset(s);
            return true;
        },
        false);
}

void Database::moveHashes(const ImageKey& from, const ImageKey& to)
{
    if (auto hashes = findHashes(from)) storeHashes(to, *hashes);
}

bool Database::loadListing(const std::string& archivePath, const FileStamp& stamp, ArchiveListing& listing)
{
    return guarded(
        [&]() { return readTransaction([&] {
            sqlite3_stmt* s = db_->prepare(
                "SELECT entry_count FROM archive_listings WHERE path=?1 AND device=?2 AND inode=?3 AND size=?4 "
                "AND mtime_ns=?5 AND ctime_ns=?6");
            bindBlob(s, 1, archivePath.data(), archivePath.size());
            bindStamp(s, 2, stamp);
            if (!db_->step(s)) {
                sqlite3_reset(s);
                return false;
            }
            ArchiveListing read;
            const std::int64_t count = sqlite3_column_int64(s, 0);
            sqlite3_reset(s);
            if (count < 0) return false;
            read.count = std::uint64_t(count);
            sqlite3_stmt* rows = db_->prepare(
                "SELECT entry_index, name, size, header FROM archive_images WHERE path=?1 ORDER BY entry_index");
            bindBlob(rows, 1, archivePath.data(), archivePath.size());
            while (db_->step(rows)) {
                ListedEntry entry;
                const std::int64_t index = sqlite3_column_int64(rows, 0);
                const std::int64_t size = sqlite3_column_int64(rows, 2);
                entry.name = blobText(rows, 1);
                entry.header = blobText(rows, 3);
                // Rows must still describe images of this archive.
                if (index < 0 || std::uint64_t(index) >= read.count || size <= 0 || size > 0xFFFFFFFFll) {
                    sqlite3_reset(rows);
                    return false;
                }
                entry.index = std::uint64_t(index);
                entry.size = std::uint32_t(size);
                read.images.push_back(std::move(entry));
            }
            sqlite3_reset(rows);
            listing = std::move(read);
            return true;
        }); },
        false);
}

void Database::storeListing(const std::string& archivePath, const FileStamp& stamp, const ArchiveListing& listing)
{
    guarded(
        [&]() {
            db_->exec("BEGIN IMMEDIATE");
            try {
                sqlite3_stmt* drop = db_->prepare("DELETE FROM archive_images WHERE path=?1");
                bindBlob(drop, 1, archivePath.data(), archivePath.size());
                db_->step(drop);
                sqlite3_reset(drop);
                sqlite3_stmt* head = db_->prepare(
                    "INSERT OR REPLACE INTO archive_listings (path, device, inode, size, mtime_ns, ctime_ns, "
                    "entry_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
                bindBlob(head, 1, archivePath.data(), archivePath.size());
                bindStamp(head, 2, stamp);
                sqlite3_bind_int64(head, 7, std::int64_t(listing.count));
                db_->step(head);
                sqlite3_reset(head);
                sqlite3_stmt* row = db_->prepare(
                    "INSERT INTO archive_images (path, entry_index, name, size, header) VALUES (?1, ?2, ?3, ?4, ?5)");
                for (const ListedEntry& image : listing.images) {
                    sqlite3_reset(row);
                    bindBlob(row, 1, archivePath.data(), archivePath.size());
                    sqlite3_bind_int64(row, 2, std::int64_t(image.index));
                    bindBlob(row, 3, image.name.data(), image.name.size());
                    sqlite3_bind_int64(row, 4, image.size);
                    bindBlob(row, 5, image.header.data(), image.header.size());
                    db_->step(row);
                }
                sqlite3_reset(row);
                db_->exec("COMMIT");
            } catch (...) {
                sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            return true;
        },
        false);
}

} // namespace kestrin::cache
