#pragma once
// The apply job's fixture: a generated image and a modified one, patches of
// each format made from the two (xdelta3's where it can be run), and the
// job run on listed files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestrin/engine/notices.h"
#include "kestrin/patches/patch_job.h"
#include "kestrin/settings/settings.h"
#include "tests/engine/test_support.h"
#include "tools/romgen/romgen.h"

namespace patchtest {

using Bytes = std::vector<std::uint8_t>;
using testsupport::readFile;
using testsupport::writeFile;
using namespace kestrin;
using namespace kestrin::patches;
inline constexpr std::uint32_t MiB = 1u << 20;

// Whether xdelta3 can be run to make VCDIFF patches: a Linux program, never
// run from the Windows build.
inline bool xdelta3Runs()
{
#ifdef _WIN32
    return false;
#else
    return std::system("command -v xdelta3 >/dev/null 2>&1") == 0;
#endif
}
inline const char* const NoXdelta3 =
#ifdef _WIN32
    "xdelta3 is not run from the Windows build (its command lines are a POSIX shell's): VCDIFF was not tried";
#else
    "xdelta3 is not installed: VCDIFF was not tried";
#endif

inline constexpr std::uint32_t Codes[] = {BigEndian, Byteswapped, LittleEndian, Wordswapped};

inline Bytes inOrder(Bytes bytes, std::uint32_t from, std::uint32_t to)
{
    if (const auto p = conversionFor(from, to)) swapWords(bytes.data(), bytes.size() & ~std::size_t(3), *p);
    return bytes;
}

// The modified image: the original (big-endian) with changes in and after the
// checksummed area, and a new name.
inline Bytes modifiedOf(const Bytes& original)
{
    Bytes b = original;
    for (std::size_t i = 0x2000; i < b.size(); i += 1531) b[i] ^= 0x3C;
    const char name[] = "PATCHED IMAGE";
    std::copy(name, name + 13, b.begin() + 0x20);
    return b;
}

class PatchApply : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        ::setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
#endif
        romgen::RomSpec shape;
        shape.size = 2 * MiB;
        original = romgen::makeRom(shape);
        modified = modifiedOf(original);
    }
    RomEntry listed(const std::string& path)
    {
        RomEntry entry;
        entry.path = path;
        EXPECT_TRUE(probeRomFile(entry, notices)) << path;
        return entry;
    }
    // A BPS patch from the big-endian original to the modified image.
    std::string bps(const std::string& name)
    {
        std::string bytes, error;
        EXPECT_TRUE(makePatch(MakeFormat::Bps, original.data(), original.size(), modified.data(), modified.size(),
                              bytes, error));
        const std::string path = scratch.file(name);
        writeFile(path, Bytes(bytes.begin(), bytes.end()));
        return path;
    }
    std::string ips(const std::string& name)
    {
        std::string bytes, error;
        EXPECT_TRUE(makePatch(MakeFormat::Ips, original.data(), original.size(), modified.data(), modified.size(),
                              bytes, error));
        const std::string path = scratch.file(name);
        writeFile(path, Bytes(bytes.begin(), bytes.end()));
        return path;
    }
    // xdelta3 -e, where it can be run (never on Windows: see xdelta3Runs).
    std::string xdelta(const std::string& name, const std::string& options)
    {
        writeFile(scratch.file("be-original"), original);
        writeFile(scratch.file("be-modified"), modified);
        const std::string path = scratch.file(name);
        EXPECT_EQ(std::system(("xdelta3 -e -f " + options + " -s '" + scratch.file("be-original") + "' '"
                               + scratch.file("be-modified") + "' '" + path + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        return path;
    }
    // An N64 APS patch for the big-endian original, written from the format.
    std::string aps(const std::string& name)
    {
        Bytes p = {'A', 'P', 'S', '1', '0', 1, 0};
        std::string d = "generated";
        d.resize(50, ' ');
        p.insert(p.end(), d.begin(), d.end());
        p.push_back(1); // big-endian original
        p.insert(p.end(), original.begin() + 0x3C, original.begin() + 0x3F);
        p.insert(p.end(), original.begin() + 0x10, original.begin() + 0x18);
        p.insert(p.end(), 5, 0);
        const auto size = std::uint32_t(modified.size());
        for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(size >> (8 * i)));
        for (std::size_t at = 0; at < modified.size();) {
            if (modified[at] == original[at]) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < modified.size() && end - at < 255 && modified[end] != original[end]) ++end;
            for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(at >> (8 * i)));
            p.push_back(std::uint8_t(end - at));
            p.insert(p.end(), modified.begin() + long(at), modified.begin() + long(end));
            at = end;
        }
        const std::string path = scratch.file(name);
        writeFile(path, p);
        return path;
    }
    ApplyOutcome apply(const std::string& patchPath, const RomEntry& image, const ApplyRequest& request,
                       const catalog::CatalogSet* catalogs = nullptr)
    {
        LoadedPatch patch;
        std::string error;
        EXPECT_TRUE(loadPatchFile(patchPath, patch, error)) << error;
        return applyPatchToImage(patch, image, request, context, catalogs);
    }
    testsupport::ScratchDir scratch;
    Settings settings;
    RecordingNotices notices;
    testsupport::RecordingProgress progress;
    EngineContext context{settings, notices, progress}; // .archives: for images inside archives
    Bytes original, modified;
};

} // namespace patchtest
