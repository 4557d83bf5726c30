/*
 * Builds the About box by hand at fixed positions given in dialog units, so its layout follows the
 * dialog's font: a framed picture centred at the top, two centred text lines under it, then a
 * default OK button. The dialog's size is fixed so that it encloses all of them. Each widget gets
 * an object name and an accessible name. The dialog deletes itself when closed, so a caller can
 * create it with new and show it without keeping a pointer.
 */
#include "kestrin/shell/about_dialog.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cmath>

#include "kestrin/jobs/dialog_units.h"
#include "kestrin/resources/commands.h"
#include "kestrin/resources/pictures.h"

namespace kestrin {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(res::DlgAbout));
    setWindowTitle(QStringLiteral("About Kestrin"));
    setAttribute(Qt::WA_DeleteOnClose);
    const DialogUnits du(font());
    // All horizontal centring below uses (width - item) / 2. For example, a width of 284 pixels
    // and a picture 100 wide put the picture at x 92.
    const int width = du.x(142);

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setAccessibleName(QStringLiteral("Kestrin"));
    picture->setFrameShape(QFrame::Box);
    // Drawn for the screen's pixel ratio: sharp when the desktop scales.
    picture->setPixmap(QPixmap::fromImage(res::loadPicture(res::BmpAbout, int(std::ceil(devicePixelRatioF())))));
    const QSize pictureSize = picture->sizeHint();
    picture->setGeometry((width - pictureSize.width()) / 2, du.y(10), pictureSize.width(), pictureSize.height());

    // The two lines and the button are centred under the picture.
    int y = std::max(du.y(105), picture->geometry().bottom() + du.y(6));
    // Each line spans the full width with its text centred. It moves y down by 15 dialog units, or
    // by its text height plus 3 units if that is more, so a large font still keeps the lines
    // apart.
    auto line = [&](const QString& text, const char* name) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setAccessibleName(text);
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(0, y, width, label->sizeHint().height());
        y += std::max(du.y(15), label->sizeHint().height() + du.y(3));
    };
    line(QStringLiteral("Kestrin v1.11 Beta 1"), "version");
    line(QStringLiteral("By the Kestrin developers"), "credit");

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QString::number(res::IdOk));
    ok->setAccessibleName(ok->text());
    ok->setDefault(true);
    // The button is at least 20 by 14 dialog units, and grows to its own size hint when the style
    // needs more.
    const QSize okSize(std::max(du.x(20), ok->sizeHint().width()), std::max(du.y(14), ok->sizeHint().height()));
    y += du.y(5);
    ok->setGeometry((width - okSize.width()) / 2, y, okSize.width(), okSize.height());
    connect(ok, &QPushButton::clicked, this, &QDialog::close);
    // The height is at least 162 units, and more only when the button's bottom plus 8 units
    // reaches further.
    setFixedSize(width, std::max(du.y(162), ok->geometry().bottom() + du.y(8)));
}

} // namespace kestrin
