// Trust and sessions as phones of each generation answer them, on libimobiledevice
// against the fake muxer's phones: current ones that no longer know ValidatePair and
// refuse old TLS, an iOS 6 phone that still needs both, and the answers a phone gives
// about trust instead of a session.

#include "imd_rig.h"

#include "clock/clock.h"
#include "host/iphone/media_requests.h"
#include "host/usbmux/plist_node.h"
#include "mv_test/b3sum.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

const QString kPhoto = QStringLiteral("DCIM/100APPLE/IMG_0001.HEIC");

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lockdown request names one connection of the fake sent, in order.
QStringList requestsOn(ImdRig &rig, int conn) {
    QStringList out;
    for (const QJsonObject &r : rig.fake->records()) {
        if (r[QStringLiteral("kind")] == QStringLiteral("lockdown") && r[QStringLiteral("conn")].toInt() == conn)
            out << r[QStringLiteral("plist")][QStringLiteral("Request")].toString();
    }
    return out;
}

// The TLS handshakes the fake saw for a phone.
QList<QJsonObject> handshakes(ImdRig &rig, const QString &udid) {
    QList<QJsonObject> out;
    for (const QJsonObject &r : rig.fake->records()) {
        if (r[QStringLiteral("kind")] == QStringLiteral("tls") && r[QStringLiteral("udid")] == udid)
            out << r;
    }
    return out;
}

host::iphone::DeviceRef sessionNow(ImdRig &rig, const std::string &udid) {
    host::iphone::DeviceRef session = 0;
    rig.onQueue(udid, [&](host::iphone::IPhone &p) { session = p.session(); });
    return session;
}

