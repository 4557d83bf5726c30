// The per-user cache database: rows keyed by the whole identity, shared by two
// processes at once, and a damaged or foreign file set aside and rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrin/cache/cache.h"
#include "tests/archives/fixtures.h"
#include "tests/support/held_cache_lock.h"
#include "tests/verify/hash_records.h"

namespace {

using namespace kestrin::cache;
using cachetest::recordOf;
using archtest::Bytes;
using archtest::Scratch;
namespace fs = std::filesystem;

ImageKey keyOf(std::uint64_t inode, const std::string& entry = "", std::optional<std::uint32_t> crc = std::nullopt)
{
    ImageKey key;
    key.file = {7, inode, 1u << 20, 1000, 2000};
    key.inArchive = !entry.empty();
    key.entryName = entry;
    key.entryCrc = crc;
    return key;
}

TEST(Cache, EveryPartOfTheKeyCounts)
{
    Scratch dir;
    Database db(dir.path() / "c.sqlite");
    ASSERT_TRUE(db.usable());
    db.storeHashes(keyOf(1), recordOf(1));
    db.storeHashes(keyOf(1, "a.z64", 0xAA), recordOf(2));
    EXPECT_EQ(db.findHashes(keyOf(1)), recordOf(1));
    EXPECT_EQ(db.findHashes(keyOf(1, "a.z64", 0xAA)), recordOf(2));
    const auto changed = [](auto edit) {
        ImageKey k = keyOf(1, "a.z64", 0xAA);
        edit(k);
        return k;
    };
    for (const ImageKey& stale : {changed([](ImageKey& k) { k.file.device = 8; }),
                                  changed([](ImageKey& k) { k.file.size += 1; }),
                                  changed([](ImageKey& k) { k.file.mtimeNs += 1; }),
                                  changed([](ImageKey& k) { k.file.ctimeNs += 1; }),
                                  changed([](ImageKey& k) { k.entryName = "A.z64"; }),
                                  changed([](ImageKey& k) { k.entryCrc = 0xAB; }),
                                  changed([](ImageKey& k) { k.entryCrc.reset(); })})
        EXPECT_FALSE(db.findHashes(stale));
    // A newer identity replaces the row rather than piling up beside it.
    ImageKey newer = keyOf(1);
    newer.file.mtimeNs = 5000;
    db.storeHashes(newer, recordOf(3));
    EXPECT_FALSE(db.findHashes(keyOf(1)));
    EXPECT_EQ(db.findHashes(newer), recordOf(3));
}

TEST(Cache, TwoProcessesShareTheDatabaseAtOnce)
{
    Scratch dir;
    const fs::path file = dir.path() / "shared.sqlite";
    constexpr int Rows = 300;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Each writes its own rows and reads the other's as they come.
            Database db(file);
            int seen = 0;
            for (int i = 0; i < Rows; ++i) {
                db.storeHashes(keyOf(std::uint64_t(c * 10000 + i)), recordOf(std::uint32_t(i)));
                if (db.findHashes(keyOf(std::uint64_t((1 - c) * 10000 + i)))) ++seen;
            }
            const bool mine = db.findHashes(keyOf(std::uint64_t(c * 10000 + Rows - 1))).has_value();
            ::_exit(db.usable() && !db.rebuilt() && mine ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Database db(file);
    EXPECT_FALSE(db.rebuilt());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < Rows; i += 37)
            EXPECT_EQ(db.findHashes(keyOf(std::uint64_t(c * 10000 + i))), recordOf(std::uint32_t(i)));
}

TEST(Cache, ADamagedOrForeignDatabaseIsSetAsideAndRebuilt)
{
    Scratch dir;
    const fs::path file = dir.path() / "c.sqlite";
    {
        Database db(file);
        db.storeHashes(keyOf(1), recordOf(1));
    }
    const Bytes good = archtest::readFile(file.string());
    ASSERT_GT(good.size(), 100u);
    Bytes foreign = good;
    foreign[68] ^= 0xFF; // the header's application id: another program's database
    Bytes torn = good;
    for (std::size_t i = 100; i < torn.size(); ++i) torn[i] = std::uint8_t(i * 7);
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"garbage", Bytes(8192, 0x5A)},
        {"cut header", Bytes(good.begin(), good.begin() + 50)},
        {"foreign", foreign},
        {"pages overwritten", torn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file.string() + ".damaged");
        archtest::writeFile(file.string(), c.bytes);
        Database db(file);
        EXPECT_TRUE(db.usable());
        EXPECT_TRUE(db.rebuilt());
        EXPECT_EQ(archtest::readFile(file.string() + ".damaged"), c.bytes) << "kept aside untouched";
        EXPECT_FALSE(db.findHashes(keyOf(1))) << "nothing trusted from it";
        db.storeHashes(keyOf(2), recordOf(2));
        EXPECT_EQ(db.findHashes(keyOf(2)), recordOf(2));
    }
    // A healthy database is kept as it is.
    Database again(file);
    EXPECT_FALSE(again.rebuilt());
    EXPECT_EQ(again.findHashes(keyOf(2)), recordOf(2));
}

