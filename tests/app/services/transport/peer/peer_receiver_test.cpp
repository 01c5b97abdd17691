// The peer destination against our own receive server (its fixture on loopback, a
// password on, the inbox in the fixture's folder): what one device sends, the other
// keeps byte for byte.
#include "app/core/log.h"
#include "app/services/transport/peer/peer_resume.h"
#include "app/services/transport/peer/peer_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "../transport_env.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace mv;

namespace {

// Sends files through PeerTransport to a running receive server, then compares what lands in its
// inbox with the source by BLAKE3 digest. Address, credentials and folder come from the values the
// fixture publishes. The tests share that one server and its inbox, so each writes under its own
// folder names; a leftover file of the same name would change the name the server picks and fail
// the path checks.
constexpr qint64 kMiB = 1 << 20;

// A value the receive-server fixture published. SetUp takes an empty port to mean that the fixture
// did not run.
QString fixture(const char *key) { return test::fixtureValue("receive-server", QString::fromLatin1(key)); }

class PeerReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TransportEnv::get();
        ASSERT_FALSE(fixture("port").isEmpty()) << "the receive-server fixture did not run";
        // The log is shared by the whole process; without this logged() could find a line from an
        // earlier test.
        Log::instance().clear();
    }

    // The default password is read from the fixture at each call, so a test passes its own only to
    // be refused.
    TransferTarget target(const QString &basePath = {}, const QString &password = fixture("password")) const {
        return TransferTarget::blank(TargetKind::peer)
            .copyWith({.host = QStringLiteral("127.0.0.1"),
                       .port = fixture("port").toInt(),
                       .username = fixture("user"),
                       .password = password,
                       .basePath = basePath});
    }

    // Ends with a slash, so the relative path an upload returns can be appended as it is.
    static QString inbox() { return test::fixtureDir("receive-server") + QStringLiteral("/Documents/Murnavelle Inbox/"); }

    // The same seed and size give the same bytes, so a test that needs two different files must
    // pass two seeds.
    QString source(const QString &name, qint64 size, quint32 seed) {
        const QString path = m_dir.filePath(name);
        test::writeRandomFile(path, size, seed);
        return path;
    }

    // Matches the start of a message, so callers can leave out what follows.
    static bool logged(const QString &start) {
        for (const LogEntry &e : Log::instance().entries())
            if (e.message.startsWith(start))
                return true;
        return false;
    }

    QTemporaryDir m_dir;
};

TEST_F(PeerReceiverTest, TestNamesTheReceiverAndRefusesAWrongPasswordOrNoServer) {
    PeerTransport transport(target());
    const auto answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
    EXPECT_EQ(answer.value(), "Connected to " + fixture("name") + " (linux)");

    PeerTransport wrong(target({}, QStringLiteral("not it")));
    EXPECT_EQ(test::runSync(wrong.test()).message(), "The receiving device rejected the password");

    // Listening and closing again yields a port number that was free a moment ago, so the
    // connection is refused and does not reach some other service.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close();
    PeerTransport none(target().copyWith({.port = port}));
    const auto unreachable = test::runSync(none.test());
    ASSERT_TRUE(unreachable.isErr());
    EXPECT_TRUE(unreachable.message().startsWith("Could not reach 127.0.0.1: ")) << unreachable.message().toStdString();
}

