/*
 * Ignores the file-size signal, sets the application's names and icon, then shows the main window
 * and returns the event loop's exit code.
 */
#include <QApplication>

#include "common/platform/files.h"
#include "kestrin/resources/pictures.h"
#include "kestrin/shell/main_window.h"

int main(int argc, char* argv[])
{
    platform::files::ignoreFileSizeSignal();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrin"));
    QApplication::setOrganizationName(QStringLiteral("Hollin"));
    QApplication::setDesktopFileName(QStringLiteral("kestrin"));
    QApplication::setWindowIcon(kestrin::res::programIcon());
    kestrin::MainWindow window;
    window.show();
    return app.exec();
}
