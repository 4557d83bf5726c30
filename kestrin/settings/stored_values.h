#pragma once
// The settings as a store holds them: each value's name, type and exact bytes.
// The record's read and write rules (settings.cpp) work on these; a store only
// moves them: the regedit-export text file on POSIX (store_regedit_file.cpp),
// the registry itself on Windows (store_registry_win32.cpp). CMake compiles one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrin::settings_store {

using Bytes = std::vector<std::uint8_t>;

// The registry's type numbers, which the text file keeps too (hex(1), dword:, hex(7)).
enum class ValueType : std::uint32_t { Sz = 1, Dword = 4, MultiSz = 7 };

struct StoredValue {
    const char* name;
    ValueType type;
    Bytes data;
};

// Values read from a store by lower-case name (names match whatever their case,
// as in the registry), each with its bytes; the type is not kept: the reader
// does not check it.
using ReadValues = std::map<std::string, Bytes>;
std::string lowerAscii(std::string s);

enum class LoadResult { Loaded, NoStore, Damaged };
// All values of the store at `where`; NoStore when there is none yet (the
// defaults stand), Damaged when it cannot be read.
LoadResult loadValues(const std::filesystem::path& where, ReadValues& values);
// Writes every value; false when any could not be written.
bool storeValues(const std::filesystem::path& where, const std::vector<StoredValue>& values);
std::filesystem::path defaultStoreLocation();
// The store as a message names it: the file's path, or the registry key with its root.
std::string storeName(const std::filesystem::path& where);
// Why storeValues failed, from the store's side: what could not be made or
// written and the errno code why; `savedErrno` is errno as storeValues left it.
struct NotStored {
    std::string what;
    int error = 0;
};
NotStored whyNotStored(const std::filesystem::path& where, int savedErrno);

} // namespace kestrin::settings_store