// A phone of each kind, trusted, plugged in and then reached over each link: it is
// named, its roll lists and a photo arrives whole, over TLS it accepts. Each step of
// the session is checked as the fake saw it.
TEST(ImdTrust, EachGenerationStartsItsSessionAsItExpects) {
    struct Row {
        const char *udid;
        const char *ios;      // empty: a phone that gives no version
        const char *tlsMin;   // empty: from TLS 1.0
        const char *link;
        bool validates;       // ValidatePair sent before the session
        QStringList versions; // TLS versions acceptable
    };
    const QStringList modern{QStringLiteral("TLSv1.2"), QStringLiteral("TLSv1.3")};
    const std::vector<Row> rows = {
        {"ios17-usb", "17.5.1", "1.2", "USB", false, modern},
        {"ios17-wifi", "17.5.1", "1.2", "Network", false, modern},
        {"ios17-tls13", "17.5.1", "1.3", "USB", false, {QStringLiteral("TLSv1.3")}},
        {"ios12-tls13-wifi", "12.4", "1.3", "Network", false, {QStringLiteral("TLSv1.3")}},
        {"unknown-tls12", "", "1.2", "USB", false, modern},
        {"ios9", "9.3.5", "", "USB", false, {QStringLiteral("TLSv1")}},
        {"ios6", "6.1.3", "", "USB", true, {QStringLiteral("TLSv1")}},
        {"ios6-wifi", "6.1.3", "", "Network", true, {QStringLiteral("TLSv1")}},
    };
    QTemporaryDir root;
    QTemporaryDir work;
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
    QByteArray photo(300 * 1024 + 7, Qt::Uninitialized);
    QRandomGenerator gen(96);
    for (char &c : photo)
        c = static_cast<char>(gen.bounded(256));
    {
        QFile f(root.filePath(kPhoto));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(photo);
    }
    auto media = std::make_shared<host::iphone::MediaRequests>(
        Clock::system(), host::iphone::MediaRequests::Options{work.filePath(QStringLiteral("iphone-files")), {}});
    ImdRig rig(ImdRig::Phones::Tls, media);
    ASSERT_TRUE(rig.fake->ready());
    rig.start();
    ASSERT_FALSE(rig.call(QStringLiteral("iphone.setAutoWifi"), ValueMap{{"on", true}}).isError());

    for (const Row &row : rows) {
        SCOPED_TRACE(row.udid);
        const QString udid = QString::fromLatin1(row.udid);
        const std::string id = row.udid;
        QJsonObject settings{{"trusted", true}, {"root", root.path()}, {"name", udid + QStringLiteral(" phone")}};
        if (*row.ios)
            settings[QStringLiteral("ios")] = QString::fromLatin1(row.ios);
        if (*row.tlsMin)
            settings[QStringLiteral("tls_min")] = QString::fromLatin1(row.tlsMin);
        const int recordsBefore = rig.fake->records().size();

        // Plugged in: the trust check starts a session, learns the name and switches
        // Wi-Fi sync on.
        rig.attach(udid, QStringLiteral("USB"), settings);
        ASSERT_TRUE(ImdRig::waitFor([&] {
            auto phone = rig.rigPhone(id);
            return phone && phone->wifiEnabled() == true;
        }));
        auto phone = rig.rigPhone(id);
        EXPECT_TRUE(phone->paired());
        EXPECT_EQ(phone->name(), id + " phone");
        if (QLatin1String(row.link) == QLatin1String("Network")) {
            rig.attach(udid, QStringLiteral("Network"));
            rig.detach(udid, QStringLiteral("USB"));
            ASSERT_TRUE(ImdRig::waitFor([&] { return phone->links() == std::vector<std::string>{"wifi"}; }));
        }
        rig.settle(id);

        // The roll lists, and a photo downloads byte for byte.
        const MethodReply scan = rig.call(QStringLiteral("iphone.media"), ValueMap{{"udid", udid}});
        ASSERT_FALSE(scan.isError()) << scan.message.toStdString();
        ASSERT_TRUE(scan.value.list());
        EXPECT_EQ(scan.value.list()->size(), 1u);
        const QString target = work.filePath(udid + QStringLiteral(".HEIC"));
        const MethodReply download = rig.call(
            QStringLiteral("iphone.download"),
            ValueMap{{"udid", udid}, {"path", "100APPLE/IMG_0001.HEIC"}, {"target", target}, {"token", udid}});
        ASSERT_FALSE(download.isError()) << download.message.toStdString();
        EXPECT_TRUE(fileBytes(target) == photo);
        EXPECT_EQ(b3sum(target), b3sum(root.filePath(kPhoto)));

        // Every lockdown connection that started a session asked the type and the
        // version first, validated only where the phone needs it, and nothing paired
        // anew.
        const QList<QJsonObject> records = rig.fake->records().mid(recordsBefore);
        QList<int> sessionConns;
        for (const QJsonObject &r : records) {
            if (r[QStringLiteral("plist")][QStringLiteral("Request")] == QStringLiteral("StartSession"))
                sessionConns << r[QStringLiteral("conn")].toInt();
        }
        ASSERT_GE(sessionConns.size(), 2); // the trust check and the request
        const QStringList opening{QStringLiteral("QueryType"), QStringLiteral("GetValue")};
        for (const int conn : sessionConns) {
            const QStringList sent = requestsOn(rig, conn);
            QStringList expected = opening;
            if (row.validates)
                expected << QStringLiteral("ValidatePair");
            expected << QStringLiteral("StartSession");
            EXPECT_EQ(sent.mid(0, expected.size()), expected) << sent.join(' ').toStdString();
        }
        EXPECT_EQ(rig.lockdown(QStringLiteral("ValidatePair"), udid).isEmpty(), !row.validates);
        EXPECT_TRUE(rig.lockdown(QStringLiteral("Pair"), udid).isEmpty());
        EXPECT_TRUE(rig.fake->requests(QStringLiteral("SavePairRecord")).isEmpty());

        // Sessions and file services alike were encrypted, with a version it takes.
        const QList<QJsonObject> tls = handshakes(rig, udid);
        bool lockdown = false, afc = false;
        for (const QJsonObject &h : tls) {
            EXPECT_FALSE(h.contains(QStringLiteral("refused")))
                << h[QStringLiteral("refused")].toString().toStdString();
            EXPECT_TRUE(row.versions.contains(h[QStringLiteral("version")].toString()))
                << h[QStringLiteral("version")].toString().toStdString();
            lockdown |= h[QStringLiteral("what")] == QStringLiteral("lockdown");
            afc |= h[QStringLiteral("what")] == QStringLiteral("afc");
        }
        EXPECT_TRUE(lockdown && afc);
        rig.detach(udid, QStringLiteral("Network"));
        rig.detach(udid, QStringLiteral("USB"));
    }
}

// What the phone answers about trust, as the user reads it over Wi-Fi: each answer
// a session's start can give has its own sentence, and the next request after the
// answer changes goes through.
TEST(ImdTrust, SessionRefusalsHaveTheirOwnSentences) {
    struct Row {
        const char *error;
        const char *message;
    };
    const Row rows[] = {
        {"InvalidHostID", "Ann doesn't trust this computer yet. Plug it in and tap Trust."},
        {"PairingDialogResponsePending", "Ann is asking whether to trust this computer. Unlock it and tap Trust."},
        {"UserDeniedPairing", "Ann was told not to trust this computer. Unplug it, plug it in again and tap Trust."},
        {"PasswordProtected", "Ann is locked. Unlock it and try again."},
    };
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
    ImdRig rig(ImdRig::Phones::Tls);
    rig.start();
    const QString udid = QStringLiteral("phone-r");
    rig.attach(udid, QStringLiteral("USB"),
               {{"trusted", true}, {"ios", "17.5"}, {"name", "Ann"}, {"root", root.path()}});
    ASSERT_TRUE(ImdRig::waitFor([&] {
        auto phone = rig.rigPhone("phone-r");
        return phone && phone->name() == "Ann";
    }));
    rig.attach(udid, QStringLiteral("Network"));
    rig.detach(udid, QStringLiteral("USB"));
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.rigPhone("phone-r")->links() == std::vector<std::string>{"wifi"}; }));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        rig.control({{"op", "phone"}, {"udid", udid}, {"session_error", row.error}});
        // A link that comes anew replaces the last one and its session.
        const int sessions = rig.lockdown(QStringLiteral("StartSession"), udid).size();
        rig.attach(udid, QStringLiteral("Network"));
        ASSERT_TRUE(ImdRig::waitFor([&] { return sessionNow(rig, "phone-r") == 0; }));
        const MethodReply refused = rig.children(udid);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.message, QString::fromLatin1(row.message));
        rig.control({{"op", "phone"}, {"udid", udid}, {"session_error", QJsonValue()}});
        const MethodReply listed = rig.children(udid);
        ASSERT_FALSE(listed.isError()) << listed.message.toStdString();
        EXPECT_EQ(listed.value, Value(ValueList{QStringLiteral("100APPLE")}));
        EXPECT_EQ(rig.lockdown(QStringLiteral("StartSession"), udid).size(), sessions + 2);
    }
    EXPECT_TRUE(rig.lockdown(QStringLiteral("ValidatePair"), udid).isEmpty());
}

