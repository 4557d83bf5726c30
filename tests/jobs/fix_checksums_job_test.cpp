// Fix Checksums through its real dialog (offscreen): right, wrong and unknown-chip
// rows, plain and inside ZIP archives, in one selection; Stop between rows.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/archives/archives.h"
#include "kestrin/engine/integrity.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/reorder_job.h"

using namespace jobs_test;
using kestrin::RomEntry;

namespace {

enum class Kind { Right, Wrong, NoChip };

// 1 MiB, byteswapped; Right and Wrong carry the boot code CRC of the 6103 chip, while NoChip
// leaves bootCodeCrc at its default so no chip is found; only Right is built with correct
// checksums.
romgen::RomSpec specFor(Kind kind, std::uint32_t seed)
{
    romgen::RomSpec romSpec;
    romSpec.size = 1u << 20;
    romSpec.order = romgen::Order::Byteswapped;
    romSpec.seed = seed;
    if (kind != Kind::NoChip) romSpec.bootCodeCrc = kestrin::bootCodeCrcOf(kestrin::BootChip::Cic6103);
    romSpec.rightChecksums = kind == Kind::Right;
    return romSpec;
}

// Packs the image into <base>.zip (entry <base>.v64) and lists the entry.
RomEntry makeArchivedRom(const TempDir& dir, const std::string& base, const romgen::RomSpec& romSpec)
{
    // The plain image is zipped and then deleted, so the archive is the only copy the job can
    // touch.
    RomEntry plain = makePlainRom(dir / (base + ".v64"), romSpec);
    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    kestrin::Settings settings;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    if (!kestrin::zipRom(plain, context)) throw std::runtime_error("zipRom failed");
    fs::remove(plain.path);
    RomEntry entry;
    entry.path = (dir / (base + ".zip")).string();
    // A cursor of 0 probes the archive's first entry, the only one written here.
    std::size_t cursor = 0;
    if (!kestrin::probeArchivedRom(entry, cursor)) throw std::runtime_error("archive not listed");
    return entry;
}

// The image as the list would now give it: plain, or unpacked from its archive.
std::vector<std::uint8_t> imageOf(const RomEntry& entry)
{
    // Plain rows are read straight from disk; archived rows are probed again and unpacked.
    if (!entry.inArchive) return readFile(entry.path);
    RomEntry again;
    again.path = entry.archivePath;
    std::size_t cursor = 0;
    kestrin::RecordingNotices notices;
    kestrin::RomProgress progress;
    kestrin::Settings settings;
    kestrin::EngineContext context{settings, notices, progress, nullptr};
    kestrin::RomImage image;
    // A failed probe or load, or an entry path other than the listed one, yields an empty vector,
    // which then fails the comparison with the expected image.
    if (!kestrin::probeArchivedRom(again, cursor) || again.path != entry.path ||
        !kestrin::loadArchivedRom(again, image, context))
        return {};
    // Copies exactly fileSize bytes out of the loaded image.
    return {image.get(), image.get() + again.fileSize};
}

class FixChecksumsJob : public ::testing::Test {
protected:
    void TearDown() override { kestrin::setJobDialogObserver(nullptr); }
    TempDir dir;
    FakeJobHost host;
    RecordingPresenter boxes;
    kestrin::Settings settings;
};

TEST_F(FixChecksumsJob, FixesWrongRowsOnlyAndCountsUnknownChipsInOneMessage)
{
    // Backups are on, so every rewritten file should leave a .bak holding its old bytes.
    settings.CreateBackups = true;
    settings.RenameExts = true;
    const struct {
        const char* base;
        Kind kind;
        bool archived;
    } rows[] = {
        {"pr", Kind::Right, false}, {"pw", Kind::Wrong, false}, {"pu", Kind::NoChip, false},
        {"zr", Kind::Right, true},  {"zw", Kind::Wrong, true},  {"zu", Kind::NoChip, true},
    };
    // Holds the raw bytes of each file, the archive for zipped rows, to tell later which files
    // were rewritten.
    std::vector<std::vector<std::uint8_t>> filesBefore;
    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        const auto romSpec = specFor(rows[i].kind, i + 1);
        host.selected.push_back(rows[i].archived ? makeArchivedRom(dir, rows[i].base, romSpec)
                                                 : makePlainRom(dir / (std::string(rows[i].base) + ".v64"), romSpec));
        const RomEntry& e = host.selected.back();
        filesBefore.push_back(readFile(e.inArchive ? e.archivePath : e.path));
    }
    QString title;
    int total = -1;
    kestrin::setJobDialogObserver([&](kestrin::JobDialog& dialog) {
        // The refresh runs once the job is done; the title and bar are read through runOnUiThread
        // so widget state is read on the dialog's own thread.
        host.onRefresh = [&] {
            dialog.runOnUiThread([&] {
                title = dialog.windowTitle();
                total = dialog.bar(kestrin::reorder_ids::TotalBar)->value();
            });
        };
    });

