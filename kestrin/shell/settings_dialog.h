#pragma once
// The Settings dialog: the backup and rename switches and four extensions.
#include <functional>

#include <QDialog>
#include <QValidator>

#include "kestrin/settings/settings.h"

class QCheckBox;
class QLineEdit;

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
    // switchesStored runs when OK has stored the two switches, so the menu's
    // check marks can follow. Refusals go to notices, or to a message box owned
    // by the dialog when notices is null.
    SettingsDialog(Settings& settings, std::function<void()> switchesStored, Notices* notices = nullptr,
                   QWidget* parent = nullptr);

    static constexpr int ExtensionTypingLimit = 10;

public slots:
    void accept() override;

private:
    void restoreDefaults();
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
};

} // namespace kestrin