// A phone plugged in for the first time: the question waits on its screen, the user
// says no, then yes. Each state has its sentence over Wi-Fi, and the accepted pairing
// is saved with the phone's Wi-Fi address although the phone drops its USB link the
// moment the user taps Trust.
TEST(ImdTrust, PairingPendingDeniedThenAccepted) {
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
    ImdRig rig(ImdRig::Phones::Tls);
    rig.start();
    const QString udid = QStringLiteral("phone-p");
    const QString address = QStringLiteral("a4:83:e7:12:34:56");
    const QString asked = QStringLiteral("Murnavelle iPhone phone-p: pairing asked");
    rig.attach(udid, QStringLiteral("USB"),
               {{"ios", "17.5"},
                {"pair", "pending"},
                {"pair_resets", true},
                {"root", root.path()},
                {"values", QJsonObject{{"", QJsonObject{{"WiFiAddress", address}}}}}});
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.log.containing(asked).size() == 1; }));
    rig.attach(udid, QStringLiteral("Network"));
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.rigPhone("phone-p")->links().size() == 2; }));
    const MethodReply pending = rig.children(udid);
    ASSERT_TRUE(pending.isError());
    EXPECT_EQ(pending.message,
              QStringLiteral("The iPhone is asking whether to trust this computer. Unlock it and tap Trust."));

    rig.control({{"op", "phone"}, {"udid", udid}, {"pair", "denied"}});
    rig.clock.advance(host::iphone::IPhone::kPairInterval + std::chrono::seconds(1));
    rig.rigPhone("phone-p")->trustChanged(false);
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.log.containing(asked).size() == 2; }));
    const MethodReply denied = rig.children(udid);
    ASSERT_TRUE(denied.isError());
    EXPECT_EQ(denied.message, QStringLiteral("The iPhone was told not to trust this computer. Unplug it, plug it in "
                                             "again and tap Trust."));

    rig.control({{"op", "phone"}, {"udid", udid}, {"pair", "accept"}});
    rig.clock.advance(host::iphone::IPhone::kPairInterval + std::chrono::seconds(1));
    rig.rigPhone("phone-p")->trustChanged(false);
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.rigPhone("phone-p")->paired(); }));
    const MethodReply listed = rig.children(udid);
    ASSERT_FALSE(listed.isError()) << listed.message.toStdString();

    // The address was asked before the Pair the phone accepted, and the record kept has it.
    const QList<QJsonObject> saves = rig.fake->requests(QStringLiteral("SavePairRecord"));
    ASSERT_EQ(saves.size(), 1);
    const QJsonValue kept = saves[0][QStringLiteral("plist")][QStringLiteral("PairRecordData")];
    const QByteArray data = QByteArray::fromBase64(kept[QStringLiteral("$data")].toString().toLatin1());
    const host::usbmux::Plist saved = host::usbmux::dictionaryFrom(std::string_view(data.constData(), data.size()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(host::usbmux::stringItem(saved.get(), "WiFiMACAddress"), address.toStdString());
    const QList<QJsonObject> pairs = rig.lockdown(QStringLiteral("Pair"), udid);
    ASSERT_EQ(pairs.size(), 3);
    const int pairConn = pairs.last()[QStringLiteral("conn")].toInt();
    bool addressAsked = false;
    for (const QJsonObject &r : rig.fake->records()) {
        if (r[QStringLiteral("conn")].toInt() == pairConn &&
            r[QStringLiteral("plist")][QStringLiteral("Key")] == QStringLiteral("WiFiAddress"))
            addressAsked = true;
        if (r[QStringLiteral("conn")].toInt() == pairConn &&
            r[QStringLiteral("plist")][QStringLiteral("Request")] == QStringLiteral("Pair"))
            break;
    }
    EXPECT_TRUE(addressAsked) << requestsOn(rig, pairConn).join(' ').toStdString();
}

} // namespace
} // namespace mv::test
