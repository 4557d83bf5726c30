#pragma once
// The Settings dialog: the backup and rename switches and four extensions.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QValidator>

#include "kestrin/settings/settings.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kestrin {

class Notices;

// Typing stops at a length; a longer value put in by the program stays whole
// and may be shortened, but never grown past what it was.
class LengthLimit : public QValidator {
    Q_OBJECT
public:
    LengthLimit(QLineEdit* edit, int limit);
    State validate(QString& input, int& pos) const override;
    // Puts a value into the edit from the program side: it stays whole.
    static void setText(QLineEdit* edit, const QString& text);

private:
    int limit_;
    int lastLength_ = 0;
};

// Letters and digits of ASCII and fourteen punctuation characters.
bool isExtensionCharacter(QChar c);

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Returns the chosen file as bytes, or nothing when the user cancelled.
    using FileChooser = std::function<std::optional<std::string>(QWidget* parent, const QString& prompt)>;
    // Reads a catalog file; the message that names the file and the line
    // where it is damaged, or nothing when it reads.
    using DatCheck = std::function<std::optional<std::string>(const std::string& path)>;
    struct DatOptions {
        FileChooser chooseFile; // empty: the platform's file dialog
        DatCheck check;         // empty: every file is taken
        // Runs when OK has stored a changed list.
        std::function<void()> stored;
    };
    static constexpr const char* DatPrompt = "Select a DAT file";

    // switchesStored runs when OK has stored the two switches, so the menu's
    // check marks can follow. Refusals go to notices, or to a message box owned
    // by the dialog when notices is null.
    SettingsDialog(Settings& settings, std::function<void()> switchesStored, Notices* notices = nullptr,
                   QWidget* parent = nullptr, DatOptions datOptions = {});

    static constexpr int ExtensionTypingLimit = 10;

public slots:
    void accept() override;

private:
    void restoreDefaults();
    void addDatFile();
    void removeDatFile();
    void notifyError(const std::string& text);
    bool storeExtension(QLineEdit* edit, std::string& setting, const char* fieldName);

    Settings& settings_;
    std::function<void()> switchesStored_;
    Notices* notices_;
    bool backupFlag_;
    bool renameFlag_;
    QCheckBox* backups_;
    QCheckBox* renames_;
    QLineEdit* byteswapped_;
    QLineEdit* bigEndian_;
    QLineEdit* littleEndian_;
    QLineEdit* backup_;
    DatOptions dat_;
    std::vector<std::string> datFiles_; // beside the list's items, as bytes
    QListWidget* datList_;
    QPushButton* removeDat_;
};

} // namespace kestrin
