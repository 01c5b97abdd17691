// The program entry: runs the main loop, wakes the window, then loads App.
#include "engine/app_entry.h"
#include "engine/messenger.h"
#include "host/app_loader.h"
#include "host/background_pass_host.h"
#include "host/device_module.h"
#include "host/main_window.h"
#include "host/program_registrations.h"
#include "host/single_instance.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QtDebug>

#include <cstdio>

namespace {

void bringToFront(QWidget &window) {
    window.show();
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.raise();
    window.activateWindow();
}

} // namespace

int main(int argc, char **argv) {
    // A background pass needs no display and is no instance of the app: it is sorted
    // out before anything else.
    switch (const int run = mv::host::requestedRun(argc, argv)) {
    case kMvRunApp:
        break;
    case -1:
        std::fputs(mv::host::usage(), stderr);
        return 2;
    default:
        return mv::host::runBackgroundPass(argc, argv, run);
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Murnavelle"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Murnavelle"));
    QGuiApplication::setDesktopFileName(QStringLiteral("murnavelle"));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    // One window per user session; a second start shows the first one's window.
    mv::host::SingleInstance instance;
    switch (instance.claim()) {
    case mv::host::SingleInstance::Claim::first:
        if (!instance.problem().isEmpty())
            qWarning("Murnavelle host: %s; a second start will open a second window", qPrintable(instance.problem()));
        break;
    case mv::host::SingleInstance::Claim::raisedOther:
        qInfo("Murnavelle is already running (process %lld); asked it to show its window",
              static_cast<long long>(instance.otherPid()));
        return 0;
    case mv::host::SingleInstance::Claim::otherUnreachable:
        qWarning("Murnavelle is already running (process %lld) but does not answer; not opening a second window",
                 static_cast<long long>(instance.otherPid()));
        return 1;
    }

    mv::Engine engine;
    mv::host::MainWindow window;
    // Cameras, volumes, iPhones and the library's analysis come from the device module,
    // opened after the first frame; calls made before wait for it.
    mv::host::DeviceModule devices;
    QObject::connect(&instance, &mv::host::SingleInstance::raiseRequested, &window, [&window] {
        qInfo("Murnavelle host: another start asked for the window");
        bringToFront(window);
    });
    window.startUp(engine, mv::host::programRegistrations(&window, devices));

    const QString error =
        mv::host::loadAndStartApp(mv::host::defaultAppLibraryPath(), engine.appMessenger(), window.contentArea());
    if (!error.isEmpty()) {
        qCritical("Murnavelle host: %s", qPrintable(error));
        // Said in the window too, rather than leaving it empty.
        auto *why = new QLabel(QStringLiteral("Murnavelle could not start: %1").arg(error));
        why->setWordWrap(true);
        why->setAlignment(Qt::AlignCenter);
        why->setTextInteractionFlags(Qt::TextSelectableByMouse);
        why->setMargin(24);
        window.contentArea()->layout()->addWidget(why);
    }

    window.showMounted();
    devices.loadAfterFirstFrame(&window);
    return app.exec();
}
