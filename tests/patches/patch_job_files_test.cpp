// The apply job against the file system of either system: an image, a patch
// and a result under any Unicode name and past MAX_PATH, the result beside the
// image, never over an existing file unless forced, and (Windows) a result
// another program holds open refused with that reason and left as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/patches/patch_job.h"
#include "kestrin/settings/settings.h"
#include "tests/engine/test_support.h"
#include "tests/support/seam_files.h"
#include "tools/romgen/romgen.h"

#ifdef _WIN32
#include "tests/support/held_open.h"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace kestrin;
using namespace kestrin::patches;

using testsupport::fromUtf8;
using testsupport::readBack;
using testsupport::utf8;
using testsupport::writeNew;

// Fixture for the tests below. SetUp builds one image, a changed copy of it and a BPS patch
// between the two. The helpers list an image, load and apply a patch, and count files, all through
// one engine context whose notices and progress are recorded.
class PatchJobFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        romgen::RomSpec shape;
        // 2u << 20 is 2,097,152 bytes, and the fixed seed makes the same image on every run.
        shape.size = 2u << 20;
        shape.seed = 5;
        original = romgen::makeRom(shape);
        modified = original;
        // XORs every 977th byte with 0x5A, starting at 0x2000, so the changes are spread over the
        // whole image. For example, 0x2000, 0x23D1 and 0x27A2 differ, because 8192 + 977 = 9169
        // and 9169 + 977 = 10146.
        for (std::size_t i = 0x2000; i < modified.size(); i += 977) modified[i] ^= 0x5A;
        std::string bytes, error;
        // A fatal failure here skips the test body, so no test runs without a patch.
        ASSERT_TRUE(makePatch(MakeFormat::Bps, original.data(), original.size(), modified.data(), modified.size(),
                              bytes, error))
            << error;
        // makePatch gives its bytes as a std::string, and they are copied into Bytes for writeNew.
        patchBytes.assign(bytes.begin(), bytes.end());
    }
    RomEntry listed(const std::string& path)
    {
        RomEntry entry;
        entry.path = path;
        // EXPECT is used because ASSERT cannot sit in a function that returns a value. A failed
        // probe is recorded and the entry is still returned.
        EXPECT_TRUE(probeRomFile(entry, notices)) << path;
        return entry;
    }
    ApplyOutcome apply(const std::string& patchPath, const RomEntry& image, bool force = false)
    {
        LoadedPatch patch;
        std::string error;
        // As in listed, a failed load is recorded and the apply still runs.
        EXPECT_TRUE(loadPatchFile(patchPath, patch, error)) << error;
        ApplyRequest request;
        request.force = force;
        return applyPatchToImage(patch, image, request, context, nullptr);
    }
    std::size_t filesIn(const fs::path& folder)
    {
        std::size_t n = 0;
        // Only regular files are counted, so a subfolder does not raise the count.
        for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
    testsupport::ScratchDir scratch;
    Settings settings;
    RecordingNotices notices;
    testsupport::RecordingProgress progress;
    // Members are initialised in declaration order, so context is built after the settings,
    // notices and progress it refers to.
    EngineContext context{settings, notices, progress};
    Bytes original, modified, patchBytes;
};

TEST_F(PatchJobFiles, TheResultLiesBesideTheImageUnderAnyNameAndNeverOverAnother)
{
    const std::string longFolder(200, 'f');
    const struct {
        const char* what;
        std::string folder, image, patch, result;
    } cases[] = {
        {"plain names", "plain", "Game.z64", "Hack.bps", "Hack.z64"},
        {"names in several scripts", "R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0", "Spiel \xc3\xa9t\xc3\xa9.z64",
         "\xc3\x9c" "bersetzung \xe6\x97\xa5\xe6\x9c\xac.bps", "\xc3\x9c" "bersetzung \xe6\x97\xa5\xe6\x9c\xac.z64"},
        {"a path past MAX_PATH", longFolder, std::string(100, 'i') + ".z64", std::string(90, 'p') + ".bps",
         std::string(90, 'p') + ".z64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case names are UTF-8 strings. They are turned into paths and back with utf8, so the
        // expected paths compare as UTF-8.
        const fs::path folder = scratch.path() / fromUtf8(c.folder);
        ASSERT_TRUE(fs::create_directory(folder));
        const std::string image = utf8(folder / fromUtf8(c.image)), patch = utf8(folder / fromUtf8(c.patch));
        const std::string result = utf8(folder / fromUtf8(c.result));
        if (c.folder == longFolder) {
            ASSERT_GT(result.size(), 260u);
        }
        ASSERT_TRUE(writeNew(image, original));
        ASSERT_TRUE(writeNew(patch, patchBytes));

        const RomEntry entry = listed(image);
        ApplyOutcome outcome = apply(patch, entry);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        // The result is the patch's stem with the image's extension, in the image's folder:
        // Hack.bps applied to Game.z64 gives Hack.z64.
        EXPECT_EQ(outcome.outputPath, result);
        EXPECT_EQ(readBack(result), modified);
        EXPECT_EQ(readBack(image), original) << "the image itself is left alone";

        // Once there, the result is not written over, unless forced.
        ASSERT_TRUE(platform::files::removeFile(result));
        // The file is given different bytes so the next line can tell whether the apply wrote over
        // it.
        ASSERT_TRUE(writeNew(result, Bytes{'m', 'i', 'n', 'e'}));
        outcome = apply(patch, entry);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, result + " exists already; nothing was written");
        EXPECT_EQ(readBack(result), (Bytes{'m', 'i', 'n', 'e'}));
        outcome = apply(patch, entry, true);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(readBack(result), modified);
        // The count is the image, the patch and the result.
        EXPECT_EQ(filesIn(folder), 3u) << "no temporary file is left";
    }
}

// What is not a readable patch file says so.
TEST_F(PatchJobFiles, APatchThatIsNoFileIsTold)
{
    const struct {
        const char* what;
        std::string path;
        std::string says;
    } cases[] = {
        {"a folder", utf8(scratch.path()), "the patch is not a regular file"},
        {"nothing there", utf8(scratch.path() / fromUtf8("fehlt \xc3\x9f.bps")),
         "cannot open the patch: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedPatch patch;
        std::string error;
        EXPECT_FALSE(loadPatchFile(c.path, patch, error));
        EXPECT_EQ(error, c.says);
    }
}

#ifdef _WIN32
TEST_F(PatchJobFiles, AResultAnotherProgramHoldsOpenIsNotReplaced)
{
    const std::string image = utf8(scratch.path() / "Game.z64"), patch = utf8(scratch.path() / "Hack.bps");
    const std::string result = utf8(scratch.path() / "Hack.z64");
    ASSERT_TRUE(writeNew(image, original));
    ASSERT_TRUE(writeNew(patch, patchBytes));
    ASSERT_TRUE(writeNew(result, Bytes{'h', 'e', 'l', 'd'}));
    // The result stays open in another handle through the apply and is released before it is read
    // back.
    testsupport::HeldOpen held(result);
    ASSERT_TRUE(held.held());
    // Forced, so the refusal comes from the open handle and not from the file already existing.
    const ApplyOutcome outcome = apply(patch, listed(image), true);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "cannot write " + result + ": another program has the file open (a sharing violation)");
    held.release();
    EXPECT_EQ(readBack(result), (Bytes{'h', 'e', 'l', 'd'}));
    // The three files are the image, the patch and the untouched result.
    EXPECT_EQ(filesIn(scratch.path()), 3u) << "the refused temporary is gone";
}
#endif

} // namespace
