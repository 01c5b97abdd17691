#pragma once

#include "clock/clock.h"
#include "host/camera/camera_platform.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QThread;

namespace mv::host::camera {

// Runs detection on a worker thread whenever USB devices come or go (udev's monitor)
// or, where udev does not run, every few seconds on the clock; hands each complete
// scan to `onScan` on the owner's thread. One scan at a time: a request during a scan
// runs once more after it.
class CameraScanner : public QObject {
public:
    using ScanHandler = std::function<void(const std::vector<DetectedCamera> &)>;

    struct Options {
        // Present when the udev daemon runs.
        QString udevControl = QStringLiteral("/run/udev/control");
        std::chrono::milliseconds pollInterval{3000};
    };

    CameraScanner(std::unique_ptr<CameraDetector> detector, Clock &clock, Options options, ScanHandler onScan,
                  QObject *parent = nullptr);
    ~CameraScanner() override;

    // Scans once now and starts watching.
    void start();
    // Asks for a scan (coalesced with one that is running).
    void rescan();

    bool watchingUdev() const { return m_udev != nullptr; }

private:
    void finished(const std::optional<std::vector<DetectedCamera>> &scan);
    void schedulePoll();
    bool startUdev();

    std::shared_ptr<CameraDetector> m_detector;
    Clock &m_clock;
    Options m_options;
    ScanHandler m_onScan;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    bool m_scanning = false;
    bool m_again = false;
    std::shared_ptr<TimerHandle> m_poll;
    struct Udev;
    std::unique_ptr<Udev> m_udev;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace mv::host::camera
