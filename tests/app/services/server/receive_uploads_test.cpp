// The receive server on loopback, upload side: free names, senders, resumable
// uploads and their conflicts, bodies cut short, uploads in parallel, and a stop
// in the middle of one.

#include "app/core/launch.h"
#include "app/services/server/http_server_adapter.h"
#include "app/services/transport/peer/peer_transport.h"

#include "http_destination_util.h"
#include "raw_http.h"
#include "server_rig.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

QByteArray rawPost(const QByteArray &target, qint64 length, const QByteArray &extraHeaders = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n" +
           extraHeaders + "\r\n";
}

TEST(ReceiveUploads, FreeNamesFoldersAndSenders) {
    ServerRig rig;
    const QByteArray existing = writeRandomFile(rig.inbox("A.JPG"), 100, 1);
    QDir().mkpath(rig.inbox("album.jpg"));
    QSignalSpy changed(&rig.server(), &ReceiveServerApi::receivedChanged);
    const QString source = rig.scratch("photo.bin");
    writeRandomFile(source, 5000, 2);

    const struct {
        const char *query;
        QStringList headers;
        int status;
        const char *landed;
        const char *from;
    } rows[] = {
        {"path=a.jpg", {}, 201, "a (2).jpg", "a device"},
        {"path=.profile", {"-H", "X-Velle-Name: Studio iPad"}, 201, ".profile", "Studio iPad"},
        {"path=.profile", {"-H", "x-velle-name: Café ☕"}, 201, ".profile (2)", "Café ☕"},
        {"path=archive.tar.gz", {"-H", "X-VELLE-NAME: Phone"}, 201, "archive.tar.gz", "Phone"},
        {"path=archive.tar.gz", {}, 201, "archive.tar (2).gz", "a device"},
        {"path=2024/05/x.heic", {}, 201, "2024/05/x.heic", "a device"},
        {"path=album.jpg", {}, 201, "album (2).jpg", "a device"},
        {"", {}, 400, "", ""},
        {"path=", {}, 400, "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.query);
        const CurlAnswer answer = rig.upload(QString::fromUtf8(row.query), source, row.headers);
        EXPECT_EQ(answer.status, row.status);
        if (row.status != 201) {
            EXPECT_EQ(answer.body, "missing path");
            continue;
        }
        EXPECT_EQ(answer.body, QStringLiteral(R"({"path":"%1","size":5000})").arg(row.landed).toUtf8());
        EXPECT_EQ(readFile(rig.inbox(row.landed)), readFile(source));
        const ReceivedFile newest = rig.server().received().value(0);
        EXPECT_EQ(newest.path, row.landed);
        EXPECT_EQ(newest.absPath, rig.inbox(row.landed));
        EXPECT_EQ(newest.size, 5000);
        EXPECT_EQ(newest.from, QString::fromUtf8(row.from));
        EXPECT_LE(qAbs(newest.time.secsTo(QDateTime::currentDateTime())), 5);
    }
    EXPECT_EQ(readFile(rig.inbox("A.JPG")), existing);
    EXPECT_TRUE(serverLog().contains("INFO received a (2).jpg (4 KB)"));
    EXPECT_TRUE(serverLog().contains("INFO received 2024/05/x.heic (4 KB)"));
    EXPECT_EQ(rig.server().received().size(), 7);
    EXPECT_TRUE(processEventsUntil([&] { return changed.count() >= 7; })) << "every upload is announced";

    const ReceivedFile gone = rig.server().received().value(3);
    runSync(rig.server().deleteReceived(gone));
    EXPECT_FALSE(QFileInfo::exists(gone.absPath));
    EXPECT_EQ(rig.server().received().size(), 6);
    EXPECT_FALSE(rig.server().received().contains(gone));
    EXPECT_TRUE(snapshot(rig.partials()).isEmpty());
}

// A name at the folder's 255-byte limit, sent again: its stem is cut (never inside a
// character) to make room for the number.
TEST(ReceiveUploads, ANameAtTheLimitIsCutToTakeANumber) {
    ServerRig rig;
    const QString source = rig.scratch("photo.bin");
    writeRandomFile(source, 300, 3);
    const QString e = QStringLiteral("\u00e9");
    const struct {
        const char *name;
        QString sent;
        QStringList landed; // first, second, third upload
    } rows[] = {
        {"253 bytes", QString(249, 'a') + ".jpg",
         {QString(249, 'a') + ".jpg", QString(247, 'a') + " (2).jpg", QString(247, 'a') + " (3).jpg"}},
        {"255 bytes", QString(251, 'b') + ".jpg",
         {QString(251, 'b') + ".jpg", QString(247, 'b') + " (2).jpg", QString(247, 'b') + " (3).jpg"}},
        {"two-byte characters", e.repeated(125) + ".jpg",
         {e.repeated(125) + ".jpg", e.repeated(123) + " (2).jpg", e.repeated(123) + " (3).jpg"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (const QString &landed : row.landed) {
            const QString query = QStringLiteral("path=") + QString::fromLatin1(QUrl::toPercentEncoding(row.sent));
            const CurlAnswer answer = rig.upload(query, source);
            ASSERT_EQ(answer.status, 201) << answer.body.toStdString();
            EXPECT_EQ(rig.server().received().value(0).path, landed);
            EXPECT_EQ(readFile(rig.inbox(landed)), readFile(source));
        }
    }
}

TEST(ReceiveUploads, ResumableUploads) {
    ServerRig rig;
    const QString source = rig.scratch("movie.bin");
    const QByteArray bytes = writeRandomFile(source, 64 * 1024 * 1024 + 5, 3);
    const QString total = QString::number(bytes.size());

    // Sent whole in one request: done at once, nothing left behind.
    const QString small = rig.scratch("small.bin");
    writeRandomFile(small, 1000, 4);
    const CurlAnswer whole = rig.upload("path=whole.jpg&uploadId=aaaaaaaa-1&offset=0&total=1000", small);
    EXPECT_EQ(whole.status, 201);
    EXPECT_EQ(whole.body, R"({"path":"whole.jpg","size":1000})");
    EXPECT_TRUE(snapshot(rig.partials()).isEmpty());

    // The sender goes away (a reset) after k of the N bytes it announced. What the
    // server had read before the reset is on disk; the bytes still in flight when the
    // connection broke may be lost, and the status says where the sender resumes.
    const qint64 sent = 3 * 1024 * 1024 + 11;
    {
        RawHttp http(rig.server().port());
        http.send(rawPost("/api/upload?path=movie.mov&uploadId=bbbbbbbb-2&offset=0&total=" + total.toUtf8(), bytes.size()) +
                  bytes.left(sent));
        http.close();
    }
    // The bytes are on disk a moment before the request's handler has seen the end.
    const QString pausedAt = QStringLiteral("WARN upload of movie.mov paused at ");
    EXPECT_TRUE(processEventsUntil([&] { return !serverLog().filter(pausedAt).isEmpty(); }));
    const qint64 k = QFileInfo(rig.partials() + "/bbbbbbbb-2").size();
    EXPECT_GT(k, 0);
    EXPECT_LE(k, sent);
    EXPECT_EQ(readFile(rig.partials() + "/bbbbbbbb-2"), bytes.left(k)) << "every byte kept is the sender's, in order";
    const QByteArray atK = QStringLiteral(R"({"received":%1})").arg(k).toUtf8();
    EXPECT_EQ(rig.curl("/api/upload/status?uploadId=bbbbbbbb-2").body, atK);
    EXPECT_TRUE(serverLog().contains(pausedAt + QStringLiteral("%1 bytes: the connection ended before the whole body "
                                                               "arrived")
                                                    .arg(k)));

    // Starting over from 0 with the whole body: the conflict reaches every kind of client.
    const QString fromZero = "/api/upload?path=movie.mov&uploadId=bbbbbbbb-2&offset=0&total=" + total;
    for (const char *expect : {"Expect:", "Expect: 100-continue"}) {
        const CurlAnswer conflict = rig.curl(fromZero, {"-H", expect, "-T", source, "-X", "POST"});
        EXPECT_EQ(conflict.status, 409) << expect;
        EXPECT_EQ(conflict.body, atK) << expect;
    }
    const ServerRig::QtAnswer qt = rig.qtPost(fromZero, bytes);
    EXPECT_EQ(qt.status, 409) << qt.error.toStdString();
    EXPECT_EQ(qt.body, atK);

    // From k on: complete, and equal to the source.
    const QString rest = rig.scratch("rest.bin");
    QFile restFile(rest);
    ASSERT_TRUE(restFile.open(QIODevice::WriteOnly));
    restFile.write(bytes.mid(k));
    restFile.close();
    const CurlAnswer done =
        rig.upload(QStringLiteral("path=movie.mov&uploadId=bbbbbbbb-2&offset=%1&total=%2").arg(k).arg(total), rest);
    EXPECT_EQ(done.status, 201);
    EXPECT_EQ(b3sum(rig.inbox("movie.mov")), b3sum(source));
    EXPECT_EQ(rig.curl("/api/upload/status?uploadId=bbbbbbbb-2").body, R"({"received":0})");

    // More than the total lands whole; without a total nothing lands.
    const CurlAnswer past = rig.upload("path=past.jpg&uploadId=cccccccc-3&total=10", small);
    EXPECT_EQ(past.body, R"({"path":"past.jpg","size":1000})");
    const CurlAnswer open = rig.upload("path=open.jpg&uploadId=dddddddd-4", small);
    EXPECT_EQ(open.status, 202);
    EXPECT_EQ(open.body, R"({"received":1000})");
    EXPECT_FALSE(QFileInfo::exists(rig.inbox("open.jpg")));

    for (const QString &id : {QStringLiteral("abcdefg"), QStringLiteral("abcd_efgh"), QString(65, QLatin1Char('a'))}) {
        EXPECT_EQ(rig.upload(QStringLiteral("path=x.jpg&uploadId=%1").arg(id), small).body, "Bad Request") << id;
        EXPECT_EQ(rig.curl(QStringLiteral("/api/upload/status?uploadId=%1").arg(id)).status, 400) << id;
    }
    EXPECT_EQ(rig.curl("/api/upload/status").status, 400);
}

TEST(ReceiveUploads, TruncatedPlainBodiesLeaveNothing) {
    ServerRig rig;
    const QByteArray head = QByteArray(50000, 'z');
    {
        RawHttp http(rig.server().port());
        http.send(rawPost("/api/upload?path=short.jpg", 100000) + head);
        http.close();
    }
    {
        RawHttp http(rig.server().port());
        http.send("POST /api/upload?path=chunked.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "c350\r\n" + head + "\r\n");
        http.close();
    }
    EXPECT_TRUE(processEventsUntil([] { return serverLog().count("WARN POST /api/upload -> 500") == 2; }));
    for (const char *name : {"short.jpg", "chunked.jpg"})
        EXPECT_TRUE(serverLog().contains(
            QStringLiteral("ERROR receive of %1 failed: the connection ended before the whole body arrived").arg(name)))
            << name;
    EXPECT_TRUE(snapshot(rig.inbox()).isEmpty());
    // The partial goes when the upload's work ends, which may come just after its answer.
    EXPECT_TRUE(processEventsUntil([&] { return snapshot(rig.partials()).isEmpty(); }));
    EXPECT_TRUE(rig.server().received().isEmpty());
}

TEST(ReceiveUploads, ParallelUploadsOfOneName) {
    ServerRig rig;
    const QByteArray existing = writeRandomFile(rig.inbox("a.jpg"), 1000, 1);
    QList<QProcess *> senders;
    QStringList sources;
    for (int i = 0; i < 8; ++i) {
        sources << rig.scratch(QStringLiteral("s%1.jpg").arg(i));
        writeRandomFile(sources.last(), 2 * 1024 * 1024 + i, 10 + i);
        auto *p = new QProcess;
        p->start("curl", {"-q", "-s", "-T", sources.last(), "-X", "POST",
                          rig.url(QStringLiteral("/api/upload?path=%1").arg(i == 5 ? "A.JPG" : "a.jpg"))});
        senders << p;
    }
    QSet<QString> names;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(senders[i]->waitForFinished(60000));
        const QString landed = QString::fromUtf8(senders[i]->readAllStandardOutput()).section('"', 3, 3);
        delete senders[i];
        ASSERT_FALSE(landed.isEmpty()) << "sender " << i;
        EXPECT_FALSE(names.contains(landed.toLower())) << landed.toStdString();
        names.insert(landed.toLower());
        EXPECT_EQ(b3sum(rig.inbox(landed)), b3sum(sources[i])) << landed.toStdString();
    }
    EXPECT_FALSE(names.contains("a.jpg"));
    EXPECT_EQ(readFile(rig.inbox("a.jpg")), existing);
    EXPECT_EQ(snapshot(rig.inbox()).size(), 9);

    // Two requests for one upload id: the second is turned away while the first runs.
    const QString source = rig.scratch("one.bin");
    const QByteArray bytes = writeRandomFile(source, 4 * 1024 * 1024, 30);
    const QByteArray target = "/api/upload?path=one.jpg&uploadId=eeeeeeee-5&offset=0&total=" +
                              QByteArray::number(bytes.size());
    RawHttp first(rig.server().port());
    first.send(rawPost(target, bytes.size()) + bytes.left(1024 * 1024));
    // The first holds the id once its partial file is open.
    ASSERT_TRUE(processEventsUntil([&] { return QFileInfo::exists(rig.partials() + QStringLiteral("/eeeeeeee-5")); },
                                   std::chrono::seconds(60)));
    const CurlAnswer second = rig.curl(QString::fromUtf8(target), {"-H", "Expect:", "-T", source, "-X", "POST"});
    EXPECT_EQ(second.status, 409);
    EXPECT_TRUE(second.body.startsWith(R"({"received":)"));
    first.send(bytes.mid(1024 * 1024));
    const std::optional<RawAnswer> finished = first.read();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 201);
    EXPECT_EQ(b3sum(rig.inbox("one.jpg")), b3sum(source));
}

TEST(ReceiveUploads, StopEndsARunningUpload) {
    ServerRig rig;
    RawHttp http(rig.server().port());
    http.send(rawPost("/api/upload?path=cut.jpg", 8 * 1024 * 1024) + QByteArray(1024 * 1024, 'q'));
    EXPECT_TRUE(processEventsUntil([&] { return snapshot(rig.partials()).size() == 1; }));
    // The sender stalls: the stop must not wait for its next bytes. A stop that did would
    // end only when the server sheds the sender for its rate, two rate windows after its
    // bytes came; one window is the bound.
    QElapsedTimer timer;
    timer.start();
    runSync(rig.server().stop());
    EXPECT_LT(timer.elapsed(), std::chrono::milliseconds(mv::server::ServerLimits{}.bodyRateWindow).count());
    EXPECT_TRUE(http.closedByServer());
    EXPECT_TRUE(serverLog().contains("ERROR receive of cut.jpg failed: the server was stopped"));
    EXPECT_TRUE(snapshot(rig.inbox()).isEmpty());
    EXPECT_TRUE(snapshot(rig.partials()).isEmpty());
}

TEST(ReceiveUploads, QtClientsUploadToo) {
    ServerRig rig;
    const ServerRig::QtAnswer answer =
        rig.qtPost("/api/upload?path=2024/q.jpg", QByteArray(70000, 'w'), {{"X-Velle-Name", "Laptop"}});
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, R"({"path":"2024/q.jpg","size":70000})");
    EXPECT_EQ(rig.server().received().value(0).from, "Laptop");
}

QCoro::Task<> checkInto(PeerTransport *transport, QString remote, VerifyInput input, std::optional<VerifyResult> *result,
                        int *done) {
    try {
        QCoro::Task<std::optional<VerifyResult>> checking =
            transport->verify(QStringLiteral("sent/") + remote, remote, std::move(input));
        *result = co_await checking;
    } catch (const std::exception &e) {
        ADD_FAILURE() << remote.toStdString() << ": " << e.what();
    }
    ++*done;
}

// The program's own checks of what it sent, several at once from one computer: the
// server reads only a few files for one client at a time and asks the rest to come
// back, and the sender does, so every check ends with the file's digest.
TEST(ReceiveUploads, ChecksFromOneSenderAtOnceAllGetTheirDigest) {
    ServerRig rig;
    constexpr int kFiles = 6;
    std::vector<VerifyInput> inputs;
    for (int i = 0; i < kFiles; ++i) {
        const QString file = rig.inbox(QStringLiteral("check-%1.bin").arg(i));
        writeRandomFile(file, 32 << 20, quint32(20 + i));
        inputs.push_back(verifyInputFor(file));
    }
    PeerTransport transport(TransferTarget::blank(TargetKind::peer)
                                .copyWith({.host = QStringLiteral("127.0.0.1"), .port = rig.server().port()}));
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    std::vector<std::optional<VerifyResult>> results(kFiles);
    int done = 0;
    for (int i = 0; i < kFiles; ++i)
        launch(checkInto(&transport, QStringLiteral("check-%1.bin").arg(i), inputs[size_t(i)], &results[size_t(i)],
                         &done));
    ASSERT_TRUE(processEventsUntil([&] { return done == kFiles; }, std::chrono::minutes(5)));
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(results[size_t(i)]) << i;
        EXPECT_EQ(*results[size_t(i)], (VerifyResult{true, VerifyMethod::blake3, inputs[size_t(i)].digest.hex()})) << i;
    }
    EXPECT_EQ(rig.server().digestsComputed(), kFiles);
    runSync(transport.close());
}

} // namespace
