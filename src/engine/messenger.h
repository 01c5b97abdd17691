#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace mv {

// Delivers the answer to one message. Called exactly once; a null QByteArray means
// nobody handles the channel.
using BinaryReply = std::function<void(const QByteArray &reply)>;
using BinaryMessageHandler = std::function<void(const QByteArray &message, BinaryReply reply)>;

// One side of a message pipe: what one side sends reaches the handlers of the other.
// Every handler call, reply and event is delivered on the engine's (main) thread,
// asynchronously, never inside the sender's stack. `send` may be called from any thread.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    virtual void send(const QString &channel, const QByteArray &message, BinaryReply reply = {}) = 0;
    // A null handler removes the channel's handler.
    virtual void setMessageHandler(const QString &channel, BinaryMessageHandler handler) = 0;
};

// A messenger with nobody on the other side, for channels made before (or without) a
// host: every message is answered "not handled", on the main thread, later; handlers
// set on it never run. Lives for the process.
BinaryMessenger *unconnectedMessenger();

// The two ends of the in-process messenger: the host's and App's. Create it on the
// main thread and keep it alive while either side uses it.
class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(QObject *parent = nullptr);
    ~Engine() override;

    BinaryMessenger *hostMessenger();
    BinaryMessenger *appMessenger();

    // Replies sent twice by a handler: a programming error. Counted process-wide
    // so tests can check for it; the second reply is dropped.
    static int duplicateReplies();

private:
    class Endpoint;
    std::shared_ptr<Endpoint> m_host;
    std::shared_ptr<Endpoint> m_app;
};

} // namespace mv
