#pragma once

#include "clock/clock.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLockFile;

namespace mv {

class TransferEngine;

// The lock that keeps two processes of one user from sending at once: the app holds
// it for its whole life, a background pass for its run. It has no stale time: only a
// holder that is gone (killed, crashed) loses it, however old its file.
class TransferLock {
public:
    enum class Take { taken, heldElsewhere, failed };

    // "murnavelle.lock" in the runtime folder.
    static QString defaultPath();

    explicit TransferLock(QString path = defaultPath());
    TransferLock(TransferLock &&) noexcept;
    TransferLock &operator=(TransferLock &&) noexcept;
    ~TransferLock();

    // Which process has the lock when another one does: this program's window, its
    // background pass, or something else (another program, or one not known).
    struct Holder {
        enum class Kind { app, backgroundPass, unknown };
        Kind kind = Kind::unknown;
        qint64 pid = 0; // 0 when not known
    };

    // One attempt, without waiting.
    Take tryTake();
    // After `heldElsewhere`: the process holding the lock, read from the lock file, the
    // process's command line (a pass is started with "--background-pass") and its
    // executable (the window runs this one).
    Holder holder() const;
    bool held() const;
    void release();
    const QString &path() const { return m_path; }
    // Why the last attempt failed.
    const QString &problem() const { return m_problem; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_file;
    QString m_problem;
};

// The app's hold on the transfer lock, taken before the start-up for the life of the
// process. While a background pass holds it the engine refuses every start, and the
// lock is tried again every 5 s until the pass has ended.
class AppTransferLock : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kRetry{5};
    static QString refusal(); // what the engine answers meanwhile

    AppTransferLock(TransferLock lock, TransferEngine &engine, Clock &clock, QObject *parent = nullptr);

    void take();
    bool held() const { return m_lock.held(); }

private:
    void attempt(bool first);

    TransferLock m_lock;
    TransferEngine &m_engine;
    Clock &m_clock;
    std::shared_ptr<TimerHandle> m_retry;
};

} // namespace mv
