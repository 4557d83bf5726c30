// The settings reader on any file content. Properties: every text taken fits
// its stored size; whatever a successful read took is written back and read
// again unchanged (the writer refuses nothing that came from a read); and that
// written file, cut off at a point the input chooses, as a crash or a full disk
// would leave it, yields no value the whole file does not hold.
#include "fuzz/fuzz_support.h"
#include "kestrin/settings/settings.h"

using namespace kestrin;

namespace {

bool same(const Settings& a, const Settings& b)
{
    return a.RomsDir == b.RomsDir && a.ViewSubdirectories == b.ViewSubdirectories
        && a.CreateBackups == b.CreateBackups && a.ViewBackups == b.ViewBackups && a.RenameExts == b.RenameExts
        && a.ExtByteswapped == b.ExtByteswapped && a.ExtBigEndian == b.ExtBigEndian
        && a.ExtLittleEndian == b.ExtLittleEndian && a.ExtWordswapped == b.ExtWordswapped
        && a.ExtBackup == b.ExtBackup && a.HiddenColumns == b.HiddenColumns && a.DatFiles == b.DatFiles;
}

// Each value is either still the one it was before the read or the whole one.
void checkOnlyWholeValues(const Settings& before, const Settings& cut, const Settings& whole)
{
    auto text = [](const std::string& was, const std::string& is, const std::string& full) {
        FUZZ_CHECK(is == was || is == full);
    };
    auto flag = [](bool was, bool is, bool full) { FUZZ_CHECK(is == was || is == full); };
    text(before.RomsDir, cut.RomsDir, whole.RomsDir);
    flag(before.ViewSubdirectories, cut.ViewSubdirectories, whole.ViewSubdirectories);
    flag(before.CreateBackups, cut.CreateBackups, whole.CreateBackups);
    flag(before.ViewBackups, cut.ViewBackups, whole.ViewBackups);
    flag(before.RenameExts, cut.RenameExts, whole.RenameExts);
    text(before.ExtByteswapped, cut.ExtByteswapped, whole.ExtByteswapped);
    text(before.ExtBigEndian, cut.ExtBigEndian, whole.ExtBigEndian);
    text(before.ExtLittleEndian, cut.ExtLittleEndian, whole.ExtLittleEndian);
    text(before.ExtWordswapped, cut.ExtWordswapped, whole.ExtWordswapped);
    text(before.ExtBackup, cut.ExtBackup, whole.ExtBackup);
    FUZZ_CHECK(cut.HiddenColumns == before.HiddenColumns || cut.HiddenColumns == whole.HiddenColumns);
    FUZZ_CHECK(cut.DatFiles == before.DatFiles || cut.DatFiles == whole.DatFiles);
}

// Where the written file is cut: any byte, chosen by the input (FNV-1a).
std::size_t cutPoint(const std::uint8_t* data, std::size_t size, std::size_t length)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return length ? h % length : 0;
}

void checkCapacities(const Settings& s)
{
    FUZZ_CHECK(s.RomsDir.size() < RomsDirCapacity);
    for (const std::string* e : {&s.ExtByteswapped, &s.ExtBigEndian, &s.ExtLittleEndian, &s.ExtWordswapped,
                                 &s.ExtBackup})
        FUZZ_CHECK(e->size() < ExtensionCapacity);
    for (const std::string& path : s.DatFiles) FUZZ_CHECK(!path.empty() && path.size() < DatFilePathCapacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = fuzzsupport::scratchDir() + "/Kestrin.reg";
    const std::string copy = fuzzsupport::scratchDir() + "/Again.reg";
    FUZZ_CHECK(fuzzsupport::writeFile(file, data, size));

    Settings read;
    const bool ok = readSettingsFromRegistry(read, file);
    checkCapacities(read);
    if (ok) {
        FUZZ_CHECK(writeSettingsToRegistry(read, copy));
        Settings again;
        again.RomsDir = "/elsewhere"; // every value must come from the file
        again.ExtBackup = "old";
        FUZZ_CHECK(readSettingsFromRegistry(again, copy));
        FUZZ_CHECK(same(read, again));

        const auto written = fuzzsupport::readFile(copy);
        const std::size_t cut = cutPoint(data, size, written.size());
        FUZZ_CHECK(fuzzsupport::writeFile(copy, written.data(), cut));
        const Settings before;
        Settings partial = before;
        readSettingsFromRegistry(partial, copy);
        checkOnlyWholeValues(before, partial, read);
    }
    return 0;
}
