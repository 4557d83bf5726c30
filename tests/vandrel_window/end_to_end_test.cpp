// The real window against the cart emulator process: Detect, SRAM Read and
// Write, the animation across operations, Cancel and Exit during a dump, Cancel
// during a write, a dump that fails. The tests answer the file dialogs.
#include "tools/romgen/romgen.h"
#include "window_fixture.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QProgressBar>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>

namespace vwtest {
namespace {

std::vector<char> readAll(const QString& path)
{
    // QFile::encodeName turns the path into the local file-system encoding, so temporary paths
    // with non-ASCII characters still open. A file that cannot be opened leaves the stream without
    // data, and the range gives an empty vector.
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    // The two istreambuf_iterators copy every byte up to end of file, with no newline translation
    // because of std::ios::binary. The result is compared byte for byte with what was written.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeAll(const QString& path, const std::vector<char>& bytes)
{
    // An empty vector still creates an empty file.
    // DroppedFileIsWrittenWithTheCurrentStorageAndItsChecks depends on this for empty.z64.
    std::ofstream out(QFile::encodeName(path).toStdString(), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // The stream's state after the write is the result, so a failed open or a short write gives
    // false and stops the setup through ASSERT_TRUE.
    return bool(out);
}

std::vector<char> pattern(std::size_t size, unsigned seed)
{
    // Fills the buffer with deterministic bytes, and the seed makes images with different seeds
    // differ. For example, i=0 gives 13 with seed 1 and 26 with seed 2.
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

// Each test gets its own temporary directory, holding a generated ROM image and a 32768-byte SRAM
// image, and its own emulator process serving them.
class EndToEndTest : public WindowTest {
protected:
    void SetUp() override
    {
        // Every path() below lies inside this directory, so a directory that failed to be created
        // would make every later step meaningless.
        ASSERT_TRUE(files.isValid());
        romgen::RomSpec image;
        // 1u << 20 is a 1048576-byte ROM image.
        image.size = 1u << 20;
        image.name = "WINDOW TEST";
        image.order = romgen::Order::BigEndian;
        ASSERT_TRUE(romgen::writeRom(path("cart.z64").toStdString(), image));
        // The original SRAM bytes are kept so a dump can be compared with exactly what the
        // emulator was given.
        sramContent = pattern(32768, 1);
        ASSERT_TRUE(writeAll(path("cart.sra"), sramContent));

        cartemu::EmulatorOptions options;
        options.rom = path("cart.z64").toStdString();
        options.sram = path("cart.sra").toStdString();
        emulator = std::make_unique<cartemu::EmulatorProcess>(options);
        // The emulator must be running before WindowTest::SetUp. If it fails to start, its error
        // text goes into the failure message.
        ASSERT_TRUE(emulator->start()) << emulator->error();
        WindowTest::SetUp();
    }

    void TearDown() override
    {
        // The window is torn down before the emulator is stopped. The null check covers a SetUp
        // that asserted before the emulator was created.
        WindowTest::TearDown();
        if (emulator)
            emulator->stop();
    }

    // Joins a file name onto the temporary directory. Tests use it both to answer the file dialogs
    // and to read the results.
    QString path(const char* name) const { return files.filePath(QString::fromLatin1(name)); }
    // Matches a whole log line exactly, not a substring of one.
    bool logHas(const QString& line) const { return form->logLines().contains(line); }

    // QTemporaryDir removes the directory and everything in it when the fixture is destroyed.
    QTemporaryDir files;
    std::vector<char> sramContent;
    std::unique_ptr<cartemu::EmulatorProcess> emulator;
};

TEST_F(EndToEndTest, DetectFindsTheCartAndShowsItsName)
{
    // BitBtn1 carries the Detect caption.
    button("BitBtn1")->click();
    const QStringList log = form->logLines();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Quorrel is detected!"))) << log.join(QLatin1Char('|')).toStdString();
    // Unlike the error paths, a successful Detect adds a trailing empty line to the log.
    EXPECT_EQ(log.last(), QString()) << "Detect's output ends with an empty line";
    EXPECT_EQ(child<QLabel>("Name")->text().trimmed(), QStringLiteral("WINDOW TEST"));
    EXPECT_EQ(form->animationFrame(), 0) << "Detect takes no animation step";
    EXPECT_TRUE(button("BitBtn1")->isEnabled());
}

TEST_F(EndToEndTest, SramReadThenWriteThenReadBack)
{
    action("SRAM1")->trigger();
    ASSERT_EQ(form->storageType(), vandrel::SRAM);

    // Read: the dialog is offered the game's name with the SRAM extension.
    saveAnswer = path("dump1.sra");
    bool busyDuringSave = false;
    // Runs while the save dialog is being answered, which is mid-operation. It records that Read
    // is disabled and Cancel (BitBtn5) is enabled, meaning the busy set is on.
    onSave = [&] { busyDuringSave = !button("BitBtn2")->isEnabled() && button("BitBtn5")->isEnabled(); };
    button("BitBtn2")->click();
    ASSERT_EQ(proposedNames.size(), 1u);
    // The proposed name is the ROM name read by the window followed by the SRAM extension.
    EXPECT_EQ(proposedNames[0], QStringLiteral("WINDOW TEST.sra"));
    EXPECT_TRUE(busyDuringSave);
    EXPECT_TRUE(logHas(QStringLiteral("Read size 32768 is done."))) << form->logLines().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(readAll(path("dump1.sra")), sramContent);
    // 0x008000 is the colour value a finished read leaves on the bar; see BarColourIsPainted for
    // how such values map to painted colours.
    EXPECT_EQ(form->barColor(), 0x008000u);
    EXPECT_EQ(child<QProgressBar>("ProgressBar1")->value(), 100);
    // The status text is empty at the end of the read.
    EXPECT_EQ(form->statusText(), QString());
    EXPECT_TRUE(button("BitBtn2")->isEnabled());

    // Write another image with Auto Erase (the erase waits on the instant clock).
    const std::vector<char> written = pattern(32768, 2);
    ASSERT_TRUE(writeAll(path("new.sra"), written));
    openAnswer = path("new.sra");
    // With Auto Erase checked (its start state), this Write erases first and then writes.
    button("BitBtn3")->click();
    EXPECT_EQ(openAsked, 1);
    EXPECT_TRUE(logHas(QStringLiteral("Open file: ") + path("new.sra")));
    EXPECT_TRUE(logHas(QStringLiteral("Erasing is done.")));
    EXPECT_TRUE(logHas(QStringLiteral("Write size 32768 is done."))) << form->logLines().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(form->barColor(), 0x0000FFu);
    // After the write, the programmer's ImageSize is back at FullRomSize.
    EXPECT_EQ(form->programmer().ImageSize, vandrel::FullRomSize);

    // What the cart now holds is what was written.
    saveAnswer = path("dump2.sra");
    button("BitBtn2")->click();
    // Reading back through the emulator proves the cart holds the written bytes, not the original
    // ones.
    EXPECT_EQ(readAll(path("dump2.sra")), written);
}

TEST_F(EndToEndTest, DroppedFileIsWrittenWithTheCurrentStorageAndItsChecks)
{
    ASSERT_TRUE(writeAll(path("empty.z64"), {}));
    const std::vector<char> written = pattern(32768, 3);
    ASSERT_TRUE(writeAll(path("save.sra"), written));
    struct Case {
        const char* file;
        const char* refusal;
    };
    // With ROM storage chosen, each is refused before anything is erased.
    const Case refused[] = {{"empty.z64", "Error: file is empty"}, {"save.sra", "Error: file is not a N64 ROM"}};
    for (const Case& c : refused) {
        ASSERT_TRUE(drop({path(c.file)})) << c.file;
        EXPECT_TRUE(logHas(QStringLiteral("Open file: ") + path(c.file))) << c.file;
        EXPECT_TRUE(logHas(QString::fromLatin1(c.refusal))) << form->logLines().join(QLatin1Char('|')).toStdString();
    }
    // Neither refusal reached the erase step.
    EXPECT_FALSE(logHas(QStringLiteral("Erasing...")));

    // The same file dropped with SRAM chosen is erased and written there.
    action("SRAM1")->trigger();
    ASSERT_TRUE(drop({path("save.sra")}));
    EXPECT_TRUE(logHas(QStringLiteral("Write size 32768 is done."))) << form->logLines().join(QLatin1Char('|')).toStdString();
    // The dropped path replaces the open dialog, so the dialog is never asked.
    EXPECT_EQ(openAsked, 0);
    saveAnswer = path("back.sra");
    button("BitBtn2")->click();
    EXPECT_EQ(readAll(path("back.sra")), written);
}

TEST_F(EndToEndTest, VerifyAfterWriteFromTheEditMenu)
{
    action("SRAM1")->trigger();
    // Auto Erase is turned off so each Write goes straight to writing.
    child<QCheckBox>("CheckBox1")->setChecked(false);
    ASSERT_TRUE(writeAll(path("new.sra"), pattern(32768, 3)));
    openAnswer = path("new.sra");
    struct Step { bool toggle; bool verified; };
    // On, stays on for the next Write, then off again.
    for (const Step& s : {Step{true, true}, Step{false, true}, Step{true, false}}) {
        if (s.toggle)
            action("VerifyAfterWrite1")->trigger();
        // Only lines added by this Write are examined, so an earlier Verify line cannot satisfy a
        // later step.
        const qsizetype before = form->logLines().size();
        button("BitBtn3")->click();
        const QStringList log = form->logLines().mid(before);
        EXPECT_TRUE(log.contains(QStringLiteral("Write size 32768 is done."))) << log.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("Verify is done.")), s.verified) << log.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("Verifying...")), s.verified);
        EXPECT_TRUE(button("BitBtn3")->isEnabled());
    }
}

TEST_F(EndToEndTest, EraseFromTheMenuPaintsTheBarWhiteAndEndsIdle)
{
    action("SRAM1")->trigger();
    action("Erase1")->trigger();
    const QStringList log = form->logLines();
    // The whole log is exactly these three lines, ending with the empty line.
    EXPECT_EQ(log, (QStringList{QStringLiteral("Erasing..."), QStringLiteral("Erasing is done."), QString()}))
        << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(form->barColor(), 0xFFFFFFu);
    EXPECT_EQ(child<QProgressBar>("ProgressBar1")->value(), 100);
    // The fixture's clock records the requested waits instead of sleeping, so the two-second SRAM
    // erase wait shows up as 2000 without delaying the test.
    EXPECT_EQ(clock.slept, 2000u) << "the SRAM erase waits two seconds on the clock";
    EXPECT_TRUE(button("BitBtn4")->isEnabled());
    // Cancel1 is disabled again afterwards, meaning the idle set is back.
    EXPECT_FALSE(action("Cancel1")->isEnabled());
}

TEST_F(EndToEndTest, FrameIndexCarriesAcrossOperations)
{
    action("SRAM1")->trigger();
    saveAnswer = path("a.sra");
    std::vector<int> nextAtStart;
    // Records the next frame index at the start of each read; the save dialog is answered before
    // any block moves.
    onSave = [&] { nextAtStart.push_back(form->animationFrame()); };
    // 16 blocks a read: frames 0..14, 0; then 1..14, 0, 1.
    button("BitBtn2")->click();
    EXPECT_EQ(form->shownFrame(), 0);
    // A 32768-byte read moves 16 blocks of 2048 bytes, one step each. The frames run 0..14, then
    // 0, leaving 1 as the next frame.
    EXPECT_EQ(form->animationFrame(), 1);
    button("BitBtn1")->click(); // Detect: no step
    // The second read starts at 1: steps show 1..14, then 0, then 1, leaving 2 as the next frame.
    button("BitBtn2")->click();
    EXPECT_EQ(nextAtStart, (std::vector<int>{0, 1}));
    EXPECT_EQ(form->shownFrame(), 1);
    EXPECT_EQ(form->animationFrame(), 2);
    // What the window shows is that last frame.
    const QImage painted = child<QWidget>("Image1")->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Compares the grabbed widget with the picture for frame 1, proving the last step reached the
    // screen.
    EXPECT_EQ(painted, form->framePicture(1).toImage().convertToFormat(QImage::Format_RGB32));
}

TEST_F(EndToEndTest, CancelFromTheMenuDuringADumpStopsAfterTheBlockInFlight)
{
    // Queued: the click arrives when the dump first handles its events, before
    // block 0; that block still moves, the next does not.
    action("ROM1")->trigger();
    saveAnswer = path("rom.v64");
    // A queued call does not run inside the dialog callback. It waits until the dump itself
    // processes events, so Cancel arrives mid-operation.
    onSave = [&] { QMetaObject::invokeMethod(action("Cancel1"), &QAction::trigger, Qt::QueuedConnection); };
    button("BitBtn2")->click();
    ASSERT_EQ(proposedNames.size(), 1u);
    EXPECT_EQ(proposedNames[0], QStringLiteral("WINDOW TEST.v64"));
    // The size line stays, followed by the word that it was cancelled.
    const QStringList log = form->logLines();
    const qsizetype sizeLine = log.indexOf(QStringLiteral("Read size 2048 is done."));
    ASSERT_GE(sizeLine, 0) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log.value(sizeLine + 1), QStringLiteral("Reading is cancelled."));
    // Only the one block already in flight reached the file: 2048 bytes.
    EXPECT_EQ(readAll(path("rom.v64")).size(), 2048u);
    EXPECT_TRUE(button("BitBtn2")->isEnabled());
    EXPECT_FALSE(action("Cancel1")->isEnabled());
}

