#pragma once
// The user's choices, one record for the run. Plain C++ so that the engine, the
// archive code and the jobs can read it without knowing about any window.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrin {

struct Settings {
    std::string RomsDir;               // stored as 261 bytes: at most 260 characters
    bool ViewSubdirectories = false;
    bool CreateBackups = true;
    bool ViewBackups = false;
    bool RenameExts = true;
    std::string ExtByteswapped = "v64"; // each extension stored as 16 bytes: at most 15 characters
    std::string ExtBigEndian = "z64";
    std::string ExtLittleEndian = "n64";
    std::string ExtWordswapped;
    std::string ExtBackup = "bak";
    std::int32_t CompressionLevel = -1; // 9, -1 (library default) or 1; never stored

    // Stored after the ten above; a store written before they existed simply
    // lacks them and keeps these defaults.
    std::uint32_t HiddenColumns = 0;   // list columns the user hid, bit n for column n
    std::vector<std::string> DatFiles; // catalog files the user added, paths as bytes

    bool operator==(const Settings&) const = default;
};

// Stored capacities, terminating zero included.
inline constexpr std::size_t RomsDirCapacity = 261;
inline constexpr std::size_t ExtensionCapacity = 16;
// DatFiles is one list of zero-terminated paths ending in an empty one; its
// whole stored size stays below this, and each path below PATH_MAX.
inline constexpr std::size_t DatFilesCapacity = 65536;
inline constexpr std::size_t DatFilePathCapacity = 4096;

// What an extension may hold: ASCII letters and digits and ! $ % & * + - . = ? @ ^ _ ~
// (never a separator, a blank or a quote).
bool isExtensionByte(char c);

} // namespace kestrin

#include <filesystem>

namespace kestrin {

class Notices;

// <user config dir>/Hollin/Kestrin.reg ($XDG_CONFIG_HOME or ~/.config).
std::filesystem::path defaultSettingsPath();

// Defaults, then the stored values; "Reading From Registry." on a failed read,
// and false then.
bool initSettings(Settings& settings, Notices& notices,
                  const std::filesystem::path& file = defaultSettingsPath());
// True when nothing is stored yet or every value was read.
bool readSettingsFromRegistry(Settings& settings,
                              const std::filesystem::path& file = defaultSettingsPath());
// True when every value was written; the file is replaced atomically.
bool writeSettingsToRegistry(const Settings& settings,
                             const std::filesystem::path& file = defaultSettingsPath());
// The store as messages name it: the file, or on Windows the registry key
// ("HKEY_CURRENT_USER\Software\Hollin\Kestrin").
std::string settingsStoreName(const std::filesystem::path& file = defaultSettingsPath());
// After a failed write, why: the folder that cannot be made or written, or
// the store itself, and the errno code (`savedErrno` is errno as the write left it).
struct SettingsNotWritten {
    std::string what;
    int error = 0;
};
SettingsNotWritten whySettingsNotWritten(int savedErrno, const std::filesystem::path& file = defaultSettingsPath());

} // namespace kestrin
