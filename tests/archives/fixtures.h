#pragma once
// Fixture pieces for the archive tests: a scratch folder, generated images,
// archives made by this module, by Info-ZIP and by python's zipfile, and
// in-place edits of ZIP header fields to make damaged or lying archives.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom_progress.h"
#include "kestrin/settings/settings.h"
#include "tools/romgen/romgen.h"

namespace archtest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t MiB = 1u << 20;

class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // The UTF-8 path of `name` (UTF-8 too) in the folder.
    std::string file(const std::string& name) const;
    const fs::path& path() const { return path_; }
    // Every name in the folder, hidden temporaries included.
    std::vector<std::string> names() const;

private:
    fs::path path_;
};

// A UTF-8 path as a path (path::string() and a plain std::string give the
// ANSI code page on Windows).
fs::path pathOf(const std::string& utf8);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
Bytes makeImage(std::uint32_t size, romgen::Order order, std::uint32_t seed = 1);

// The twins (fixtures_posix.cpp, fixtures_win32.cpp) hold what follows up
// to FileSizeLimit. Runs a shell command quietly; its exit status (-1 on
// Windows, which has none of the tools).
int run(const std::string& command);
bool haveTool(const std::string& name);
// Standard output of a command.
std::string capture(const std::string& command);

// One entry for python's zipfile: data from `source` (a file), or `data`;
// a name ending in '/' makes a folder entry.
struct PyEntry {
    std::string name;
    std::string source;
    Bytes data;
    bool stored = false;
    unsigned mode = 0644;
};
// Writes an archive with python3's zipfile; force_zip64 puts ZIP64 records
// on every entry. False when python3 is missing or failed. On Windows
// layOutZip writes it instead.
bool pythonZip(const std::string& archive, const std::vector<PyEntry>& entries, bool zip64 = false);
// The same archive laid out byte by byte as python's zipfile lays it out
// (Unix modes, the same time, UTF-8 names marked, ZIP64 sizes in the local
// headers only).
bool layOutZip(const std::string& archive, const std::vector<PyEntry>& entries, bool zip64 = false);

// Header fields of one entry, edited in both the local and the central header.
struct ZipFields {
    std::optional<std::uint32_t> crc = std::nullopt;
    std::optional<std::uint32_t> size = std::nullopt; // uncompressed
    std::optional<std::uint32_t> compressedSize = std::nullopt;
};
// With localOnly the central directory keeps the true values, so the two disagree.
bool patchEntry(const std::string& archive, const std::string& entryName, const ZipFields& fields,
                bool localOnly = false);
// General-purpose flags of the one entry of that name, in its local and its
// central header.
struct EntryFlags {
    std::uint16_t local = 0;
    std::uint16_t central = 0;
};
std::optional<EntryFlags> entryFlags(const std::string& archive, const std::string& entryName);

// Runs `work` in a child process, as an unprivileged user when we are root (so
// that file modes bind), and gives its answer; false when the child died. On
// Windows in this process, where a read-only attribute binds everyone.
bool inChild(const std::function<bool()>& work, bool unprivileged);
// Caps this process's address space at what it uses now plus `extra` bytes
// (for a child only); false where it cannot, and why not.
bool capAddressSpace(std::uint64_t extra);
std::optional<std::string> whyNoAddressSpaceCap();
// Why FileSizeLimit cannot work here, or nothing where it does.
std::optional<std::string> whyNoFileSizeLimit();
// The other programs (zip, unzip, 7z, python3) are expected here: true on
// POSIX, where a missing one fails the test; false on Windows.
bool shellToolsHere();
// Why files keep no permission bits beyond read-only here (Windows).
std::optional<std::string> whyNoPermissionBits();
// Why a read-only file (setReadOnly) can still be written by the child of
// inChild here: Wine run as root maps the read-only attribute to Unix modes,
// which root passes.
std::optional<std::string> whyReadOnlyDoesNotBind(const std::string& readOnlyFile);

// Makes every file write past `bytes` fail (EFBIG) while it lives: a full
// disk that works even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();

private:
    std::uint64_t oldSoft_ = 0, oldHard_ = 0;
};

// Sets a file's modification time (even seconds survive the 2-second
// resolution of ZIP times).
void setMtime(const std::string& path, std::int64_t seconds);
// Where the per-user cache goes for this process ($XDG_CACHE_HOME; nothing on
// Windows, where the Known Folder holds it).
void useCacheFolder(const fs::path& folder);
// Mode 0444 or 0666; the read-only attribute on Windows.
bool setReadOnly(const std::string& path, bool readOnly);
// Mode 0777 for a folder an unprivileged child writes (nothing on Windows).
bool openToEveryone(const fs::path& folder);

// Modification time of a file in whole seconds.
std::int64_t mtimeOf(const std::string& path);
unsigned modeOf(const std::string& path);

// Progress recorder for the per-ROM bar and the name lines.
class Progress : public kestrin::RomProgress {
public:
    void setNames(std::string_view source, std::string_view target) override
    {
        names = {std::string(source), std::string(target)};
    }
    void resetBar(std::uint32_t maximum) override { resets.push_back(maximum); }
    void setBarPosition(std::uint32_t position) override { positions.push_back(position); }
    std::pair<std::string, std::string> names;
    std::vector<std::uint32_t> resets;
    std::vector<std::uint32_t> positions;
};

// Settings, notices and progress of one operation, wired to this module.
struct Context {
    kestrin::Settings settings;
    kestrin::RecordingNotices notices;
    Progress progress;
    kestrin::EngineContext engine{settings, notices, progress};
};

// The rows the list would show for an archive (probe until false).
std::vector<kestrin::RomEntry> listArchive(const std::string& archive);

} // namespace archtest