    kestrin::runReorderDialog(nullptr, kestrin::FixChecksumsCommand, host, settings);

    // Exactly one message is expected; on failure the first text is printed.
    ASSERT_EQ(boxes.shown.size(), 1u) << boxes.texts().front();
    EXPECT_EQ(boxes.shown[0].notice,
              (kestrin::Notice{"Boot Chip Unknown: 2 Rom(s) Skipped", "Error", kestrin::NoticeIcon::Information}));
    EXPECT_TRUE(boxes.shown[0].fromWorker);
    EXPECT_EQ(title, "Checksum Progress");
    // All six rows are counted, including the skipped and already-right ones.
    EXPECT_EQ(total, 6);
    EXPECT_EQ(host.refreshCount, 1);

    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].base);
        const RomEntry& e = host.selected[i];
        const std::string file = e.inArchive ? e.archivePath : e.path;
        const bool fixed = rows[i].kind == Kind::Wrong;
        // Fixed rows hold the image with the right words, in their own order and
        // under their own name; the others are not touched at all.
        auto expected = specFor(rows[i].kind, i + 1);
        // Right and Wrong rows should both end with correct checksums; NoChip rows keep their
        // wrong ones.
        expected.rightChecksums = rows[i].kind != Kind::NoChip;
        EXPECT_EQ(imageOf(e), romgen::makeRom(expected));
        // A file's bytes change only where a row was fixed.
        EXPECT_EQ(readFile(file) == filesBefore[i], !fixed);
        EXPECT_EQ(fs::exists(file + ".bak"), fixed) << "a backup only where something was written";
        if (fixed) {
            // The backup holds the bytes from before the fix.
            EXPECT_EQ(readFile(file + ".bak"), filesBefore[i]);
        }
    }
}

TEST_F(FixChecksumsJob, StopFinishesTheRowInHandAndLeavesTheRest)
{
    settings.CreateBackups = false;
    std::vector<std::vector<std::uint8_t>> before;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        host.selected.push_back(makePlainRom(dir / ("w" + std::to_string(i) + ".v64"), specFor(Kind::Wrong, i)));
        before.push_back(readFile(host.selected.back().path));
    }
    kestrin::setJobDialogObserver([&](kestrin::JobDialog& dialog) {
        // Clicks Stop when the file name shows the second row, so the job finishes w2 and leaves
        // w3.
        QObject::connect(dialog.line(kestrin::reorder_ids::FileName), &QLineEdit::textChanged,
                         [&dialog](const QString& t) {
                             if (t == "w2.v64")
                                 dialog.findChild<QPushButton*>(QString::number(kestrin::reorder_ids::Stop))->click();
                         });
    });

    kestrin::runReorderDialog(nullptr, kestrin::FixChecksumsCommand, host, settings);

    // A stop with no skipped or failed rows leaves nothing to report.
    EXPECT_TRUE(boxes.shown.empty());
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto fixed = specFor(Kind::Wrong, i + 1);
        fixed.rightChecksums = true;
        // The first two rows end fixed; the third keeps its original bytes.
        EXPECT_EQ(readFile(host.selected[i].path), i < 2 ? romgen::makeRom(fixed) : before[i]) << i;
    }
    // Even a stopped run refreshes the list once, for the rows it wrote.
    EXPECT_EQ(host.refreshCount, 1);
}

} // namespace
