#pragma once

#include "app/core/async_mutex.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace mv {

// The desktop's notifications (org.freedesktop.Notifications) for transfers and messages.
class Notifications : public QObject {
    Q_OBJECT
public:
    static constexpr int kProgressId = 1001;
    static constexpr int kCompleteId = 1002;
    static constexpr int kMessageId = 2001;
    // Progress goes out at most this often; the newest values win.
    static constexpr std::chrono::milliseconds kProgressInterval{500};

    static Notifications &instance();

    explicit Notifications(QDBusConnection bus = QDBusConnection::sessionBus(), Clock &clock = Clock::system(),
                           QObject *parent = nullptr);

    QCoro::Task<> init();
    QCoro::Task<bool> requestPermission();
    QCoro::Task<> showProgress(int done, QString targetName, int total);
    QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName);
    QCoro::Task<> clearProgress();
    QCoro::Task<> showMessage(QString title, QString body);

    bool ready() const { return m_ready; }
    bool enabled() const { return m_enabled; }
    // Switching off drops a progress update still waiting for its turn and closes a
    // progress notification that is showing.
    void setEnabled(bool on);

    // "<done> of <total> · <percent>%".
    static QString progressBody(int done, int total);

private:
    struct Progress {
        QString title;
        QString body;
    };

    QCoro::Task<> initLocked();
    QCoro::Task<> flushProgressLater();
    QCoro::Task<> sendPendingProgress();
    QCoro::Task<> closeShownProgress();
    QCoro::Task<> notify(int id, QString title, QString body, QVariantMap hints);
    QCoro::Task<> close(int id);
    void dropPendingProgress();

    QDBusConnection m_bus;
    Clock &m_clock;
    AsyncMutex m_gate; // one D-Bus exchange at a time, in the order asked
    bool m_ready = false;
    bool m_enabled = true;
    bool m_bodyMarkup = false;
    QHash<int, uint> m_serverIds; // our id → the server's, reused through replaces_id
    std::optional<Progress> m_pendingProgress;
    std::optional<std::int64_t> m_lastProgressMs;
    std::shared_ptr<TimerHandle> m_progressTimer;
};

} // namespace mv
