// The Devices tab under an announcement flood, through the whole chain: peer
// discovery on a loopback port of its own, the sources built from its peers, the
// remembered devices on a real preference file, and the tab's source list.

#include "devices_rig.h"

#include "app/services/discovery/peer_discovery.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/source_list.h"
#include "engine/messenger.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"

#include <QFile>
#include <QUdpSocket>

#include <memory>
#include <vector>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

const QString kBroadcast = QStringLiteral("127.255.255.255");

quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0);
    return probe.localPort();
}

qint64 residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

QByteArray announce(const QString &id, const QString &name) {
    return QStringLiteral("MURNAVELLE/1|%1|%2|linux|5580|0").arg(id, name).toUtf8();
}

class DevicesFloodTest : public DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        container.overrideWith(peersProvider, [this](ProviderContainer &) { return makePeersProvider(&discovery); });
        container.overrideWith(explorerSourcesProvider, [this](ProviderContainer &c) {
            auto peers = c.watch(peersProvider);
            auto provider = std::make_unique<ComputedProvider<QList<ExplorerSource>>>([peers = peers.get(), this] {
                SourceInputs in;
                in.peers = peers->state().value.value_or(QList<Peer>());
                return buildSources(in, cache);
            });
            provider->watchInput(std::move(peers));
            provider->rebuild();
            return provider;
        });
        // Seven addresses of the flood (as many peers as discovery keeps from them fill
        // most of its list) and one of the genuine peer.
        for (int k = 0; k <= kFloodAddresses; ++k) {
            auto socket = std::make_unique<QUdpSocket>();
            ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + k)), 0));
            senders.push_back(std::move(socket));
        }
    }

    void send(int sender, const QByteArray &datagram) {
        ASSERT_EQ(senders[std::size_t(sender)]->writeDatagram(datagram, QHostAddress(kBroadcast), port),
                  datagram.size());
    }

    // `count` announcements of 1,000 ids, each with a long name of its own, 200 in a
    // second of discovery's time; the genuine peer twice a second.
    void flood(int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const QString name = QString(230, QLatin1Char('W')) + QStringLiteral(" %1").arg(i);
            send(i % kFloodAddresses, announce(QStringLiteral("spoof%1").arg(i % 1000), name));
            if (i % 100 == 0)
                genuine();
            if (i % 4 == 3)
                discoveryClock.advance(20ms);
            if (i % 20 == 19) {
                // As the program's event loop turns: posted events, rows let go of, time.
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                advance(100);
            }
        }
    }
    void genuine() { send(kFloodAddresses, announce(QStringLiteral("genuine"), QStringLiteral("Genuine"))); }

    // Lets what was sent so far be read and shown. A peer of its own, announced last
    // from the genuine peer's address (which has room for it), is found once discovery
    // has read everything before it; then `uiMs` of the tab's time pass, with posted
    // events and the rows let go of.
    void drain(const QString &marker, int uiMs) {
        int turns = 0;
        const bool read = waitFor([&] {
            if (turns++ % 50 == 0) // again now and then, should the socket have dropped it
                send(kFloodAddresses, announce(marker, marker));
            for (const QString &message : logMessages(QStringLiteral("discovery")))
                if (message.startsWith(QStringLiteral("found %1 at ").arg(marker)))
                    return true;
            return false;
        });
        ASSERT_TRUE(read) << "discovery did not read the announcements up to " << marker.toStdString();
        for (int t = 0; t < uiMs; t += 20) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            advance(20);
        }
    }

    static constexpr int kFloodAddresses = 7;
    Engine engine;
    FakeClock discoveryClock;
    const quint16 port = freeUdpPort();
    PeerDiscovery discovery{PeerDiscovery::Options{port, QStringList{kBroadcast}, {}, &discoveryClock,
                                                   engine.appMessenger(), {}}};
    BackendCache cache;
    std::vector<std::unique_ptr<QUdpSocket>> senders;
};

TEST_F(DevicesFloodTest, AFloodOfChangingNamesIsFollowedInPlaceAndLeavesNoMemoryBehind) {
    DevicesTab *tab = openTab();
    ASSERT_TRUE(tab);
    runSync(discovery.start(false, false, QStringLiteral("self"), QStringLiteral("Desk"), 5580));
    genuine();
    waitFor([&] { return tab->sourceList()->row(QStringLiteral("peer:genuine")) != nullptr; });
    const QPointer<SourceRow> genuineRow = tab->sourceList()->row(QStringLiteral("peer:genuine"));
    ASSERT_TRUE(genuineRow);

    // A first wave settles what the process allocates once.
    flood(0, 2000);
    ASSERT_NO_FATAL_FAILURE(drain(QStringLiteral("mark1"), 500));
    const qint64 before = residentKb();

    flood(2000, 10000);
    // The flood has ended: what it cost must be given back, not kept.
    ASSERT_NO_FATAL_FAILURE(drain(QStringLiteral("mark2"), 1500));
    const qint64 after = residentKb();

    EXPECT_TRUE(genuineRow) << "the genuine peer's row was made anew instead of kept";
    const QList<SourceRow *> rows = tab->sourceList()->rows();
    EXPECT_GT(rows.size(), 8);
    for (SourceRow *row : rows) {
        const auto *name = row->findChild<TextLabel *>(QStringLiteral("sourceName"));
        ASSERT_TRUE(name);
        EXPECT_LE(name->text().size(), 80) << "a long name is cut before it is laid out";
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - before, 40 * 1024) << "RSS " << before / 1024 << " MB before the flood, " << after / 1024
                                         << " MB after it";
#endif
    std::printf("RSS %lld MB before the flood, %lld MB after it\n", before / 1024, after / 1024);
    runSync(discovery.stop());
}

} // namespace
