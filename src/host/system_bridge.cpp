#include "host/system_bridge.h"

#include "engine/event_channel.h"
#include "engine/method_channel.h"

namespace mv::host {

void MacSystemBridge::registerBridge(BinaryMessenger *messenger) {
    MethodChannel(QStringLiteral("murnavelle/macos"), messenger)
        .setMethodCallHandler([](const MethodCall &, MethodResult result) { result.notImplemented(); });
    EventChannel(QStringLiteral("murnavelle/macos/events"), messenger)
        .setStreamHandler({[](const Value &, EventSink) { return std::optional<StreamError>(); }, nullptr});
    MethodChannel(QStringLiteral("murnavelle/library"), messenger)
        .setMethodCallHandler([](const MethodCall &, MethodResult result) { result.notImplemented(); });
}

} // namespace mv::host