// Opening does not read every page, so damage deep in a large file is met by
// the look-up that reaches it: that call and the rest find nothing, and the
// file is set aside as at an open.
TEST(Cache, DamageMetByALookUpSetsTheFileAside)
{
    Scratch dir;
    const fs::path file = dir.path() / "c.sqlite";
    constexpr std::uint64_t rows = 3000;
    {
        Database db(file);
        for (std::uint64_t i = 1; i <= rows; ++i) db.storeHashes(keyOf(i), recordOf(std::uint32_t(i)));
    }
    Bytes bytes = archtest::readFile(file.string());
    const std::size_t page = 4096;
    ASSERT_GT(bytes.size(), 20 * page);
    for (std::size_t i = bytes.size() / 2 / page * page; i < bytes.size() / 2 / page * page + 4 * page; ++i)
        bytes[i] = std::uint8_t(i * 13);
    archtest::writeFile(file.string(), bytes);

    Database db(file);
    ASSERT_TRUE(db.usable());
    std::vector<std::optional<ImageKey>> keys;
    for (std::uint64_t i = 1; i <= rows; ++i) keys.push_back(keyOf(i));
    const auto found = db.findHashes(keys);
    ASSERT_EQ(found.size(), keys.size());
    EXPECT_TRUE(db.rebuilt()) << "the damaged pages were met";
    EXPECT_TRUE(fs::exists(file.string() + ".damaged"));
    for (const auto& f : found) EXPECT_FALSE(f) << "nothing of a damaged read is kept";
    EXPECT_FALSE(db.findHashes(keyOf(1))) << "the new file starts empty";
    db.storeHashes(keyOf(1), recordOf(1));
    EXPECT_EQ(db.findHashes(keyOf(1)), recordOf(1));
}

TEST(Cache, AnUnwritableFolderMeansNoCacheNotAFailure)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    Scratch dir;
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    Database db(dir.path() / "ro" / "c.sqlite");
    EXPECT_FALSE(db.usable());
    db.storeHashes(keyOf(1), recordOf(1));
    EXPECT_FALSE(db.findHashes(keyOf(1)));
    fs::permissions(dir.path() / "ro", fs::perms::owner_all);
}

// Another program holding the cache locked costs one wait of the budget in
// all, not one per call; then every call answers "not cached" at once, told
// once. The next run tries the cache again.
TEST(Cache, ALockedCacheCostsOneWaitPerRunThenGoesUncached)
{
    Scratch dir;
    const fs::path file = dir.path() / "c.sqlite";
    std::atomic<int> told{0};
    Database::setUncachedListener([&] { ++told; });
    {
        Database db(file);
        db.storeHashes(keyOf(1), recordOf(1));
        ASSERT_TRUE(db.usable());
        const testsupport::HeldCacheLock lock(file.string());
        ASSERT_TRUE(lock.held()) << "python3 with sqlite3 is needed";
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 2; i < 8; ++i) db.storeHashes(keyOf(i), recordOf(i));
        const auto found = db.findHashes({keyOf(1), keyOf(2)});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, Database::BusyBudgetMs / 1000.0 * 0.9) << "it waited for the lock";
        EXPECT_LT(seconds, 15.0) << "one wait, not one per call";
        EXPECT_TRUE(db.wentUncached());
        EXPECT_EQ(told.load(), 1);
        EXPECT_EQ(found, (std::vector<std::optional<HashRecord>>{std::nullopt, std::nullopt})) << "uncached";
    }
    {
        // A new run once the lock is gone: cached again, and it kept what it had.
        Database db(file);
        db.beginRun();
        EXPECT_FALSE(db.wentUncached());
        EXPECT_EQ(db.findHashes(keyOf(1)), recordOf(1));
        EXPECT_EQ(db.findHashes(keyOf(2)), std::nullopt);
    }
    Database::setUncachedListener({});
}

} // namespace