TEST_F(EndToEndTest, CancelledWriteKeepsItsSizeLineAndSaysSo)
{
    action("SRAM1")->trigger();
    child<QCheckBox>("CheckBox1")->setChecked(false); // no erase: Cancel meets the first block
    ASSERT_TRUE(writeAll(path("new.sra"), pattern(32768, 4)));
    openAnswer = path("new.sra");
    // The cancel is queued the same way as in the dump test, but from the open dialog, so it lands
    // on the write's first block.
    onOpen = [&] { QMetaObject::invokeMethod(action("Cancel1"), &QAction::trigger, Qt::QueuedConnection); };
    button("BitBtn3")->click();
    const QStringList log = form->logLines();
    const qsizetype sizeLine = log.indexOf(QStringLiteral("Write size 2048 is done."));
    ASSERT_GE(sizeLine, 0) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log.value(sizeLine + 1), QStringLiteral("Writing is cancelled."));
    EXPECT_TRUE(button("BitBtn3")->isEnabled());
}

TEST_F(EndToEndTest, LongSaveFileSaysHowMuchIsNotWritten)
{
    action("SRAM1")->trigger();
    child<QCheckBox>("CheckBox1")->setChecked(false);
    // A 65536-byte file is twice the 32768 bytes SRAM holds. Only the first 32768 are written, and
    // the next log line reports the other 32768.
    ASSERT_TRUE(writeAll(path("long.sra"), pattern(65536, 5)));
    openAnswer = path("long.sra");
    button("BitBtn3")->click();
    const QStringList log = form->logLines();
    const qsizetype sizeLine = log.indexOf(QStringLiteral("Write size 32768 is done."));
    ASSERT_GE(sizeLine, 0) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log.value(sizeLine + 1),
              QStringLiteral("The file is 65536 bytes; SRAM holds 32768, so its last 32768 bytes are not written."));
}

