/*
 * Turns raw channel messages into method calls with typed answers. On the calling side,
 * invokeMethod encodes and sends the call, then suspends until PendingReply has the bytes, and
 * invoke maps the decoded reply to a value or an exception. On the handling side, the message
 * handler decodes the call and gives the user's handler a MethodResult, whose shared State tracks
 * whether an answer was given. Answers travel as a success envelope, an error envelope, or empty
 * bytes for "not implemented".
 */
#include "engine/method_channel.h"

#include <QtDebug>

#include <coroutine>
#include <mutex>

namespace mv {

// The base is initialised before the members, so the text is built while `c` and `m` still hold
// their values. Code "malformed" with message "x" gives "malformed: x".
ChannelError::ChannelError(QString c, QString m, Value d)
    : std::runtime_error(QStringLiteral("%1: %2").arg(c, m).toStdString()), code(std::move(c)), message(std::move(m)),
      details(std::move(d)) {}

NotImplementedError::NotImplementedError(const QString &c, const QString &m)
    : std::runtime_error(QStringLiteral("No implementation found for method %1 on channel %2").arg(m, c).toStdString()),
      channel(c), method(m) {}

struct MethodResult::State {
    QString channel;
    QString method;
    BinaryReply reply;
    std::atomic<bool> answered{false};

    // Runs when the last MethodResult copy goes, so a handler that keeps a copy can still answer
    // after it has returned.
    ~State() {
        if (!answered.exchange(true) && reply)
            reply(codec::encodeErrorEnvelope(QStringLiteral("no_reply"),
                                             QStringLiteral("The handler of %1 ended without answering").arg(method)));
    }

    void send(const QByteArray &bytes) {
        if (answered.exchange(true)) {
            qCritical("Murnavelle engine: %s on %s answered twice; the second answer was dropped",
                      qPrintable(method), qPrintable(channel));
            reply(bytes); // Passed on so the messenger counts the duplicate too.
            return;
        }
        reply(bytes);
    }
};

void MethodResult::success(const Value &value) const { m_state->send(codec::encodeSuccessEnvelope(value)); }

void MethodResult::error(const QString &code, const QString &message, const Value &details) const {
    m_state->send(codec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const { m_state->send(QByteArray()); }

bool MethodResult::answered() const { return m_state->answered.load(); }

namespace {

// A reply that may arrive before or after the caller suspends, on another thread
// than the one that asked; the caller resumes on the thread that delivered it.
struct PendingReply {
    std::mutex mutex;
    bool ready = false;
    QByteArray bytes;
    std::coroutine_handle<> waiter;

    void set(const QByteArray &b) {
        std::coroutine_handle<> h;
        {
            // Caller first: `waiter` is set, and is resumed below. Reply first: `waiter` is empty,
            // and await_suspend later sees `ready` and does not suspend. The mutex forces one of
            // these two orders, so no wake-up is lost.
            std::lock_guard lock(mutex);
            ready = true;
            bytes = b;
            h = std::exchange(waiter, {});
        }
        // Resumed outside the lock, because the coroutine's next stretch of code runs inside
        // resume().
        if (h)
            h.resume();
    }
};

// Holds a plain pointer: the awaiting frame owns the reply. (A temporary with a
// destructor inside a co_await expression is destroyed twice by GCC 12.)
struct PendingAwaiter {
    PendingReply *p;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(p->mutex);
        if (p->ready)
            return false;
        p->waiter = h;
        return true;
    }
    QByteArray await_resume() const { return p->bytes; }
};

} // namespace

// No messenger (App without a host): every call is answered "not handled".
MethodChannel::MethodChannel(QString name, BinaryMessenger *messenger)
    : m_name(std::move(name)), m_messenger(messenger ? messenger : unconnectedMessenger()) {}

QCoro::Task<MethodReply> MethodChannel::invokeMethod(QString method, Value arguments) const {
    auto pending = std::make_shared<PendingReply>();
    // Copied into the coroutine frame, since the MethodChannel may be gone by the time the reply
    // arrives.
    const QString channel = m_name;
    m_messenger->send(channel, codec::encodeMethodCall({method, std::move(arguments)}),
                      [pending](const QByteArray &bytes) { pending->set(bytes); });
    PendingAwaiter awaiter{pending.get()};
    const QByteArray bytes = co_await awaiter;
    // Empty bytes decode as notImplemented, and undecodable ones become an error reply, so the
    // awaiting caller gets a MethodReply instead of a CodecError.
    try {
        co_return codec::decodeEnvelope(bytes);
    } catch (const CodecError &e) {
        co_return MethodReply::error(QStringLiteral("malformed"),
                                     QStringLiteral("Malformed reply on %1: %2").arg(channel, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<Value> MethodChannel::invoke(QString method, Value arguments) const {
    const QString channel = m_name;
    // `method` is passed as a copy, because the exception below still needs it after the reply.
    MethodReply reply = co_await invokeMethod(method, std::move(arguments));
    switch (reply.kind) {
    case MethodReply::Kind::success:
        co_return std::move(reply.value);
    case MethodReply::Kind::error:
        throw ChannelError(reply.code, reply.message, reply.details);
    case MethodReply::Kind::notImplemented:
        break;
    }
    throw NotImplementedError(channel, method);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    const QString channel = m_name;
    m_messenger->setMessageHandler(
        m_name, [channel, handler = std::move(handler)](const QByteArray &message, BinaryReply reply) {
            MethodCall call;
            try {
                call = codec::decodeMethodCall(message);
            } catch (const CodecError &e) {
                reply(codec::encodeErrorEnvelope(QStringLiteral("malformed"),
                                                 QStringLiteral("Malformed call: %1").arg(QString::fromUtf8(e.what()))));
                return;
            }
            auto state = std::make_shared<MethodResult::State>();
            state->channel = channel;
            state->method = call.method;
            state->reply = std::move(reply);
            MethodResult result(state);
            // Caught here rather than in the messenger: if the exception unwound past `result` and
            // the handler had kept no copy, the caller would get "no_reply" without the text.
            // After an answer there is nothing left to send, so the exception is at most logged.
            try {
                handler(call, result);
            } catch (const std::exception &e) {
                if (!result.answered())
                    result.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
                else
                    qCritical("Murnavelle engine: %s threw after answering: %s", qPrintable(call.method), e.what());
            } catch (...) {
                if (!result.answered())
                    result.error(QStringLiteral("error"), QStringLiteral("unknown error"));
            }
        });
}

} // namespace mv
