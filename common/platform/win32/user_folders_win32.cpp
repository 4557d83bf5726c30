#include "common/platform/user_folders.h"

#include <cwchar>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace platform {
namespace {

// The Known Folders API first; the environment variable where it fails (a
// service account without a profile), and the current folder as the last resort,
// as the POSIX side falls back to ".".
std::filesystem::path knownFolder(const KNOWNFOLDERID& id, const wchar_t* variable)
{
    PWSTR folder = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        out = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    if (!out.empty()) return out;
    if (const wchar_t* value = ::_wgetenv(variable); value && *value) return std::filesystem::path(value);
    return std::filesystem::path(L".");
}

} // namespace

std::filesystem::path userConfigFolder() { return knownFolder(FOLDERID_RoamingAppData, L"APPDATA"); }
std::filesystem::path userCacheFolder() { return knownFolder(FOLDERID_LocalAppData, L"LOCALAPPDATA"); }

std::vector<std::filesystem::path> systemDataFolders()
{
    return {}; // no shared folder that packages fill: each program keeps its data beside itself
}

} // namespace platform
