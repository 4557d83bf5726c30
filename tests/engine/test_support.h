/*
 * Gives tests a private temporary folder that is deleted with all its contents when it goes out of
 * scope, whole-file read and write helpers, and a helper that builds a generated image in a chosen
 * order. RecordingProgress turns each progress call into a text line so a test can compare the
 * sequence. On POSIX, FileSizeLimit lowers the process's file-size limit for one scope so writes
 * fail as on a full disk, and runningAsRoot lets a test check whether the process runs as root.
 */
#pragma once
// Shared fixture pieces: a scratch folder per test, file helpers and a
// progress recorder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <random>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "kestrin/engine/rom_progress.h"
#include "tools/romgen/romgen.h"

namespace testsupport {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir()
    {
#ifdef _WIN32
        // No mkdtemp: a random name, made only when it was free.
        std::random_device seed;
        // Up to 100 random names are tried; create_directory returns false when the name already
        // exists, so only a folder this call created is taken. If all attempts fail, the
        // constructor throws.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("kestrin-test-" + std::to_string(seed()));
            if (fs::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("no scratch folder");
#else
        std::string pattern = (fs::temp_directory_path() / "kestrin-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place inside the string's buffer and creates
        // the folder, so the pattern then holds the real name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~ScratchDir()
    {
        // Every error goes into ec so the destructor never throws; the walk stops at the first
        // error and removal is still attempted.
        std::error_code ec;
        // Make everything removable again even after a test made it read-only.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // The iterator does not visit the root itself, so its owner bits are restored separately;
        // without write permission on a folder its entries cannot be removed.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        // Lists only the top level, not subfolders, and throws if the folder is gone because no
        // error code is passed.
        for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
        return out;
    }

private:
    fs::path path_;
};

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    // Opening at the end makes tellg return the file size, which sizes the buffer before seeking
    // back to the start.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A missing or unreadable file yields an empty vector, the same result as an empty file.
    if (!in) return {};
    std::vector<std::uint8_t> data(std::size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    return data;
}

// A generated image (1 MiB unless told) in the given order.
inline std::vector<std::uint8_t> generatedImage(romgen::Order order, std::uint64_t size = 1u << 20)
{
    romgen::RomSpec spec;
    spec.size = size;
    spec.order = order;
    return romgen::makeRom(spec);
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& data)
{
    // Truncates any existing file; failures are not reported, so a test must read the file back to
    // be sure.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

#ifndef _WIN32
// Keeps RLIMIT_FSIZE low for one scope: writes past it fail with EFBIG, a real
// "disk full" for this process only.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default, exceeding RLIMIT_FSIZE sends SIGXFSZ, which kills the process; with the
        // signal ignored, the write instead fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lower = saved_;
        // Only the soft limit is lowered and the hard limit stays, so the destructor can raise it
        // back to the saved value. A test should check ok() first, because ok_ stays false when
        // setrlimit fails.
        lower.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

inline bool runningAsRoot() { return ::geteuid() == 0; }
#endif

class RecordingProgress : public kestrin::RomProgress {
public:
    void setStatus(std::string_view text) override { events.push_back("status " + std::string(text)); }
    void resetBar(std::uint32_t maximum) override { events.push_back("reset " + std::to_string(maximum)); }
    void advanceBar(std::uint32_t delta) override { events.push_back("advance " + std::to_string(delta)); }
    // One entry per call in call order; for example, resetBar(3) followed by advanceBar(1) records
    // "reset 3" then "advance 1".
    std::vector<std::string> events;
};

} // namespace testsupport
