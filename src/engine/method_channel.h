#pragma once

#include "engine/codec.h"
#include "engine/messenger.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace mv {

// An error answer from the other side, as an exception for callers that prefer one.
class ChannelError : public std::runtime_error {
public:
    ChannelError(QString code, QString message, Value details = {});
    QString code;
    QString message;
    Value details;
};

// Nobody on the other side handles the channel or the method.
class NotImplementedError : public std::runtime_error {
public:
    NotImplementedError(const QString &channel, const QString &method);
    QString channel;
    QString method;
};

// The handler's side of one call. Copies share one answer: the first call of
// success/error/notImplemented answers, a second one is a programming error that is
// reported and dropped. A call never answered is answered with the error "no_reply".
class MethodResult {
public:
    void success(const Value &value = {}) const;
    void error(const QString &code, const QString &message, const Value &details = {}) const;
    void notImplemented() const;
    bool answered() const;

private:
    friend class MethodChannel;
    struct State;
    explicit MethodResult(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

using MethodCallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

class MethodChannel {
public:
    MethodChannel(QString name, BinaryMessenger *messenger);

    const QString &name() const { return m_name; }

    // Resolves on the messenger's main thread, after this call has returned.
    QCoro::Task<MethodReply> invokeMethod(QString method, Value arguments = {}) const;
    // The same, throwing ChannelError or NotImplementedError for the two failures.
    QCoro::Task<Value> invoke(QString method, Value arguments = {}) const;

    // A handler that throws answers the caller with the error "error" and its text.
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    QString m_name;
    BinaryMessenger *m_messenger;
};

} // namespace mv
