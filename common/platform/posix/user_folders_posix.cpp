#include "common/platform/user_folders.h"

#include <cstdlib>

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

} // namespace platform
