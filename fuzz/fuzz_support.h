#pragma once
// What the fuzz targets share: a scratch folder for inputs that must be files,
// whole-file reads and writes, and a check that stops the run loudly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// A private folder for this process, made once and removed at exit; in memory
// (/dev/shm) where possible, because every input is written and flushed there.
const std::string& scratchDir();

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> readFile(const std::string& path);
// Names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> folderNames(const std::string& folder);
// Removes a file or a whole folder; quiet when it is not there.
void removeAll(const std::string& path);

[[noreturn]] void fail(const char* what, const char* file, int line);

} // namespace fuzzsupport

// A property of the code under test; a broken one is a finding like a crash.
#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::fuzzsupport::fail(#cond, __FILE__, __LINE__); \
    } while (0)
