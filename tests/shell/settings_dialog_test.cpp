// The Settings dialog: what OK stores, what it refuses and how, Defaults,
// Cancel, the typing limit and the menu's check marks.
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "kestrin/engine/notices.h"
#include "kestrin/resources/commands.h"
#include "kestrin/shell/main_window.h"
#include "kestrin/shell/settings_dialog.h"
#include "shell_test_support.h"

namespace kestrin {
namespace {

// Each test sets `settings` before open(), because the dialog starts from them. Each open()
// replaces `dialog`, so one test may open it more than once. switchSyncs counts calls of the
// callback handed to the dialog.
class SettingsDialogTest : public ::testing::Test {
protected:
    void open()
    {
        // The callback only increments switchSyncs. The tests show it runs once on an OK that
        // stores the check boxes, even when a later field is refused, and not at all on Cancel.
        dialog = std::make_unique<SettingsDialog>(settings, [this] { ++switchSyncs; }, &notices);
        dialog->show();
    }
    // Controls are looked up by object name, which is the resource id written as a decimal number.
    // An id with no such control gives a null pointer here.
    QLineEdit* edit(int id) { return dialog->findChild<QLineEdit*>(QString::number(id)); }
    QCheckBox* box(int id) { return dialog->findChild<QCheckBox*>(QString::number(id)); }
    void press(int id) { QTest::mouseClick(dialog->findChild<QPushButton*>(QString::number(id)), Qt::LeftButton); }

