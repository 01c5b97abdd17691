/*
 * Passes messages between two ends in one process by queueing them on the Engine's thread. A send
 * wraps the caller's reply callback in a ReplyOnce and posts a task; the task looks up the peer's
 * handler for the channel and runs it, and the answer is posted back through the same loop.
 * Handlers registered on one end serve what the other end sends. A mutex in each end guards its
 * handler table and peer link, and is not held while a handler runs.
 */
#include "engine/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QtDebug>

namespace mv {
namespace {

std::atomic<int> g_duplicateReplies{0};

// Holds the caller's reply callback. The first answer wins; a second is reported
// and dropped; a handler that forgets to answer answers "not handled" when its last
// reference goes, so no caller waits for ever.
class ReplyOnce {
public:
    ReplyOnce(QPointer<QObject> loop, QString channel, BinaryReply reply)
        : m_loop(std::move(loop)), m_channel(std::move(channel)), m_reply(std::move(reply)) {}

    ~ReplyOnce() {
        if (!m_sent.exchange(true))
            deliver(QByteArray());
    }

    void answer(const QByteArray &bytes) {
        // The exchange lets one caller win even when two threads answer together; a separate test
        // and set could let both through.
        if (m_sent.exchange(true)) {
            g_duplicateReplies.fetch_add(1);
            qCritical("Murnavelle engine: a second reply on channel %s was dropped", qPrintable(m_channel));
            return;
        }
        deliver(bytes);
    }

private:
    // Reached at most once, since both callers first flip m_sent, so the callback can be moved
    // out. Without a callback, or with the loop object gone, nothing is posted.
    void deliver(const QByteArray &bytes) {
        if (!m_reply || !m_loop)
            return;
        QMetaObject::invokeMethod(
            m_loop.data(), [reply = std::move(m_reply), bytes] { reply(bytes); }, Qt::QueuedConnection);
    }

    QPointer<QObject> m_loop;
    QString m_channel;
    BinaryReply m_reply;
    std::atomic<bool> m_sent{false};
};

} // namespace

class Engine::Endpoint : public BinaryMessenger {
public:
    explicit Endpoint(QObject *loop) : m_loop(loop) {}

    void send(const QString &channel, const QByteArray &message, BinaryReply reply) override {
        std::shared_ptr<Endpoint> peer;
        {
            std::lock_guard lock(m_mutex);
            peer = m_peer.lock();
        }
        auto once = std::make_shared<ReplyOnce>(m_loop, channel, std::move(reply));
        if (!peer || !m_loop)
            return; // `once` answers "not handled" as it goes.
        QMetaObject::invokeMethod(
            m_loop.data(),
            [peer, channel, message, once]() mutable {
                // Looked up on delivery, not on sending, so a handler set after the send but
                // before the loop gets here still receives the message.
                BinaryMessageHandler handler = peer->handler(channel);
                if (!handler)
                    return; // Dropped: `once` answers "not handled".
                try {
                    handler(message, [once](const QByteArray &bytes) { once->answer(bytes); });
                } catch (const std::exception &e) {
                    qCritical("Murnavelle engine: handler of %s threw: %s", qPrintable(channel), e.what());
                } catch (...) {
                    qCritical("Murnavelle engine: handler of %s threw", qPrintable(channel));
                }
            },
            Qt::QueuedConnection);
    }

    void setMessageHandler(const QString &channel, BinaryMessageHandler handler) override {
        std::lock_guard lock(m_mutex);
        if (handler)
            m_handlers.insert(channel, std::move(handler));
        else
            m_handlers.remove(channel);
    }

    BinaryMessageHandler handler(const QString &channel) {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so the handler runs unlocked and may itself set or remove handlers here
        // without deadlocking.
        return m_handlers.value(channel);
    }

    void setPeer(const std::shared_ptr<Endpoint> &peer) {
        std::lock_guard lock(m_mutex);
        m_peer = peer;
    }

private:
    QPointer<QObject> m_loop;
    std::mutex m_mutex;
    QHash<QString, BinaryMessageHandler> m_handlers;
    // Weak because the two ends point at each other; strong links would keep both alive for ever.
    std::weak_ptr<Endpoint> m_peer;
};

namespace {

class Unconnected : public BinaryMessenger {
public:
    void send(const QString &, const QByteArray &, BinaryReply reply) override {
        QCoreApplication *app = QCoreApplication::instance();
        // The reply needs an application object to be queued on; without one it is not called.
        if (!reply || !app)
            return;
        QMetaObject::invokeMethod(
            app, [reply = std::move(reply)] { reply(QByteArray()); }, Qt::QueuedConnection);
    }
    void setMessageHandler(const QString &, BinaryMessageHandler) override {}
};

} // namespace

BinaryMessenger *unconnectedMessenger() {
    static Unconnected *messenger = new Unconnected; // lives for the process: channels keep its address
    return messenger;
}

Engine::Engine(QObject *parent)
    : QObject(parent), m_host(std::make_shared<Endpoint>(this)), m_app(std::make_shared<Endpoint>(this)) {
    m_host->setPeer(m_app);
    m_app->setPeer(m_host);
}

Engine::~Engine() {
    // A queued task can hold an endpoint beyond the Engine's own members; with the links cut, a
    // send through it finds no peer.
    m_host->setPeer({});
    m_app->setPeer({});
}

BinaryMessenger *Engine::hostMessenger() { return m_host.get(); }
BinaryMessenger *Engine::appMessenger() { return m_app.get(); }

int Engine::duplicateReplies() { return g_duplicateReplies.load(); }

} // namespace mv
