// Apply Patch... through its real dialogs (offscreen): the choice filled as a
// user fills it, the job, the list rebuilt, the boxes that tell the outcome;
// a wrong image, Cancel and Stop write nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/jobs/job_dialog.h"
#include "kestrin/jobs/patch_dialog.h"
#include "kestrin/patches/patch.h"

using namespace jobs_test;
using kestrin::ApplyPatchDialog;

namespace {

// Controls are found by object name, the decimal form of their id; a missing control gives null,
// which the callers use without checking.
template <typename T>
T* control(QWidget& dialog, int id)
{
    return dialog.findChild<T*>(QString::number(id));
}

class PatchDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Configuration lookups point into the temporary folder for the whole test.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        romgen::RomSpec spec;
        spec.size = 1u << 20;
        // The marked image on disk is byteswapped, with the .v64 extension.
        spec.order = romgen::Order::Byteswapped;
        host.marked = makePlainRom(dir / "Game.v64", spec);
        host.mark = kestrin::JobHost::MarkState::Ok;
        // The patch is made from the big-endian form of the same spec, so it fits the marked image
        // only after its bytes are put in that order.
        spec.order = romgen::Order::BigEndian;
        original = romgen::makeRom(spec);
        modified = original;
        // Every 999th byte from 0x1000 on is XORed with 0x42 (0x1000, 0x13E7, 0x17CE, ...), so
        // source and result differ in many places across the image.
        for (std::size_t i = 0x1000; i < modified.size(); i += 999) modified[i] ^= 0x42;
        std::string bytes, error;
        ASSERT_TRUE(kestrin::patches::makePatch(kestrin::patches::MakeFormat::Bps, original.data(), original.size(),
                                                modified.data(), modified.size(), bytes, error));
        // The patch file lies beside the image, where choose() picks it.
        std::ofstream((dir / "Hack.bps").string(), std::ios::binary) << bytes;
    }
    void TearDown() override
    {
        // Observers are global; clearing them keeps a lambda that captures this fixture from
        // running in a later test.
        kestrin::setApplyPatchDialogObserver(nullptr);
        kestrin::setJobDialogObserver(nullptr);
    }
    // The choice is made once its loop runs: the patch, then `fill`, then OK.
    void choose(const std::function<void(ApplyPatchDialog&)>& fill, bool accept = true)
    {
        kestrin::setApplyPatchDialogObserver([this, fill, accept](ApplyPatchDialog& d) {
            // The single shot runs once the dialog's own loop is running; with the dialog as
            // context it is dropped if the dialog is gone first.
            QTimer::singleShot(0, &d, [this, &d, fill, accept] {
                d.choosePatch(QString::fromStdString((dir / "Hack.bps").string()));
                if (fill) fill(d);
                // Either call ends the dialog's loop, which lets runApplyPatch continue.
                accept ? d.accept() : d.reject();
            });
        });
    }
    TempDir dir;
    FakeJobHost host;
    RecordingPresenter boxes;
    kestrin::Settings settings;
    catalog::CatalogSet catalogs;
    std::vector<std::uint8_t> original, modified;
};

TEST_F(PatchDialogTest, ChoiceJobAndTheNewImage)
{
    QString facts, defaultName, renamed;
    choose([&](ApplyPatchDialog& d) {
        facts = control<QLabel>(d, kestrin::patch_ids::Facts)->text();
        defaultName = control<QLineEdit>(d, kestrin::patch_ids::Output)->text();
        control<QComboBox>(d, kestrin::patch_ids::ByteOrder)->setCurrentIndex(1); // Big Endian
        // Changing the byte order also renames the output, so this reads the name after the
        // rename.
        renamed = control<QLineEdit>(d, kestrin::patch_ids::Output)->text();
        // Without checksum fixing the written file must equal `modified` byte for byte.
        control<QCheckBox>(d, kestrin::patch_ids::FixChecksums)->setChecked(false);
    });
    // Runs the choice dialog, the job, the list refresh and the outcome boxes before returning.
    kestrin::runApplyPatch(nullptr, host, settings, catalogs);
    EXPECT_TRUE(facts.startsWith(QStringLiteral("BPS patch"))) << facts.toStdString();
    // The patch's name, the image's extension; the rename rule follows the order.
    EXPECT_EQ(defaultName, QStringLiteral("Hack.v64"));
    EXPECT_EQ(renamed, QStringLiteral("Hack.z64"));
    EXPECT_EQ(readFile(dir / "Hack.z64"), modified);
    // One successful write refreshes the list once.
    EXPECT_EQ(host.refreshCount.load(), 1);
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts()[0], "Patched: Hack.z64\nNote: this image is byteswapped; the patch was applied to its "
                                "big-endian form");
}

TEST_F(PatchDialogTest, WrongImageCancelAndStopWriteNothing)
{
    // Another image: the patch says what it wants, nothing is written.
    romgen::RomSpec other;
    other.size = 1u << 20;
    // Same size but another seed, so the image's CRC-32 differs from what the patch asks for while
    // its size, 1048576 bytes, matches the message.
    other.seed = 5;
    host.marked = makePlainRom(dir / "Other.z64", other);
    choose({});
    kestrin::runApplyPatch(nullptr, host, settings, catalogs);
    ASSERT_EQ(boxes.texts().size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the box text begins
    // with the expected words.
    EXPECT_EQ(boxes.texts()[0].rfind("This patch is for an image of 1048576 bytes with CRC-32 ", 0), 0u)
        << boxes.texts()[0];
    EXPECT_FALSE(fs::exists(dir / "Hack.z64"));

    // Cancel: no job at all.
    host.marked = makePlainRom(dir / "Game2.v64", [] {
        romgen::RomSpec s;
        s.size = 1u << 20;
        s.order = romgen::Order::Byteswapped;
        return s;
    }());
    bool jobRan = false;
    // The observer fires only if a job dialog is created.
    kestrin::setJobDialogObserver([&](kestrin::JobDialog&) { jobRan = true; });
    choose({}, false);
    kestrin::runApplyPatch(nullptr, host, settings, catalogs);
    EXPECT_FALSE(jobRan);
    EXPECT_FALSE(fs::exists(dir / "Hack.v64"));

    // Stop before the result is written.
    kestrin::setJobDialogObserver([](kestrin::JobDialog& d) { d.sendCommand(kestrin::patch_ids::Stop); });
    choose({});
    kestrin::runApplyPatch(nullptr, host, settings, catalogs);
    // back() is the latest box, after the wrong-image box from the first run.
    EXPECT_EQ(boxes.texts().back(), "Stopped: nothing was written.");
    EXPECT_FALSE(fs::exists(dir / "Hack.v64"));
    // None of the three runs wrote anything, so none refreshed the list.
    EXPECT_EQ(host.refreshCount.load(), 0);
}

TEST_F(PatchDialogTest, NoRowSelectedIsTold)
{
    host.mark = kestrin::JobHost::MarkState::None;
    host.selected.clear();
    bool opened = false;
    kestrin::setApplyPatchDialogObserver([&](ApplyPatchDialog&) { opened = true; });
    kestrin::runApplyPatch(nullptr, host, settings, catalogs);
    // The box is given before any choice dialog opens.
    EXPECT_FALSE(opened);
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts()[0], "No Items Selected.");
}

} // namespace
