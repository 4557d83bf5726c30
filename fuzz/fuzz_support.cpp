/*
 * Gives each fuzzing process one scratch folder, made on first use under /dev/shm when it is
 * writable and under /tmp otherwise, and named n64fuzz.<pid>.XXXXXX so that a later run can remove
 * the folders of processes that no longer exist. An atexit handler removes the process's own
 * folder. The file helpers read or write a whole file in one call, and fail prints the broken
 * check with its file and line, then aborts.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace fuzzsupport {

namespace {

// A crash or a fuzzer's time-out ends the process before atexit runs: folders
// of processes that are gone are removed by the next run.
void removeStaleScratch(const std::string& base)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        unsigned long pid = 0;
        // Signal 0 only tests whether the process exists; a folder is removed only on ESRCH, so
        // one whose process still exists but belongs to another user stays.
        if (std::sscanf(name.c_str(), "n64fuzz.%lu.", &pid) == 1 && pid > 0
            && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            removeAll(e.path().string());
    }
}

std::string makeScratch()
{
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    removeStaleScratch(base);
    std::string templ = std::string(base) + "/n64fuzz." + std::to_string(::getpid()) + ".XXXXXX";
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return templ;
}

} // namespace

const std::string& scratchDir()
{
    static const std::string dir = [] {
        std::string d = makeScratch();
        // The atexit callback cannot capture anything, so it reads the path from this static copy.
        static std::string forExit;
        forExit = d;
        std::atexit([] { removeAll(forExit); });
        return d;
    }();
    return dir;
}

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // A zero-size write skips fwrite, so data may be null then; a failure in fclose also counts as
    // a failed write.
    const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    // In one read: byte-wise stream iteration is instrumented and slowed the
    // archive target tenfold.
    std::vector<std::uint8_t> bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return bytes;
    bytes.resize(std::size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // Trimmed to what was really read, in case the file shrank after tellg.
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

std::vector<std::string> folderNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void removeAll(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

} // namespace fuzzsupport
