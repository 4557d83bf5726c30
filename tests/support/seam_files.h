#pragma once
// Files made and read back through the file seam, with names as UTF-8: on
// Windows std::ofstream and path::string() take the ANSI code page and stop at
// MAX_PATH, the seam takes any Unicode name at any length.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/platform/files.h"

namespace testsupport {

inline std::filesystem::path fromUtf8(const std::string& s)
{
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string utf8(const std::filesystem::path& p) { return platform::files::pathText(p); }

// A new file, whole; false when it could not be made or `path` exists.
inline bool writeNew(const std::string& path, const std::vector<std::uint8_t>& data)
{
    platform::files::TempFile temp;
    return temp.create(path, 0644)
        && platform::files::writeAll(temp.fd(), data.data(), data.size()) == platform::files::IoResult::Ok
        && temp.finish() && temp.linkNoReplace(path);
}

// The whole file, or nothing when it cannot be read.
inline std::vector<std::uint8_t> readBack(const std::string& path)
{
    const platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Reading);
    const auto status = fd ? platform::files::statusOf(fd.get()) : std::nullopt;
    if (!status) return {};
    std::vector<std::uint8_t> data(std::size_t(status->size));
    if (platform::files::readAll(fd.get(), data.data(), data.size()) != platform::files::IoResult::Ok) return {};
    return data;
}

// Every name in the folder, as UTF-8.
inline std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(utf8(entry.path().filename()));
    return names;
}

} // namespace testsupport
