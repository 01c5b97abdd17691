/*
 * Watches for USB devices coming and going and runs camera detection on a thread of its own.
 * Either udev events or, where udev cannot be used, a repeating timer calls rescan, which posts
 * one detection to the worker. The result is queued back to the scanner's thread, where finished
 * passes it to the handler. m_scanning and m_again are used on that thread alone and need no lock.
 */
#include "host/camera/camera_scanner.h"

#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <libudev.h>

namespace mv::host::camera {

// Both pointers start as null, so startUdev can drop a half-built one at any step.
struct CameraScanner::Udev {
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    ~Udev() {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }
};

CameraScanner::CameraScanner(std::unique_ptr<CameraDetector> detector, Clock &clock, Options options,
                             ScanHandler onScan, QObject *parent)
    : QObject(parent), m_detector(std::move(detector)), m_clock(clock), m_options(std::move(options)),
      m_onScan(std::move(onScan)) {
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("camera detection"));
    // Has no parent, because Qt does not move an object with a parent to another thread.
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

CameraScanner::~CameraScanner() {
    if (m_poll)
        m_poll->cancel();
    m_thread->quit();
    // Blocks until a detection in progress has returned; deleting a running QThread would abort
    // the program.
    m_thread->wait();
    delete m_thread;
}

void CameraScanner::start() {
    if (!startUdev())
        schedulePoll();
    // udev reports only changes, so cameras already attached need this first scan. Listening
    // begins before it, so one plugged in meanwhile is noticed too.
    rescan();
}

bool CameraScanner::startUdev() {
    if (!QFileInfo::exists(m_options.udevControl))
        return false;
    auto u = std::make_unique<Udev>();
    u->context = udev_new();
    if (!u->context)
        return false;
    u->monitor = udev_monitor_new_from_netlink(u->context, "udev");
    if (!u->monitor || udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(u->monitor) < 0)
        return false;
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(u->monitor), QSocketNotifier::Read, this);
    // The slot reads m_udev, which is set only below; it runs from the event loop, after this
    // method has returned.
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        // Drain what arrived; one scan covers it all.
        while (udev_device *d = udev_monitor_receive_device(m_udev->monitor))
            udev_device_unref(d);
        rescan();
    });
    m_udev = std::move(u);
    return true;
}

// Each firing arms the next one, and m_poll holds the latest handle for the destructor to cancel.
void CameraScanner::schedulePoll() {
    m_poll = m_clock.schedule(m_options.pollInterval, this, [this] {
        rescan();
        schedulePoll();
    });
}

void CameraScanner::rescan() {
    // However many requests arrive during a scan, they lead to one more scan after it.
    if (m_scanning) {
        m_again = true;
        return;
    }
    m_scanning = true;
    QMetaObject::invokeMethod(m_worker, [detector = m_detector, self = QPointer<CameraScanner>(this)] {
        auto scan = detector->detect();
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, scan = std::move(scan)] {
                if (self)
                    self->finished(scan);
            },
            Qt::QueuedConnection);
    });
}

void CameraScanner::finished(const std::optional<std::vector<DetectedCamera>> &scan) {
    // Cleared before the handler runs, so a rescan called from there starts at once.
    m_scanning = false;
    // No result means detection failed and changes nothing; an empty list is passed on and means
    // no cameras.
    if (scan)
        m_onScan(*scan);
    if (m_again) {
        m_again = false;
        rescan();
    }
}

} // namespace mv::host::camera
