#include "host/main_window.h"

#include "engine/messenger.h"
#include "host/app_files.h"
#include "host/window_size.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QtDebug>

#include <cmath>
#include <memory>

namespace mv::host {
namespace {

// The host's keys share App's preference file, without App's key prefix. QSettings
// takes the same lock file as App's writes and merges its key into what is on disk.
std::unique_ptr<QSettings> hostSettings() {
    return std::make_unique<QSettings>(appPreferenceFile(), QSettings::IniFormat);
}

// Where earlier builds kept the frame, readable by everyone: its frame is taken over
// once and the file goes.
QString strayFrameFile() {
    return QFileInfo(appPreferenceFile()).absolutePath() + QStringLiteral("/murnavelle.ini");
}

// The frame saved, from App's file or else from the stray one.
QByteArray savedFrame() {
    const QByteArray frame = hostSettings()->value(QLatin1String(kFrameAutosaveName)).toByteArray();
    if (!frame.isEmpty() || !QFileInfo::exists(strayFrameFile()))
        return frame;
    const QSettings stray(strayFrameFile(), QSettings::IniFormat);
    return stray.value(QLatin1String(kFrameAutosaveName)).toByteArray();
}

void removeStrayFrameFile() {
    const QString path = strayFrameFile();
    if (!QFileInfo::exists(path))
        return;
    // Only a file that holds nothing but the frame is ours to remove.
    const QStringList keys = QSettings(path, QSettings::IniFormat).allKeys();
    if (keys.isEmpty() || keys == QStringList{QLatin1String(kFrameAutosaveName)})
        QFile::remove(path);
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

void MainWindow::showMounted() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    show();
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
    const QByteArray saved = savedFrame();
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
    // Created owner-only before QSettings writes it; its replacement keeps the mode.
    const QString file = appPreferenceFile();
    if (!makeOwnerFile(file)) {
        qWarning("Murnavelle host: cannot make %s private; the window frame is not saved", qPrintable(file));
        return;
    }
    auto s = hostSettings();
    s->setValue(QLatin1String(kFrameAutosaveName), m_frameOverride.value_or(saveGeometry()));
    s->sync();
    if (s->status() != QSettings::NoError) {
        qWarning("Murnavelle host: could not save the window frame to %s", qPrintable(file));
        return;
    }
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    removeStrayFrameFile();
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
