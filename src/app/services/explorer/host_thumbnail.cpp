/*
 * Asks the host for one preview over the method channel and sorts its reply into bytes, an empty
 * result or an exception.
 */
#include "app/services/explorer/host_thumbnail.h"

#include "app/services/platform/mac_system.h"
#include "engine/method_channel.h"

namespace mv {

QCoro::Task<std::optional<QByteArray>> hostThumbnail(MacSystem &system, QString method, Value arguments)
{
    QCoro::Task<MethodReply> call = system.channel().invokeMethod(method, arguments);
    const MethodReply reply = co_await std::move(call);
    if (reply.isNotImplemented())
        throw NotImplementedError(system.channel().name(), method);
    if (!reply.isSuccess())
        co_return std::nullopt;
    // A success whose value is not bytes also ends as none.
    if (const QByteArray *bytes = reply.value.bytes())
        co_return *bytes;
    co_return std::nullopt;
}

} // namespace mv
