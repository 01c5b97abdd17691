/*
 * Runs one download on the host and ties its events, cancellation and reply together with a fresh
 * token. The event listener and the cancel callback are both in place before the call goes out, so
 * neither early progress nor an early cancel is lost. Cancelling only launches a second host call;
 * the coroutine still waits for the reply to the first, and that reply settles the outcome. Events
 * reach the caller's callbacks only until the reply is handled.
 */
#include "app/services/explorer/host_download.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/data/models/uuid.h"
#include "app/services/platform/mac_system.h"
#include "engine/method_channel.h"

#include <QObject>
#include <QPointer>

#include <optional>
#include <utility>

namespace mv {

namespace {

// Disconnects when it goes, whichever way the coroutine leaves.
struct EventListener {
    QMetaObject::Connection connection;
    // Also runs after the explicit disconnect in runHostDownload; disconnecting a second time does
    // nothing.
    ~EventListener() { QObject::disconnect(connection); }
};

struct EventSinks {
    QString token;
    CopyProgress progress;
    SourceDigest onSourceDigest;
};

void deliver(const EventSinks &sinks, const Value &event)
{
    const QString *type = event["type"].string();
    const QString *token = event["token"].string();
    // The signal carries events of other types and of other downloads too; the token picks out
    // this one's.
    if (!type || *type != QLatin1String("download") || !token || *token != sinks.token)
        return;
    const std::optional<std::int64_t> done = event["done"].integer();
    if (!done)
        return;
    // Returns even when nobody wants the digest, so a digest event is never counted as progress.
    if (const QString *digest = event["blake3"].string()) {
        if (sinks.onSourceDigest)
            sinks.onSourceDigest(*digest, *done);
        return;
    }
    // An event without an integer total is dropped, not reported with a made-up one.
    const std::optional<std::int64_t> total = event["total"].integer();
    if (total && sinks.progress)
        sinks.progress(*done, *total);
}

Value tokenArgument(const QString &token) { return Value(ValueMap{{"token", token}}); }

// The strings are taken by value because the launched coroutine can outlive the callback that
// started it.
QCoro::Task<> cancelOnHost(MacSystem &system, QString method, QString token)
{
    QCoro::Task<MethodReply> call = system.channel().invokeMethod(method, tokenArgument(token));
    const MethodReply reply = co_await std::move(call);
    // A download that ended meanwhile has nothing to cancel; the copy's reply decides.
    if (reply.isError())
        Log::w(QStringLiteral("download"), QStringLiteral("%1: %2").arg(method, reply.message));
}

// Plain functions, not lambdas inside the coroutine: GCC 12 may destroy a coroutine's
// captured parameters twice.
QMetaObject::Connection listenForDownload(MacSystem &system, const QString &downloadToken,
                                          const CopyProgress &progress, const SourceDigest &onSourceDigest)
{
    EventSinks sinks{downloadToken, progress, onSourceDigest};
    // The lambda owns copies of the callbacks. With the system as context object, the connection
    // also ends when the system is destroyed.
    return QObject::connect(&system, &MacSystem::event, &system,
                            [sinks = std::move(sinks)](const Value &event) { deliver(sinks, event); });
}

bool addHostCancel(MacSystem &system, CancelToken &token, const QString &cancelMethod, const QString &downloadToken)
{
    // The callback stays on the token after the copy; the host end may be gone by then.
    QPointer<MacSystem> host(&system);
    return token.addCallback([host, cancelMethod, downloadToken] {
        if (host)
            launch(cancelOnHost(*host, cancelMethod, downloadToken), QStringLiteral("download"));
    });
}

ValueMap withToken(ValueMap arguments, const QString &downloadToken)
{
    arguments.set(Value(QStringLiteral("token")), Value(downloadToken));
    return arguments;
}

} // namespace

QCoro::Task<> runHostDownload(MacSystem &system, HostDownloadCall call, CopyProgress progress,
                              std::shared_ptr<CancelToken> token, SourceDigest onSourceDigest,
                              std::function<void(const Value &reply)> settle)
{
    const QString downloadToken = newUuid();
    EventListener listener;
    listener.connection = listenForDownload(system, downloadToken, progress, onSourceDigest);
    // A refused callback means the token is cancelled already, so the host is never called; the
    // listener disconnects as the exception leaves.
    if (token && !addHostCancel(system, *token, call.cancelMethod, downloadToken))
        throw CopyCancelled();
    const Value arguments(withToken(call.arguments, downloadToken));
    QCoro::Task<MethodReply> invoking = system.channel().invokeMethod(call.method, arguments);
    const MethodReply reply = co_await std::move(invoking);
    // Done before `settle`, so no progress is reported while the finished file is being handled.
    QObject::disconnect(listener.connection);
    // Tested before the cancel check: a missing handler is reported as such even when the token
    // was cancelled.
    if (reply.isNotImplemented())
        throw NotImplementedError(system.channel().name(), call.method);
    if (reply.isError()) {
        // Once the token is cancelled, an error reply counts as the cancellation whatever its
        // message says.
        if (token && token->cancelled())
            throw CopyCancelled();
        QString message = reply.message;
        if (message.isEmpty())
            message = call.failureText;
        throw FileSystemError(message, call.entryPath, 0);
    }
    if (settle)
        settle(reply.value);
    // A cancel can arrive too late to stop the host. `settle` has run by then, so a caller that
    // catches CopyCancelled here may find the file already moved.
    if (token && token->cancelled())
        throw CopyCancelled();
}

} // namespace mv
