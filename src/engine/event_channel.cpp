/*
 * Runs an event stream on top of the method-call protocol. The receiving side installs a message
 * handler and sends the call "listen"; the sending side's handler passes an EventSink to onListen,
 * and what the sink sends comes back as messages on the same channel name. A success envelope is
 * an event, an error envelope a stream error, and an empty message the end. Both sides check
 * shared state before acting, so a cancelled stream goes quiet. The messenger is a plain pointer
 * and must outlive both.
 */
#include "engine/event_channel.h"

#include <QtDebug>

#include <map>
#include <mutex>

namespace mv {

// Copies of a sink share this with the stream handler, which clears `active` to silence them
// together. The flag is atomic because a sink may send from another thread.
struct EventSink::State {
    QString channel;
    BinaryMessenger *messenger = nullptr;
    std::atomic<bool> active{true};

    void send(const QByteArray &bytes) const {
        if (active.load())
            messenger->send(channel, bytes);
    }
};

void EventSink::success(const Value &event) const {
    if (m_state)
        m_state->send(codec::encodeSuccessEnvelope(event));
}

void EventSink::error(const QString &code, const QString &message, const Value &details) const {
    if (m_state)
        m_state->send(codec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() const {
    // Zero bytes decode as notImplemented, which the receiver takes as the end of the stream and
    // passes to onDone.
    if (m_state)
        m_state->send(QByteArray());
}

bool EventSink::active() const { return m_state && m_state->active.load(); }

// No messenger (App without a host): every call is answered "not handled".
EventChannel::EventChannel(QString name, BinaryMessenger *messenger)
    : m_name(std::move(name)), m_messenger(messenger ? messenger : unconnectedMessenger()) {}

void EventChannel::setStreamHandler(StreamHandler handler) const {
    if (!handler.onListen) {
        MethodChannel(m_name, m_messenger).setMethodCallHandler({});
        return;
    }
    // The current sink; replaced on every listen, switched off on cancel.
    auto current = std::make_shared<std::shared_ptr<EventSink::State>>();
    const QString channel = m_name;
    BinaryMessenger *messenger = m_messenger;
    // The messenger may copy this handler, so `current` points to a shared slot: a later "cancel"
    // then sees the sink that an earlier "listen" stored.
    MethodChannel(m_name, m_messenger)
        .setMethodCallHandler([current, channel, messenger, handler](const MethodCall &call, MethodResult result) {
            if (call.method == QLatin1String("listen")) {
                // A second listen without a cancel ends the old stream first, so the handler has
                // at most one stream open. onCancel gets a default Value, as no cancel call
                // supplied arguments.
                if (*current) {
                    (*current)->active = false;
                    if (handler.onCancel)
                        handler.onCancel(Value());
                }
                auto state = std::make_shared<EventSink::State>();
                state->channel = channel;
                state->messenger = messenger;
                *current = state;
                std::optional<StreamError> refused = handler.onListen(call.arguments, EventSink(state));
                if (refused) {
                    // The handler may have kept a copy of the sink, so it is switched off too.
                    // onCancel is not called for a refused listen.
                    state->active = false;
                    current->reset();
                    result.error(refused->code, refused->message, refused->details);
                } else {
                    result.success();
                }
            } else if (call.method == QLatin1String("cancel")) {
                if (!*current) {
                    result.error(QStringLiteral("error"), QStringLiteral("No active stream to cancel"));
                    return;
                }
                (*current)->active = false;
                // Cleared before onCancel runs: if that throws, the caller gets an error, but the
                // next listen finds no stream to cancel again.
                current->reset();
                if (handler.onCancel)
                    handler.onCancel(call.arguments);
                result.success();
            } else {
                result.notImplemented();
            }
        });
}

struct EventSubscription::State {
    QString channel;
    BinaryMessenger *messenger = nullptr;
    bool cancelled = false;
};

namespace {
// The live subscription of each (messenger, channel): an older subscription that
// ends after a newer one started must not take the newer one's handler away.
std::mutex g_currentMutex;
std::map<std::pair<BinaryMessenger *, QString>, std::weak_ptr<EventSubscription::State>> g_current;
} // namespace

EventSubscription::~EventSubscription() { cancel(); }

// Acts once. If a newer listen has taken over the map entry, it stops after marking itself, as the
// handler and the remote stream now belong to that one. `cancelled` is a plain bool, so call this
// on the thread that delivers events.
void EventSubscription::cancel() {
    if (!m_state || m_state->cancelled)
        return;
    m_state->cancelled = true;
    {
        std::lock_guard lock(g_currentMutex);
        auto it = g_current.find({m_state->messenger, m_state->channel});
        if (it == g_current.end() || it->second.lock() != m_state)
            return;
        g_current.erase(it);
    }
    m_state->messenger->setMessageHandler(m_state->channel, {});
    m_state->messenger->send(m_state->channel, codec::encodeMethodCall({QStringLiteral("cancel"), Value()}));
}

std::unique_ptr<EventSubscription> EventChannel::listen(const Value &arguments,
                                                        std::function<void(const Value &)> onEvent,
                                                        std::function<void(const StreamError &)> onError,
                                                        std::function<void()> onDone) const {
    auto state = std::make_shared<EventSubscription::State>();
    state->channel = m_name;
    state->messenger = m_messenger;
    std::weak_ptr<EventSubscription::State> weak = state;
    {
        std::lock_guard lock(g_currentMutex);
        g_current[{m_messenger, m_name}] = state;
    }
    // The handler goes in before "listen" is sent, so the first event finds it in place.
    m_messenger->setMessageHandler(
        m_name, [weak, onEvent, onError, onDone](const QByteArray &message, BinaryReply reply) {
            reply(QByteArray());
            // `s` keeps the state alive through the callbacks, even if one of them destroys the
            // subscription.
            auto s = weak.lock();
            if (!s || s->cancelled)
                return;
            MethodReply event;
            try {
                event = codec::decodeEnvelope(message);
            } catch (const CodecError &e) {
                qWarning("Murnavelle engine: malformed event on %s: %s", qPrintable(s->channel), e.what());
                return;
            }
            switch (event.kind) {
            case MethodReply::Kind::success:
                if (onEvent)
                    onEvent(event.value);
                break;
            case MethodReply::Kind::error:
                if (onError)
                    onError({event.code, event.message, event.details});
                break;
            case MethodReply::Kind::notImplemented:
                if (onDone)
                    onDone();
                break;
            }
        });
    m_messenger->send(m_name, codec::encodeMethodCall({QStringLiteral("listen"), arguments}),
                      [name = m_name](const QByteArray &bytes) {
                          // A refusal is only logged; onError is for errors sent as events.
                          try {
                              MethodReply r = codec::decodeEnvelope(bytes);
                              if (r.isError())
                                  qWarning("Murnavelle engine: listen on %s refused: %s", qPrintable(name),
                                           qPrintable(r.message));
                          } catch (const CodecError &) {
                          }
                      });
    return std::unique_ptr<EventSubscription>(new EventSubscription(state));
}

} // namespace mv
