#pragma once
// The per-user folders the programs keep their files in.
#include <filesystem>

namespace platform {

// Configuration: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config;
// on Windows the roaming application data folder (%APPDATA%).
std::filesystem::path userConfigFolder();
// Caches: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; on
// Windows the local application data folder (%LOCALAPPDATA%).
std::filesystem::path userCacheFolder();

} // namespace platform