    Settings settings;
    RecordingNotices notices;
    std::unique_ptr<SettingsDialog> dialog;
    int switchSyncs = 0;
};

// Fields the test leaves alone show their defaults (RenameExts checked, v64, n64, bak), and the
// changed ones show the new values.
TEST_F(SettingsDialogTest, StartsFromTheSettings)
{
    settings.CreateBackups = false;
    settings.ExtBigEndian = "rom";
    open();
    EXPECT_EQ(dialog->windowTitle(), "Settings");
    EXPECT_FALSE(box(res::IdCreateBackupsBox)->isChecked());
    EXPECT_TRUE(box(res::IdRenameExtsBox)->isChecked());
    EXPECT_EQ(edit(res::IdExtByteswapped)->text(), "v64");
    EXPECT_EQ(edit(res::IdExtBigEndian)->text(), "rom");
    EXPECT_EQ(edit(res::IdExtLittleEndian)->text(), "n64");
    EXPECT_EQ(edit(res::IdExtBackup)->text(), "bak");
    // The loop relies on the four extension ids being consecutive, from IdExtByteswapped to
    // IdExtBackup.
    for (int id = res::IdExtByteswapped; id <= res::IdExtBackup; ++id)
        EXPECT_FALSE(edit(id)->accessibleName().isEmpty());
}

TEST_F(SettingsDialogTest, EachFieldAcceptsOrRefusesWithItsMessage)
{
    struct Case {
        int field;
        QString text;
        std::string message; // empty: accepted
    };
    // The accepted rows show that the listed marks, letters, digits and an empty field all pass.
    // The refused rows fix the message: the field's name, then the first improper character
    // between blanks in quotes. For example, "v 64" yields "'   '", which is the blank with a
    // blank on each side.
    const Case cases[] = {
        {res::IdExtByteswapped, "v64!", ""},
        {res::IdExtByteswapped, "!$%&*+-.=?", ""},
        {res::IdExtBackup, "@^_~Az09", ""},
        {res::IdExtBackup, "", ""},
        {res::IdExtByteswapped, "v 64", "Improper Character in\nByteswapped Extension.\n\n'   '"},
        {res::IdExtBigEndian, "z6#", "Improper Character in\nBig Endian Extension.\n\n' # '"},
        {res::IdExtLittleEndian, "n,64", "Improper Character in\nLittle Endian Extension.\n\n' , '"},
        {res::IdExtBackup, "b/k", "Improper Character in\nBackup Extension.\n\n' / '"},
        {res::IdExtBackup, QString::fromUtf8("b\u00e9k"), "Improper Character in\nBackup Extension.\n\n' \xe9 '"},
    };
    for (const Case& c : cases) {
        // Resetting the settings and notices and reopening for every case keeps one case's stored
        // value or notice out of the next.
        settings = Settings();
        notices.notices.clear();
        open();
        edit(c.field)->setText(c.text);
        press(res::IdOk);
        if (c.message.empty()) {
            EXPECT_EQ(dialog->result(), QDialog::Accepted) << c.text.toStdString();
            EXPECT_TRUE(notices.notices.empty());
            // Only the Byteswapped and Backup fields are used in the accepted rows, so the stored
            // value is read from one of those two.
            const std::string& stored = c.field == res::IdExtByteswapped ? settings.ExtByteswapped : settings.ExtBackup;
            EXPECT_EQ(stored, c.text.toStdString());
        } else {
            // A refusal leaves the dialog open and raises exactly one notice, titled "Error" with
            // the error icon.
            EXPECT_TRUE(dialog->isVisible()) << c.text.toStdString();
            ASSERT_EQ(notices.notices.size(), 1u) << c.text.toStdString();
            EXPECT_EQ(notices.notices[0], (Notice{c.message, "Error", NoticeIcon::Error}));
            // The field shows the stored value again.
            const Settings defaults;
            // The settings were reset to defaults for this case, so the refused field should show
            // its default again.
            const std::string& stored = c.field == res::IdExtByteswapped   ? defaults.ExtByteswapped
                                        : c.field == res::IdExtBigEndian   ? defaults.ExtBigEndian
                                        : c.field == res::IdExtLittleEndian ? defaults.ExtLittleEndian
                                                                            : defaults.ExtBackup;
            EXPECT_EQ(edit(c.field)->text().toStdString(), stored);
        }
    }
}

// OK walks the fields in order and stops at the first refusal. The boxes and the Byteswapped field
// before it are stored, and the callback runs once. The bad Big Endian field reverts to "z64", and
// Little Endian, which comes after it, is not stored. Cancel afterwards does not undo what was
// already stored.
TEST_F(SettingsDialogTest, RefusalKeepsWhatWasStoredBeforeIt)
{
    open();
    // Both boxes start checked, so each click turns one off.
    QTest::mouseClick(box(res::IdCreateBackupsBox), Qt::LeftButton);
    QTest::mouseClick(box(res::IdRenameExtsBox), Qt::LeftButton);
    edit(res::IdExtByteswapped)->setText("bsw");
    edit(res::IdExtBigEndian)->setText("b e");
    edit(res::IdExtLittleEndian)->setText("lit");
    press(res::IdOk);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(settings.CreateBackups);
    EXPECT_FALSE(settings.RenameExts);
    EXPECT_EQ(switchSyncs, 1);
    EXPECT_EQ(settings.ExtByteswapped, "bsw");
    EXPECT_EQ(settings.ExtBigEndian, "z64");
    EXPECT_EQ(edit(res::IdExtBigEndian)->text(), "z64");
    EXPECT_EQ(settings.ExtLittleEndian, "n64"); // never looked at
    press(res::IdCancel);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(settings.ExtByteswapped, "bsw");
    EXPECT_FALSE(settings.CreateBackups);
}

// Defaults refills only the extension fields. Cancel then discards the refilled fields without
// storing them or calling the callback. In the second round, Defaults followed by OK stores the
// default extensions together with the boxes as the user left them.
TEST_F(SettingsDialogTest, DefaultsThenCancelOrOk)
{
    settings.ExtByteswapped = "aaa";
    settings.ExtBigEndian = "bbb";
    settings.ExtLittleEndian = "ccc";
    settings.ExtBackup = "ddd";
    open();
    press(res::IdDefaults);
    EXPECT_EQ(edit(res::IdExtBackup)->text(), "bak");
    press(res::IdCancel);
    EXPECT_EQ(settings.ExtByteswapped, "aaa");
    EXPECT_EQ(settings.ExtBackup, "ddd");
    EXPECT_EQ(switchSyncs, 0);

    open();
    QTest::mouseClick(box(res::IdRenameExtsBox), Qt::LeftButton);
    press(res::IdDefaults);
    EXPECT_TRUE(box(res::IdCreateBackupsBox)->isChecked()); // Defaults leaves the boxes
    press(res::IdOk);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(settings.ExtByteswapped, "v64");
    EXPECT_EQ(settings.ExtBigEndian, "z64");
    EXPECT_EQ(settings.ExtLittleEndian, "n64");
    EXPECT_EQ(settings.ExtBackup, "bak");
    EXPECT_TRUE(settings.CreateBackups);
    EXPECT_FALSE(settings.RenameExts);
}

// Typing is capped at 10 characters, but a stored 12-character value is shown whole. At 12
// characters an X is refused. After one Backspace the value has 11 characters, which is still over
// 10, so X is refused again. OK then stores the 11 characters as shown.
TEST_F(SettingsDialogTest, TypingStopsAtTenButALongerStoredValueStaysWhole)
{
    settings.ExtBackup = "abcdefghijkl"; // 12, as a stored file may hold
    open();
    QLineEdit* field = edit(res::IdExtByteswapped);
    field->clear();
    QTest::keyClicks(field, "abcdefghijklmn");
    EXPECT_EQ(field->text(), "abcdefghij");

    QLineEdit* backup = edit(res::IdExtBackup);
    EXPECT_EQ(backup->text(), "abcdefghijkl");
    backup->setFocus();
    backup->end(false);
    QTest::keyClick(backup, Qt::Key_X);
    EXPECT_EQ(backup->text(), "abcdefghijkl");
    QTest::keyClick(backup, Qt::Key_Backspace);
    EXPECT_EQ(backup->text(), "abcdefghijk");
    QTest::keyClick(backup, Qt::Key_X);
    EXPECT_EQ(backup->text(), "abcdefghijk");
    press(res::IdOk);
    EXPECT_EQ(settings.ExtBackup, "abcdefghijk");
    EXPECT_EQ(settings.ExtByteswapped, "abcdefghij");
}

// Text set directly skips the typing cap. Of the 17 characters set, OK stores only the first 15:
// "abcdefghijklmnopq" becomes "abcdefghijklmno".
TEST_F(SettingsDialogTest, StoredTextIsCutToFifteenCharacters)
{
    open();
    edit(res::IdExtLittleEndian)->setText("abcdefghijklmnopq");
    press(res::IdOk);
    EXPECT_EQ(settings.ExtLittleEndian, "abcdefghijklmno");
}

TEST(SettingsCommand, CheckMarksFollowTheDialog)
{
    shelltest::TempDir config;
    // Both the config home and the settings file point into the fresh folder, so the window reads
    // and writes its settings there.
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    RecordingNotices notices;
    MainWindow::Options options;
    options.settingsFile = config.path() / "Kestrin.reg";
    options.notices = &notices;
    MainWindow window(options);

    // Turning CreateBackups off from the menu before the dialog opens checks that the dialog
    // starts from the current settings.
    window.runCommand(res::CmdCreateBackups); // off from the menu
    bool sawUnchecked = false;
    // runCommand shows the dialog modally and does not return while it is open. The checks and
    // clicks are therefore queued on a zero-delay timer, which fires once the modal loop is
    // running.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        sawUnchecked = !dialog->findChild<QCheckBox*>(QString::number(res::IdCreateBackupsBox))->isChecked();
        QTest::mouseClick(dialog->findChild<QCheckBox*>(QString::number(res::IdRenameExtsBox)), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QString::number(res::IdOk)), Qt::LeftButton);
    });
    // This returns after the queued OK closes the dialog. Both menu check marks must then match
    // what the dialog stored, with no notice raised.
    window.runCommand(res::CmdSettings);
    EXPECT_TRUE(sawUnchecked);
    EXPECT_FALSE(window.settings().CreateBackups);
    EXPECT_FALSE(window.action(res::CmdCreateBackups)->isChecked());
    EXPECT_FALSE(window.settings().RenameExts);
    EXPECT_FALSE(window.action(res::CmdRenameExts)->isChecked());
    EXPECT_TRUE(notices.notices.empty());
}

TEST(ExtensionCharacters, ExactlyLettersDigitsAndFourteenMarks)
{
    QString passing;
    // Code points below 0x180 cover ASCII, Latin-1 and Latin Extended-A. The characters that pass
    // must be exactly the listed string, in code-point order.
    for (char16_t u = 0; u < 0x180; ++u)
        if (isExtensionCharacter(QChar(u))) passing += QChar(u);
    EXPECT_EQ(passing, "!$%&*+-.0123456789=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_abcdefghijklmnopqrstuvwxyz~");
}

} // namespace
} // namespace kestrin
