#pragma once

#include "engine/method_channel.h"

#include <functional>
#include <memory>
#include <optional>

namespace mv {

// The sending side of one listen. Usable from any thread; after the listener
// cancelled (or listened again) it sends nothing.
class EventSink {
public:
    EventSink() = default;
    void success(const Value &event) const;
    void error(const QString &code, const QString &message, const Value &details = {}) const;
    void endOfStream() const;
    bool active() const;

private:
    friend class EventChannel;
    struct State;
    explicit EventSink(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    std::shared_ptr<State> m_state;
};

struct StreamError {
    QString code;
    QString message;
    Value details;
};

struct StreamHandler {
    // Called when the other side starts listening. An error refuses the listen.
    std::function<std::optional<StreamError>(const Value &arguments, EventSink sink)> onListen;
    std::function<void(const Value &arguments)> onCancel;
};

// Ends its listen when destroyed.
class EventSubscription {
public:
    struct State; // opaque
    ~EventSubscription();
    void cancel();

private:
    friend class EventChannel;
    explicit EventSubscription(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    std::shared_ptr<State> m_state;
};

class EventChannel {
public:
    EventChannel(QString name, BinaryMessenger *messenger);

    const QString &name() const { return m_name; }

    // Sending side.
    void setStreamHandler(StreamHandler handler) const;

    // Receiving side. Events arrive on the main thread while the subscription lives;
    // a new listen on the same channel replaces the previous one.
    std::unique_ptr<EventSubscription> listen(const Value &arguments, std::function<void(const Value &)> onEvent,
                                              std::function<void(const StreamError &)> onError = {},
                                              std::function<void()> onDone = {}) const;

private:
    QString m_name;
    BinaryMessenger *m_messenger;
};

} // namespace mv
