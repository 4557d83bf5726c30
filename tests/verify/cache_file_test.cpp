// The cache's file on whichever system this build is for: a database in a
// folder with a non-ASCII name (UTF-16 at the system's calls on Windows, where
// the narrow code page would mangle it), a damaged one set aside under its
// exact name, and file stamps that follow the file, not its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "kestrin/cache/cache.h"
#include "tests/verify/hash_records.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin::cache;
using cachetest::recordOf;

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class CacheFile : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        std::random_device random;
        // Röm ロム: two scripts outside ASCII in the folder every path goes through.
        dir = fs::temp_directory_path() / fromUtf8("kestrin-cache-R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0-"
                                                   + std::to_string(random()));
        ASSERT_TRUE(fs::create_directory(dir));
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string text(const fs::path& p) const { return platform::files::pathText(p); }
    bool replaceWith(const std::string& path, const std::string& content)
    {
        platform::files::TempFile temp;
        return temp.create(path, 0644)
            && platform::files::writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(content.data()),
                                         content.size())
                == platform::files::IoResult::Ok
            && temp.finish() && temp.replace(path);
    }
};

TEST_F(CacheFile, HashesKeyedByTheFileSurviveReopeningAndGoStaleWithIt)
{
    const std::string image = text(dir / fromUtf8("Spiel \xc3\xa9t\xc3\xa9.z64"));
    ASSERT_TRUE(replaceWith(image, "first"));
    const auto stamp = stampOfPath(image);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5u);
    EXPECT_NE(stamp->inode, 0u);
    ImageKey key;
    key.file = *stamp;

    const fs::path file = dir / "cache.sqlite";
    {
        Database db(file);
        ASSERT_TRUE(db.usable());
        EXPECT_FALSE(db.rebuilt());
        db.storeHashes(key, recordOf(3));
    }
    EXPECT_TRUE(fs::exists(file)) << "the database lies under the exact folder name";
    Database db(file);
    ASSERT_TRUE(db.usable());
    EXPECT_EQ(db.findHashes(key), recordOf(3));
    EXPECT_EQ(stampOfPath(image), stamp) << "looking changes nothing";

    // Same name, same size, another file: its stamp, and so its key, differs.
    ASSERT_TRUE(replaceWith(image, "other"));
    const auto after = stampOfPath(image);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *stamp);
    ImageKey replaced;
    replaced.file = *after;
    EXPECT_FALSE(db.findHashes(replaced));
    EXPECT_FALSE(stampOfPath(text(dir / "missing.z64")));
}

TEST_F(CacheFile, ADamagedDatabaseIsSetAsideUnderItsExactName)
{
    const fs::path file = dir / "cache.sqlite";
    {
        std::ofstream garbage(file, std::ios::binary);
        garbage << std::string(8192, 'Z');
    }
    Database db(file);
    EXPECT_TRUE(db.usable());
    EXPECT_TRUE(db.rebuilt());
    fs::path aside = file;
    aside += ".damaged";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), 8192u) << "kept aside untouched";
    ImageKey key;
    key.file = {1, 2, 3, 4, 5};
    db.storeHashes(key, recordOf(9));
    EXPECT_EQ(db.findHashes(key), recordOf(9));
}

} // namespace
