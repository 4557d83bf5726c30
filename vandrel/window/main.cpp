// Vandrel: the flash cart programmer. One window; the cart link finds the cart on
// USB or, without the hardware, the cart emulator's pipes.
#include "vandrel/link/cart_link.h"
#include "vandrel/window/form1.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    // A dump that reaches the file-size limit then fails with EFBIG and gets
    // its log line, instead of the signal ending the program silently.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vandrel"));
    QApplication::setDesktopFileName(QStringLiteral("vandrel"));
    vandrel::CartLink link;
    vandrel::SystemClock clock;
    vandrel::TForm1 form(link, clock);
    form.show();
    return app.exec();
}
