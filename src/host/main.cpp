// The program entry: runs the main loop, wakes the window, then loads App.
#include "engine/messenger.h"
#include "host/app_loader.h"
#include "host/main_window.h"
#include "host/registrations.h"

#include <QApplication>
#include <QtDebug>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Murnavelle"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Murnavelle"));
    QGuiApplication::setDesktopFileName(QStringLiteral("murnavelle"));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    mv::Engine engine;
    mv::host::MainWindow window;
    window.startUp(engine, mv::host::defaultRegistrations());

    const QString error =
        mv::host::loadAndStartApp(mv::host::defaultAppLibraryPath(), engine.appMessenger(), window.contentArea());
    if (!error.isEmpty())
        qCritical("Murnavelle host: %s", qPrintable(error));

    window.show();
    return app.exec();
}
