// Where the per-user folders are: the XDG rules on POSIX, the Known Folders on
// Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/platform/user_folders.h"

namespace {

#ifdef _WIN32
TEST(UserFolders, AreTheKnownFoldersOfTheUser)
{
    // Wine's profile gives both folders, as a real Windows does.
    const std::filesystem::path cache = platform::userCacheFolder();
    const std::filesystem::path config = platform::userConfigFolder();
    EXPECT_TRUE(cache.is_absolute()) << cache;
    EXPECT_TRUE(std::filesystem::is_directory(cache)) << cache;
    EXPECT_TRUE(config.is_absolute()) << config;
    EXPECT_NE(cache, config); // local, not roaming: a cache must not travel with the profile
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA")) {
        EXPECT_TRUE(std::filesystem::equivalent(cache, std::filesystem::path(local))) << cache;
    }
}
#else
// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserFolders, FollowTheXdgVariablesAndFallBackToHome)
{
    struct Case {
        const char* xdg;
        const char* home;
        const char* config;
        const char* cache;
    };
    const Case cases[] = {
        {"/x/base", "/home/u", "/x/base", "/x/base"},
        {"relative/base", "/home/u", "/home/u/.config", "/home/u/.cache"}, // a relative value is ignored
        {"", "/home/u", "/home/u/.config", "/home/u/.cache"},
        {nullptr, "/home/ü ser", "/home/ü ser/.config", "/home/ü ser/.cache"},
    };
    for (const Case& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv cache("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(platform::userConfigFolder(), c.config) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(platform::userCacheFolder(), c.cache) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(UserFolders, WithoutHomeTakeTheAccountsHomeFolder)
{
    ScopedEnv home("HOME", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    const std::filesystem::path folder = platform::userCacheFolder();
    EXPECT_EQ(folder.filename(), ".cache");
    EXPECT_TRUE(folder.is_absolute()) << folder; // from the password database, not "."
}
#endif

} // namespace
