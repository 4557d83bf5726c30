#pragma once
// The subcommands; each returns the program's exit code.
#include <optional>
#include <string>
#include <vector>

#include "kestrin/cli/session.h"

namespace kestrin::cmdline {

struct ListOptions {
    std::optional<std::string> folder; // RomsDir otherwise
    std::optional<bool> subfolders;    // ViewSubdirectories otherwise
    std::optional<bool> backups;       // ViewBackups otherwise
    bool json = false;
};
int runList(Session& session, const ListOptions& options);

struct InfoOptions {
    std::vector<std::string> paths;
    std::vector<std::string> entries;
    bool json = false;
    std::vector<std::string> dats; // catalogs besides the emulator catalog
    bool storedDats = true;        // and the settings' DatFiles
};
int runInfo(Session& session, const InfoOptions& options);

struct ConvertOptions {
    std::string to; // z64, v64 or n64
    std::vector<std::string> paths;
    std::vector<std::string> entries;
    std::optional<bool> backup; // CreateBackups otherwise
    std::optional<bool> rename; // RenameExts otherwise
};
int runConvert(Session& session, const ConvertOptions& options);

struct ZipOptions {
    std::string level = "default"; // fast, default or max
    std::vector<std::string> files;
};
int runZip(Session& session, const ZipOptions& options);

struct UnzipOptions {
    std::vector<std::string> archives;
    std::vector<std::string> entries;
};
int runUnzip(Session& session, const UnzipOptions& options);

int runSettingsShow(Session& session, bool json);
// Every setting takes one value but DatFiles, which takes the whole list.
int runSettingsSet(Session& session, const std::string& name, const std::vector<std::string>& values);

} // namespace kestrin::cmdline
