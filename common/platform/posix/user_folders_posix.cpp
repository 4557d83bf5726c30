#include "common/platform/user_folders.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

// $<xdgVariable> when it is an absolute path (a relative one is to be ignored),
// else <home>/<homeFallback>.
std::filesystem::path userBaseFolder(const char* xdgVariable, const char* homeFallback)
{
    if (const char* xdg = std::getenv(xdgVariable); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    return std::filesystem::path(home ? home : ".") / homeFallback;
}

} // namespace

std::filesystem::path userConfigFolder() { return userBaseFolder("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path userCacheFolder() { return userBaseFolder("XDG_CACHE_HOME", ".cache"); }

std::vector<std::filesystem::path> systemDataFolders()
{
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream split(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::vector<std::filesystem::path> folders;
    for (std::string dir; std::getline(split, dir, ':');)
        if (!dir.empty() && dir[0] == '/') folders.emplace_back(dir); // relative entries are ignored, as the convention says
    return folders;
}

} // namespace platform
