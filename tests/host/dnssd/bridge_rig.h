#pragma once
// The real bridge on an engine of its own, driven from App's end of the channels.

#include "avahi_rig.h"

#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/dnssd/bonjour_bridge.h"

#include "mv_test/async.h"

#include <memory>
#include <vector>

namespace mv::test {

struct BridgeRig {
    Engine engine;
    std::shared_ptr<host::BonjourBridge> bridge = host::BonjourBridge::registerBridge(engine.hostMessenger());
    MethodChannel channel{QStringLiteral("murnavelle/bonjour"), engine.appMessenger()};
    std::vector<ValueMap> events;
    std::unique_ptr<EventSubscription> subscription;

    void listen() {
        subscription = EventChannel(QStringLiteral("murnavelle/bonjour/events"), engine.appMessenger())
                           .listen(Value(), [this](const Value &event) {
                               if (const ValueMap *map = event.map())
                                   events.push_back(*map);
                           });
    }

    MethodReply call(const QString &method, const Value &arguments = {}) {
        return runSync(channel.invokeMethod(method, arguments));
    }

    MethodReply publish(const QString &name, int port, const Value &txt = {}) {
        ValueMap args{{"name", name}, {"port", port}};
        if (!txt.isNull())
            args.emplace_back(Value("txt"), txt);
        return call(QStringLiteral("publish"), args);
    }

    // The events of one kind ("found", "lost") for one instance name, in order.
    std::vector<ValueMap> of(const QString &kind, const QString &name) const {
        std::vector<ValueMap> out;
        for (const ValueMap &e : events) {
            const Value map(e);
            if (map["event"] == Value(kind) && map["service"] == Value(name))
                out.push_back(e);
        }
        return out;
    }

    bool waitFor(const std::function<bool()> &condition, int seconds = 20) {
        return processEventsUntil(condition, std::chrono::seconds(seconds));
    }
    bool waitForFound(const QString &name, std::size_t count = 1, int seconds = 20) {
        return waitFor([&] { return of(QStringLiteral("found"), name).size() >= count; }, seconds);
    }
};

// A foreign instance published by the daemon's own tool; its TXT entries are given as
// bytes through the shell, so that they need not be valid UTF-8.
inline std::unique_ptr<GroupProcess> publishForeign(const QString &name, int port, const QString &txtShellWords) {
    auto process = std::make_unique<GroupProcess>(
        QStringLiteral("bash"),
        QStringList{"-c", QStringLiteral("exec avahi-publish -s \"$0\" _murnavelle._tcp %1 %2").arg(port).arg(txtShellWords),
                    name});
    EXPECT_TRUE(process->waitForOutput(QStringLiteral("Established"))) << process->output().toStdString();
    return process;
}

} // namespace mv::test
