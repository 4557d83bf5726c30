/*
 * Gives the shell tests a temporary folder that mkdtemp creates and that is removed with
 * everything in it when the TempDir object ends. Helpers write files into such a folder: a
 * generated image through romgen, plain text, and an uncompressed zip made by running the zip
 * command inside the folder. A test makes a TempDir first and passes its path() to the writers.
 * TempDir cannot be copied, so a single object owns and removes each folder.
 */
#pragma once
// Small fixtures for the shell tests: a private temporary folder and
// generated images written into it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tools/romgen/romgen.h"

namespace shelltest {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place, hence the writable buffer from data().
        // Failure throws instead of leaving an empty path.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-shell-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir()
    {
        // Every error goes into `ignored`, so the destructor never throws; a failed step only
        // leaves files behind.
        std::error_code ignored;
        // Fixtures may leave read-only folders behind; open them up first.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct Image {
    std::string name;
    romgen::Order order = romgen::Order::BigEndian;
    std::uint32_t mib = 1;
    std::uint8_t country = 'E';
};

inline void writeImage(const std::filesystem::path& folder, const Image& image)
{
    romgen::RomSpec romSpec;
    // The size in MiB is shifted by 20 to get bytes: 1 gives 1048576.
    romSpec.size = std::uint64_t(image.mib) << 20;
    romSpec.order = image.order;
    romSpec.countryCode = image.country;
    // An ASSERT in a void helper ends only this helper; the calling test goes on.
    ASSERT_TRUE(romgen::writeRom((folder / image.name).string(), romSpec)) << image.name;
}

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Packs files of folder into folder/archive with Info-ZIP's zip.
inline void zipFiles(const std::filesystem::path& folder, const std::string& archive,
                     std::initializer_list<std::string> files)
{
    // Running zip inside the folder stores the entries under their bare names. -0 stores them
    // without compression, and a nonzero exit fails the test.
    std::string command = "cd '" + folder.string() + "' && zip -q -0 '" + archive + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace shelltest
