#pragma once
// The per-user folders the programs keep their files in.
#include <filesystem>
#include <vector>

namespace platform {

// Configuration: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config;
// on Windows the roaming application data folder (%APPDATA%).
std::filesystem::path userConfigFolder();
// Caches: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; on
// Windows the local application data folder (%LOCALAPPDATA%).
std::filesystem::path userCacheFolder();
// The shared data folders other packages install their files into, most
// important first: the absolute entries of $XDG_DATA_DIRS, else /usr/local/share
// and /usr/share. None on Windows, where programs keep such files beside
// themselves: a file from there is named by its path.
std::vector<std::filesystem::path> systemDataFolders();

} // namespace platform