TEST_F(PeerReceiverTest, FilesLandWholeUnderTheBasePathAndAFreeNameWhichVerifyChecks) {
    PeerTransport transport(target(QStringLiteral("/Inbox/")));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    // The edges of the body: none at all, a single byte, and a size that is no whole number of
    // MiB.
    const struct {
        const char *path;
        qint64 size;
    } cases[] = {{"/peer-sizes/empty.jpg", 0}, {"/peer-sizes/one.jpg", 1}, {"/peer-sizes/big.jpg", 5 * kMiB + 1}};
    // Serves as both file name and content seed, so no two sources are alike and a mix-up would
    // show in the digest.
    quint32 seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString file = source(QStringLiteral("f%1").arg(seed), c.size, seed);
        ++seed;
        test::UploadLog log;
        const auto sent = test::runUpload(transport, file, QString::fromLatin1(c.path), std::nullopt, &log);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        const QString landed = inbox() + sent.value();
        // The base loses its outer slashes and is joined once: /Inbox/ and /peer-sizes/one.jpg
        // give Inbox/peer-sizes/one.jpg.
        EXPECT_EQ(sent.value(), QStringLiteral("Inbox") + QString::fromLatin1(c.path));
        EXPECT_EQ(test::b3sumHex(landed), test::b3sumHex(file));
        // A token once the upload exists on the receiver, none once it is done.
        ASSERT_FALSE(log.tokens.empty());
        EXPECT_TRUE(log.tokens.front().has_value());
        EXPECT_FALSE(log.tokens.back().has_value());
        EXPECT_TRUE(test::runSync(transport.exists(QString::fromLatin1(c.path))));
    }
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("/peer-sizes/none.jpg"))));

    // The same name again: the receiver keeps both, and verify reads the one it named.
    const QString again = source(QStringLiteral("again"), 70000, 9);
    const auto second = test::runUpload(transport, again, QStringLiteral("/peer-sizes/one.jpg"));
    ASSERT_TRUE(second.isOk()) << second.message().toStdString();
    EXPECT_EQ(second.value(), "Inbox/peer-sizes/one (2).jpg");
    // The second argument decides which copy is read. The requested path still names the first
    // file, whose digest would not match.
    const auto match = test::runSync(transport.verify(QStringLiteral("/peer-sizes/one.jpg"), second.value(),
                                                      test::verifyInputFor(again)));
    ASSERT_TRUE(match);
    EXPECT_EQ(*match, (VerifyResult{true, VerifyMethod::blake3, test::b3sumHex(again)}));

    // A byte changed on the receiver, a size-only check, and a copy that is gone.
    const QString copy = inbox() + second.value();
    {
        // The scope closes the file, so the changed byte is on disk before the server hashes it.
        // It is overwritten in place, which keeps the size at 70000 and lets the size-only check
        // below still pass.
        QFile f(copy);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(100);
        f.write("\x7f");
    }
    const auto flipped = test::runSync(transport.verify({}, second.value(), test::verifyInputFor(again)));
    ASSERT_TRUE(flipped);
    EXPECT_FALSE(flipped->ok);
    EXPECT_EQ(flipped->method, VerifyMethod::blake3);
    const auto sized = test::runSync(transport.verify({}, second.value(), test::verifyInputFor(again, true)));
    ASSERT_TRUE(sized);
    EXPECT_EQ(*sized, (VerifyResult{true, VerifyMethod::size, QStringLiteral("70000")}));
    ASSERT_TRUE(QFile::remove(copy));
    // A missing copy is a definite failure, reported with method size since there was no digest to
    // compare, and not an empty result, which would mean that no check was possible.
    const auto gone = test::runSync(transport.verify({}, second.value(), test::verifyInputFor(again)));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->ok);
    EXPECT_EQ(gone->method, VerifyMethod::size);
    test::runSync(transport.close());

    // An empty base: the path as given.
    PeerTransport plain(target());
    ASSERT_TRUE(test::runSync(plain.connect()).isOk());
    const auto top = test::runUpload(plain, again, QStringLiteral("/peer-top/a.jpg"));
    ASSERT_TRUE(top.isOk());
    EXPECT_EQ(top.value(), "peer-top/a.jpg");
    EXPECT_EQ(test::b3sumHex(inbox() + top.value()), test::b3sumHex(again));
}

TEST_F(PeerReceiverTest, AnUploadCutShortGoesOnFromWhatTheReceiverHas) {
    const QString file = source(QStringLiteral("thirty"), 30 * kMiB, 5);
    QFile whole(file);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // The same leading bytes as the source, so that the digest at the end shows whether the rest
    // was joined at the right place.
    const QByteArray first = whole.read(10 * kMiB);

    // An earlier attempt got 10 MiB across under its id, without saying the total.
    const QString id = QStringLiteral("5d0c8b6e-2f4a-4c1e-9b7d-0a1b2c3d4e5f");
    QUrl url(QStringLiteral("http://127.0.0.1:%1/api/upload").arg(fixture("port")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), QStringLiteral("peer-resume/big.bin"));
    query.addQueryItem(QStringLiteral("uploadId"), id);
    // No total is sent, so the server cannot take these 10 MiB for the whole file and answers 202,
    // keeping them under the id.
    query.addQueryItem(QStringLiteral("offset"), QStringLiteral("0"));
    url.setQuery(query);
    QNetworkRequest post(url);
    post.setRawHeader("Authorization",
                      "Basic " + (fixture("user") + ':' + fixture("password")).toUtf8().toBase64());
    QNetworkAccessManager network;
    QNetworkReply *reply = network.post(post, first);
    ASSERT_TRUE(test::processEventsUntil([&] { return reply->isFinished(); }, std::chrono::seconds(60)));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 202);
    reply->deleteLater();

    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    test::UploadLog log;
    // The token carries the id of the planted partial and the full size of 30 MiB. A size other
    // than the file's would make the transport start again under a new id.
    const QString token = PeerResume{id, 30 * kMiB}.toToken();
    const auto sent = test::runUpload(transport, file, QStringLiteral("peer-resume/big.bin"), token, &log);
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    EXPECT_EQ(test::b3sumHex(inbox() + sent.value()), test::b3sumHex(file));
    ASSERT_FALSE(log.progress.empty());
    // Progress counts from the start of the file, not of this request. A value under 10 MiB would
    // mean that bytes already on the server were sent again.
    for (const auto &[done, total] : log.progress)
        EXPECT_GE(done, 10 * kMiB);
    // 10 MiB is 10240 KiB. The line shows that the transport really resumed; the digest alone
    // would also match after a full resend.
    EXPECT_TRUE(logged(QStringLiteral("resuming peer-resume/big.bin at 10240 KiB")));
}

} // namespace
