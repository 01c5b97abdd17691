#pragma once
// Peer discovery on a loopback broadcast port of its own: nodes (each with its own
// engine, as separate programs have), a raw socket on the same port that hears and
// sends datagrams, and a recording stand-in for the host's DNS-SD bridge.

#include "app/core/log.h"
#include "app/services/discovery/peer_discovery.h"
#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

namespace mv::test {

inline const QString kLoopbackBroadcast = QStringLiteral("127.255.255.255");

// A UDP port free now; discovery sockets share it with each other.
inline quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0);
    return probe.localPort();
}

// One instance of the application as far as discovery goes.
struct Node {
    Engine engine;
    PeerDiscovery discovery;
    std::vector<QList<Peer>> published;

    Node(quint16 port, Clock &clock)
        : discovery(PeerDiscovery::Options{port, QStringList{kLoopbackBroadcast}, {}, &clock, engine.appMessenger(), {}}) {
        QObject::connect(&discovery, &PeerDiscoveryApi::peersChanged, &discovery,
                         [this](const QList<Peer> &peers) { published.push_back(peers); });
    }

    void start(bool announce, bool password, const QString &id, const QString &name, int port = 5580) {
        runSync(discovery.start(announce, password, id, name, port));
    }
    void stop() { runSync(discovery.stop()); }

    std::optional<Peer> peer(const QString &id) const {
        for (const Peer &p : discovery.current())
            if (p.id == id)
                return p;
        return std::nullopt;
    }
    bool waitForPeer(const QString &id, const std::function<bool(const Peer &)> &also = {}) {
        return processEventsUntil([&] {
            const std::optional<Peer> p = peer(id);
            return p && (!also || also(*p));
        });
    }
};

// A socket on the discovery port: what it hears, and datagrams sent from it.
struct Wire {
    QUdpSocket socket;
    std::vector<QByteArray> heard;

    explicit Wire(quint16 port) {
        QString error;
        const int fd = bindDiscoverySocket(port, &error);
        EXPECT_GE(fd, 0) << error.toStdString();
        EXPECT_TRUE(socket.setSocketDescriptor(fd, QAbstractSocket::BoundState));
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams())
                heard.push_back(socket.receiveDatagram().data());
        });
    }
    void send(const QByteArray &datagram) {
        EXPECT_EQ(socket.writeDatagram(datagram, QHostAddress(kLoopbackBroadcast), socket.localPort()),
                  datagram.size());
    }
    // Datagrams heard that begin with `start`.
    std::vector<QByteArray> heardStarting(const QByteArray &start) const {
        std::vector<QByteArray> out;
        for (const QByteArray &d : heard)
            if (d.startsWith(start))
                out.push_back(d);
        return out;
    }
};

// Stands in for the host's bridge on "murnavelle/bonjour": records the calls and the
// listens, answers each call with `answer`, and sends events when told.
struct RecordingBonjour {
    std::vector<MethodCall> calls;
    std::optional<EventSink> sink;
    int listens = 0;
    int cancels = 0;
    std::function<void(const MethodCall &, MethodResult)> answer = [](const MethodCall &, MethodResult r) {
        r.success();
    };

    explicit RecordingBonjour(BinaryMessenger *host) {
        MethodChannel(QStringLiteral("murnavelle/bonjour"), host)
            .setMethodCallHandler([this](const MethodCall &call, MethodResult result) {
                calls.push_back(call);
                answer(call, result);
            });
        EventChannel(QStringLiteral("murnavelle/bonjour/events"), host)
            .setStreamHandler({[this](const Value &, EventSink s) {
                                   sink = s;
                                   ++listens;
                                   return std::optional<StreamError>();
                               },
                               [this](const Value &) {
                                   ++cancels;
                                   sink.reset();
                               }});
    }
    QStringList methods() const {
        QStringList out;
        for (const MethodCall &c : calls)
            out << c.method;
        return out;
    }
    void send(const Value &event) {
        ASSERT_TRUE(sink.has_value()) << "nobody listens";
        sink->success(event);
    }
};

inline ValueMap found(const QString &service, const Value &host, const Value &port, const Value &txt) {
    ValueMap event{{"event", "found"}, {"service", service}};
    if (!host.isNull())
        event.emplace_back(Value("host"), host);
    if (!port.isNull())
        event.emplace_back(Value("port"), port);
    if (!txt.isNull())
        event.emplace_back(Value("txt"), txt);
    return event;
}

} // namespace mv::test
