#pragma once

#include "app/core/async_mutex.h"
#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/sftp/sftp_session.h"
#include "app/services/transport/upload_request.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace mv::sftp {

// Hands progress from the connection's thread to the thread that made the relay,
// where the callback runs. Only the newest value waits to be delivered.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    explicit ProgressRelay(ProgressCallback callback);
    // From any thread.
    void post(qint64 done, qint64 total);

private:
    void deliver();

    ProgressCallback m_callback;
    QObject *m_context;
    std::mutex m_mutex;
    qint64 m_done = 0;
    qint64 m_total = 0;
    bool m_pending = false;
};

// The connection's progress function for a relay (none without a callback).
Progress relayTo(const ProgressCallback &callback);

// One SSH connection and the thread that owns it. Requests queue to that thread
// and run one at a time, in the order they were made; each is awaited from the
// caller's event loop. The connection's state beyond the session (the folders made)
// lives here too, on the caller's thread.
class Link {
public:
    Link(std::shared_ptr<Session> session, Timeouts timeouts);
    // Cuts a running request and waits for the thread to finish with the session.
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Runs `request(Session &)` on the connection's thread. Throws StateError "Not
    // connected" at once when the link is closing.
    template <typename Request> auto run(Request request) -> QCoro::Task<std::invoke_result_t<Request &, Session &>> {
        if (m_closing)
            throw StateError(QStringLiteral("Not connected"));
        return runInPool(*m_pool, Bound<Request>{m_session, std::move(request)});
    }

    bool connected() const { return m_connected && !m_closing; }
    // After a successful login: starts the keepalive.
    void setConnected();

    // Cuts a running request (the socket is shut down under it), lets the queued
    // ones answer "Not connected", frees the session and ends the thread. Every
    // caller returns once that is done.
    QCoro::Task<> close();

    // Cuts what runs and refuses what comes, without waiting: for an owner that
    // goes away. The session is freed when the last request has let go of the link.
    void abandon();

    // Joined folder paths made or found since connect.
    QSet<QString> &madeFolders() { return m_madeFolders; }

private:
    template <typename Request> struct Bound {
        std::shared_ptr<Session> session;
        Request request;
        auto operator()() { return request(*session); }
    };

    std::shared_ptr<Session> m_session;
    std::unique_ptr<QThreadPool> m_pool;
    QTimer m_keepalive;
    AsyncMutex m_closeMutex;
    bool m_connected = false;
    bool m_closing = false;
    bool m_closed = false;
    QSet<QString> m_madeFolders;
};

} // namespace mv::sftp