TEST_F(EndToEndTest, FailedDumpIsRemovedAndTheLogSaysSo)
{
    // A cart that goes away after the header and four blocks.
    emulator->stop();
    cartemu::EmulatorOptions options;
    options.sram = path("cart.sra").toStdString();
    // Four blocks of 2048 bytes give the 8192 bytes the error line reports.
    options.unplugAfter = 5;
    emulator = std::make_unique<cartemu::EmulatorProcess>(options);
    ASSERT_TRUE(emulator->start()) << emulator->error();

    action("SRAM1")->trigger();
    saveAnswer = path("failed.sra");
    button("BitBtn2")->click();
    const QStringList log = form->logLines();
    const qsizetype unplugged = log.indexOf(QStringLiteral("Error: Quorrel is unplugged"));
    ASSERT_GE(unplugged, 0) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log.value(unplugged + 1),
              QStringLiteral("Error: the dump is incomplete (8192 of 32768 bytes read); %1 is removed")
                  .arg(path("failed.sra")));
    // An incomplete dump is deleted rather than left as a partial file.
    EXPECT_FALSE(QFile::exists(path("failed.sra")));
    EXPECT_TRUE(button("BitBtn2")->isEnabled());
}

TEST_F(EndToEndTest, ClosingDuringADumpEndsItThenCloses)
{
    saveAnswer = path("rom.v64");
    bool visibleAfterClose = false;
    onSave = [&] {
        // Queued onto the window, so close() runs while the dump processes its events. Visibility
        // is sampled right after the close request, still inside the dump.
        QMetaObject::invokeMethod(form.get(), [&] {
            form->close();
            visibleAfterClose = form->isVisible();
        }, Qt::QueuedConnection);
    };
    button("BitBtn2")->click();
    EXPECT_TRUE(visibleAfterClose) << "no close while the dump runs";
    EXPECT_TRUE(logHas(QStringLiteral("Read size 2048 is done.")));
    EXPECT_TRUE(logHas(QStringLiteral("Reading is cancelled.")));
    EXPECT_EQ(readAll(path("rom.v64")).size(), 2048u);
    // Once the click returns and the dump has ended as cancelled, the deferred close has taken
    // effect.
    EXPECT_FALSE(form->isVisible());
}

} // namespace
} // namespace vwtest
