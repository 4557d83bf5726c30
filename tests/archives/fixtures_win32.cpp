// The fixture pieces that run programs, children and limits: the Windows
// twin (fixtures_posix.cpp is the other). No shell tools are at hand, the
// archives of "another program" are laid out byte by byte, and a "child" runs
// in this process.
#include "tests/archives/fixtures.h"

#include "common/platform/files.h"

#include <windows.h>

namespace archtest {

int run(const std::string&) { return -1; }
bool haveTool(const std::string&) { return false; }
std::string capture(const std::string&) { return {}; }

bool pythonZip(const std::string& archive, const std::vector<PyEntry>& entries, bool zip64)
{
    return layOutZip(archive, entries, zip64);
}

bool inChild(const std::function<bool()>& work, bool)
{
    // No root passes a read-only attribute on Windows, so "unprivileged" holds as we are.
    return work();
}

bool capAddressSpace(std::uint64_t) { return false; }
std::optional<std::string> whyNoAddressSpaceCap()
{
    return "Windows has no per-process address-space limit to set for one call (no fork, no rlimit)";
}
std::optional<std::string> whyNoFileSizeLimit()
{
    return "Windows has no file-size limit to stand in for a full disk (no RLIMIT_FSIZE)";
}

bool shellToolsHere() { return false; }
std::optional<std::string> whyNoPermissionBits()
{
    return "Windows keeps no permission bits but read-only (a new file takes its folder's access rules)";
}
std::optional<std::string> whyReadOnlyDoesNotBind(const std::string& readOnlyFile)
{
    if (!platform::files::openExisting(readOnlyFile, platform::files::OpenFor::Updating)) return std::nullopt;
    return "the read-only attribute does not bind here (Wine run as root maps it to Unix modes, which root passes)";
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {}
FileSizeLimit::~FileSizeLimit() = default;

void setMtime(const std::string& path, std::int64_t seconds)
{
    const platform::files::Fd fd = platform::files::openExisting(path, platform::files::OpenFor::Writing);
    if (fd) platform::files::setModifiedTime(fd.get(), seconds);
}

void useCacheFolder(const fs::path&)
{
    // The cache is the Known Folder %LOCALAPPDATA% (of the test's own Wine
    // prefix), which no variable moves; each test's archives have paths of
    // their own there.
}

bool setReadOnly(const std::string& path, bool readOnly)
{
    const auto wide = pathOf(path).wstring();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return ::SetFileAttributesW(wide.c_str(), readOnly ? (attributes | FILE_ATTRIBUTE_READONLY)
                                                       : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        != 0;
}

bool openToEveryone(const fs::path&) { return true; } // a folder's access rules are not at stake here

} // namespace archtest
