#pragma once
// The modeless About box; every use of the command opens one more.
#include <QDialog>

namespace kestrin {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

} // namespace kestrin
