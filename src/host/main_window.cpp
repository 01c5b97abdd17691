#include "host/main_window.h"

#include "engine/messenger.h"
#include "host/window_size.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QtDebug>

#include <cmath>
#include <memory>

namespace mv::host {
namespace {

// The host's keys share App's preference file, without App's key prefix.
std::unique_ptr<QSettings> hostSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murnavelle"),
                                       QStringLiteral("murnavelle"));
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Murnavelle"));
    m_frameSave.setSingleShot(true);
    m_frameSave.setInterval(kFrameSaveDelay);
    connect(&m_frameSave, &QTimer::timeout, this, &MainWindow::saveFrame);
}

void MainWindow::setFrameSaveDelay(std::chrono::milliseconds delay) {
    m_frameSave.setInterval(delay);
}

void MainWindow::startUp(Engine &engine, const HostRegistrations &r) {
    if (m_started)
        return;
    m_started = true;
    BinaryMessenger *messenger = engine.hostMessenger();

    // 1. Migration first, so App's first reads see migrated data.
    if (r.migration)
        r.migration();
    m_steps << QStringLiteral("migration");

    // 2–3. The engine's view becomes the window content; the frame is kept.
    const QRect frame = geometry();
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("AppContent"));
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(m_content);
    setGeometry(frame);
    m_steps << QStringLiteral("content");

    // 4. Initial size, centred.
    applyInitialSize();
    m_steps << QStringLiteral("size");

    // 5. Minimum content size.
    setMinimumSize(int(kMinContentWidth), int(kMinContentHeight));
    m_steps << QStringLiteral("minimum");

    // 6. Not restorable: no session restore here beyond the autosaved frame.
    m_steps << QStringLiteral("not-restorable");

    // 7. Frame autosave: a saved frame wins over the initial size.
    const QByteArray saved = hostSettings()->value(QLatin1String(kFrameAutosaveName)).toByteArray();
    if (!saved.isEmpty())
        restoreGeometry(saved);
    m_steps << QStringLiteral("autosave");

    // 8. Platform plug-ins, in their fixed order.
    for (const auto &plugin : r.plugins) {
        if (plugin.registerPlugin)
            plugin.registerPlugin(messenger);
        m_steps << QStringLiteral("plugin:") + plugin.kind;
    }

    // 9. The system bridge, before service discovery.
    if (r.systemBridge)
        r.systemBridge(messenger);
    else
        qWarning("Murnavelle host: system bridge not available");
    m_steps << QStringLiteral("system-bridge");

    // 10. Service discovery.
    if (r.bonjourBridge)
        r.bonjourBridge(messenger);
    else
        qInfo("Murnavelle host: service-discovery bridge not available");
    m_steps << QStringLiteral("bonjour-bridge");

    m_steps << QStringLiteral("awake");
}

void MainWindow::applyInitialSize() {
    QScreen *screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    std::optional<QSizeF> visible;
    if (screen)
        visible = QSizeF(screen->availableGeometry().size());
    const QSizeF size = initialContentSize(visible);
    resize(int(std::lround(size.width())), int(std::lround(size.height())));
    if (screen) {
        QRect g = geometry();
        g.moveCenter(screen->availableGeometry().center());
        move(g.topLeft());
    }
}

void MainWindow::setFrameOverride(std::optional<QByteArray> frame) {
    m_frameOverride = std::move(frame);
}

void MainWindow::saveFrame() {
    m_frameSave.stop();
    auto s = hostSettings();
    s->setValue(QLatin1String(kFrameAutosaveName), m_frameOverride.value_or(saveGeometry()));
    s->sync();
}

void MainWindow::frameChanged() {
    // Saved as it changes, not only on close: a session that is killed keeps its frame.
    // Only once started, so the saved frame is restored before anything overwrites it.
    if (m_started)
        m_frameSave.start();
}

void MainWindow::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    frameChanged();
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    frameChanged();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    saveFrame();
    QMainWindow::closeEvent(event);
}

} // namespace mv::host
