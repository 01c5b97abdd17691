// WebDAV destination pieces that need no real server: its addresses, the reading of
// multistatus answers, and what it does with answers real servers do not give.
#include "app/core/errors.h"
#include "app/services/transport/webdav/multistatus.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "../http_destination_util.h"
#include "../raw_http_server.h"
#include "../test_files.h"
#include "../transport_env.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace mv;

namespace {

// The host may carry a scheme, a port and a path of its own; the address tests and the scripted
// server's target rely on that.
TransferTarget davTarget(const QString &host, int port, bool useTls = false, const QString &user = {},
                         const QString &password = {}, const QString &basePath = QStringLiteral("/")) {
    return TransferTarget::blank(TargetKind::webdav)
        .copyWith({.host = host, .port = port, .username = user, .password = password, .basePath = basePath,
                   .useTls = useTls});
}

TEST(WebdavAddress, BaseUrl) {
    const struct {
        QString host;
        bool useTls;
        int port;
        QString expected;
    } cases[] = {
        {"dav.example.com", true, 8443, "https://dav.example.com:8443"},
        {"https://dav.example.com:9000/remote.php/dav/", true, 443, "https://dav.example.com:9000/remote.php/dav"},
        {"http://nas.local/dav/", false, 0, "http://nas.local/dav"},
        {"nas.local", false, 80, "http://nas.local"},
        {"nas.local", true, 443, "https://nas.local"},
        {"  nas.local//  ", false, 8080, "http://nas.local:8080"},
        {"https://cloud.example/dav", false, 8443, "https://cloud.example:8443/dav"},
        {"http://nas.local:5005", false, 8080, "http://nas.local:5005"},
        {"nas.local", false, 0, "http://nas.local"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        EXPECT_EQ(WebdavTransport::baseUrl(davTarget(c.host, c.port, c.useTls)), c.expected);
    }
}

TEST(WebdavAddress, JoinedPath) {
    // The result starts with one slash and ends without one, however the two parts were written:
    // "/Photos/" with an empty path gives "/Photos", and so does "Photos". Two empty parts give
    // the root, "/".
    const struct {
        QString basePath;
        QString path;
        QString expected;
    } cases[] = {
        {"/", "2024/05/IMG_1.jpg", "/2024/05/IMG_1.jpg"},
        {"/Photos/", "", "/Photos"},
        {"/Photos", "/2024/a.jpg", "/Photos/2024/a.jpg"},
        {"Photos", "2024/a.jpg", "/Photos/2024/a.jpg"},
        {"Photos", "", "/Photos"},
        {"", "/a.jpg", "/a.jpg"},
        {"", "", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.basePath + " + " + c.path).toStdString());
        EXPECT_EQ(WebdavTransport::joinedPath(c.basePath, c.path), c.expected);
    }
}

TEST(WebdavMultistatus, ReadsAnyPrefixAndOnlySuccessfulProperties) {
    // Two entries: a folder with a quota, and a file whose escapes are UTF-8 bytes. %C3%89 is "É",
    // %C3%A9 is "é", %20 a space and %23 "#", so the name reads "Été #1.jpg".
    const QByteArray sabre =
        R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/</d:href>)"
        R"(<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>)"
        R"(<d:quota-available-bytes>5000</d:quota-available-bytes></d:prop><d:status>HTTP/1.1 200 OK</d:status>)"
        R"(</d:propstat></d:response><d:response><d:href>/dav/%C3%89t%C3%A9%20%231.jpg</d:href><d:propstat><d:prop>)"
        R"(<d:getcontentlength>42</d:getcontentlength><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status>)"
        R"(</d:propstat></d:response></d:multistatus>)";
    // Here the href is a full URL that must be cut down to its path, and %3F must become a "?"
    // inside the name rather than start a query. The folder type sits in a propstat with status
    // 404, apart from the properties that were found.
    const QByteArray rclone =
        R"(<?xml version="1.0" encoding="UTF-8"?><D:multistatus xmlns:D="DAV:"><D:response>)"
        R"(<D:href>http://127.0.0.1:9/q%3F.jpg</D:href><D:propstat><D:prop><D:getcontentlength>-5</D:getcontentlength>)"
        R"(<D:quota-available-bytes>-1</D:quota-available-bytes></D:prop><D:status>HTTP/1.1 200 OK</D:status>)"
        R"(</D:propstat><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>)"
        R"(<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>)";
    // DAV: as the default namespace, without any prefix, and a length that is a number but not a
    // whole one.
    const QByteArray plain = R"(<multistatus xmlns="DAV:"><response><href>/x</href><propstat><prop>)"
                             R"(<getcontentlength>1.5</getcontentlength></prop><status>HTTP/1.1 200 OK</status>)"
                             R"(</propstat></response></multistatus>)";

    auto parsed = parseMultistatus(sabre);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].path, "/dav/");
    EXPECT_TRUE(parsed[0].isCollection);
    EXPECT_EQ(parsed[0].quotaAvailable, 5000);
    EXPECT_EQ(parsed[1].path, "/dav/Été #1.jpg");
    EXPECT_FALSE(parsed[1].isCollection);
    EXPECT_EQ(parsed[1].size, 42);

    parsed = parseMultistatus(rclone);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].path, "/q?.jpg");
    EXPECT_FALSE(parsed[0].isCollection) << "a 404 propstat counts for nothing";
    EXPECT_EQ(parsed[0].size, std::nullopt) << "a negative size is none";
    // The quota of -1 is dropped in the same way as the negative size.
    EXPECT_EQ(parsed[0].quotaAvailable, std::nullopt);

    parsed = parseMultistatus(plain);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].size, std::nullopt) << "not a whole number";

    // Not DAV:, not XML, cut short.
    for (const QByteArray &bad : {QByteArray("<multistatus><response/></multistatus>"), QByteArray("not xml"),
                                  sabre.left(sabre.size() - 30)}) {
        // The first has the right element names but no namespace. The last loses 30 characters:
        // the closing tags of multistatus (16) and response (13), and the final ">" of propstat.
        // Both entries had already given their properties by then, yet the answer must be refused
        // rather than read as a complete listing.
        EXPECT_THROW(parseMultistatus(bad), FormatError) << bad.toStdString();
    }
}

// The partial of "partial.jpg" the token names.
const char kPartialPath[] = "partial.jpg.00000000000000aa.murnavelle-partial";
// The part after "webdav:" is relative to the base folder, which is "/" for the scripted server.
const QString kPartialToken = QStringLiteral("webdav:") + QLatin1String(kPartialPath);

// A scripted WebDAV server: a 10-byte partial of "partial.jpg" that offers the
// partial update extension but refuses the append, a folder that cannot be made,
// moves that succeed, and a quota of the test's choosing.
class WebdavScriptedTest : public ::testing::Test {
protected:
    using Raw = test::RawHttpServer;

    void SetUp() override { test::TransportEnv::get(); }

    // Replies depend on the method and path, along with the quota and trickle set by the test.
    // Nothing is stored, so a folder or file "made" by one request is not there for the next.
    Raw::Reply answer(const Raw::Request &request) {
        Raw::Reply reply;
        if (request.method == "OPTIONS") {
            // This header advertises the append extension, so the transport has a reason to try
            // PATCH, which is then refused with 412.
            reply.headers.push_back({"DAV", "1, 2, sabredav-partialupdate"});
        } else if (request.method == "PROPFIND") {
            reply.status = 207;
            std::string props;
            // The partial and the root are the two paths that exist. Everything else is 404, so an
            // upload into "2024" finds no such folder and has to ask for it with MKCOL.
            if (request.path() == std::string("/") + kPartialPath)
                props = "<d:getcontentlength>10</d:getcontentlength><d:resourcetype/>";
            else if (request.path() == "/")
                props = "<d:resourcetype><d:collection/></d:resourcetype><d:quota-available-bytes>" + quota +
                        "</d:quota-available-bytes>";
            else
                reply.status = 404;
            if (reply.status == 207)
                reply.body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>)" +
                             request.path() + "</d:href><d:propstat><d:prop>" + props +
                             "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
            // White space after the root element is still well-formed XML. The answer would parse
            // if it arrived whole, so a missing result comes from the time limit and not from the
            // content.
            if (trickle) {
                // Ten bytes a second of a long answer: it would take five minutes to arrive.
                reply.body += std::string(3000, ' ');
                reply.byteGap = std::chrono::milliseconds(100);
            }
        } else if (request.method == "MKCOL") {
            reply.status = 403;
            reply.body = "MKCOL not allowed here";
        } else if (request.method == "PATCH") {
            reply.status = 412;
        } else if (request.method == "PUT") {
            // Remembers the length of the latest body. The starting value of -1 tells "no PUT
            // came" apart from an empty PUT.
            putBytes = static_cast<qint64>(request.body.size());
            reply.status = 201;
        } else if (request.method == "MOVE") {
            reply.status = 201;
        }
        return reply;
    }

    // In the order of arrival, so a test can compare a whole exchange at once.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto &r : server.requests())
            out.push_back(r.method);
        return out;
    }

    TransferTarget target(const QString &user = {}, const QString &password = {}) {
        // Port 0 adds nothing to the address, because server.base() already contains the port.
        return davTarget(server.base(), 0, false, user, password);
    }

    QTemporaryDir dir;
    std::string quota = "-1024";
    std::atomic<bool> trickle{false};
    std::atomic<qint64> putBytes{-1};
    // Declared last, so it is built after the members its handler reads through this and destroyed
    // before them. Moving it up would let a request reach members that do not exist yet or any
    // more.
    Raw server{[this](const Raw::Request &request) { return answer(request); }};
};

TEST_F(WebdavScriptedTest, ARefusedAppendFallsBackToOneWholePut) {
    WebdavTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    test::writeRandomFile(file, 100000);
    test::UploadLog log;
    const auto written = test::runSync(
        transport.upload(test::uploadRequest(file, QStringLiteral("partial.jpg"), kPartialToken, &log),
                         log.onProgress()));
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(written.value(), "/partial.jpg");
    // The whole file, not the 99990 bytes that would follow the 10 already on the server.
    EXPECT_EQ(putBytes, 100000);
    // PROPFIND finds the partial and its size, OPTIONS finds the append extension, PATCH is
    // refused, PUT sends the file whole and MOVE gives it its name. connect() adds nothing to the
    // list, as it sends no request.
    EXPECT_EQ(methods(), (std::vector<std::string>{"PROPFIND", "OPTIONS", "PATCH", "PUT", "MOVE"}));
    const auto moved = server.requests().back();
    // The PUT went to the partial's path, and the final name appears in the move alone.
    // Destination is a full URL, while the upload's own answer above is a bare path.
    EXPECT_EQ(moved.path(), std::string("/") + kPartialPath);
    EXPECT_EQ(moved.headers.at("destination"), server.base().toStdString() + "/partial.jpg");
    EXPECT_EQ(moved.headers.at("overwrite"), "T") << "an upload that may replace";
    ASSERT_FALSE(log.progress.empty());
    EXPECT_EQ(log.progress.back(), std::make_pair(qint64(100000), qint64(100000)));
    // The first entry announces the same partial again for the whole upload; nullopt follows once
    // it has been moved.
    EXPECT_EQ(log.tokens, (std::vector<std::optional<QString>>{kPartialToken, std::nullopt}));
}

TEST_F(WebdavScriptedTest, ANegativeQuotaIsNoFreeSpace) {
    // Never connected. The first answer comes from the fixture's default quota of -1024, which
    // must not be passed on as a number.
    WebdavTransport transport(target());
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
    // Changed between two calls on the same transport, so the second has to ask the server again
    // rather than repeat an earlier answer.
    quota = "123456";
    EXPECT_EQ(test::runSync(transport.freeSpace()), 123456) << "needs no connection";
}

TEST_F(WebdavScriptedTest, AQuotaAnswerThatTricklesIsCutOffAtTwentySeconds) {
    // Bytes keep coming, so the idle limit never fires: only the whole answer's limit ends it.
    quota = "123456";
    trickle = true;
    // The whole answer would take five minutes, so an answer is proof of no limit.
    WebdavTransport transport(target());
    QElapsedTimer clock;
    clock.start();
    // The two minutes are the test's own patience. They lie above the twenty seconds expected and
    // below the five minutes of the full answer.
    EXPECT_EQ(test::runSync(transport.freeSpace(), std::chrono::minutes(2)), std::nullopt);
    // Half a second under the limit leaves room for timer tolerance, and still rules out a request
    // that failed early for some other reason.
    EXPECT_GE(clock.elapsed(), 19'500);
    EXPECT_LT(clock.elapsed(), 90'000); // a hang bound: far short of the five minutes
    // One request: the cut-off is not followed by another attempt.
    EXPECT_EQ(methods(), std::vector<std::string>{"PROPFIND"});
}

TEST_F(WebdavScriptedTest, ARefusedFolderIsAnError) {
    WebdavTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    // The error names the folder that was asked for, and it carries the server's status.
    const auto made = test::runSync(transport.ensureDirectory(QStringLiteral("2024/05")));
    ASSERT_TRUE(made.isErr());
    EXPECT_TRUE(made.message().startsWith(QStringLiteral("Could not create /2024/05 on the WebDAV server: HTTP 403")))
        << made.message().toStdString();
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    test::writeRandomFile(file, 10);
    const auto written = test::runSync(transport.upload(test::uploadRequest(file, QStringLiteral("2024/a.jpg")), {}));
    ASSERT_TRUE(written.isErr());
    EXPECT_TRUE(written.message().startsWith(QStringLiteral("Could not create /2024 on the WebDAV server")))
        << written.message().toStdString();
    // Still the starting value: the upload stops at the refused folder, before any file data is
    // sent.
    EXPECT_EQ(putBytes, -1);
}

TEST_F(WebdavScriptedTest, OwnRequestsCarryBasicOnlyWithAUserName) {
    for (const bool withUser : {false, true}) {
        SCOPED_TRACE(withUser ? "with a user" : "without a user");
        // Both rounds use one server, so the requests of the first must not be counted in the
        // second.
        server.clear();
        // The second case has a password but no user name, which must not produce an Authorization
        // header.
        WebdavTransport transport(withUser ? target(QStringLiteral("carol"), QStringLiteral("pw"))
                                           : target(QString(), QStringLiteral("pw")));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        const QString file = dir.filePath(QStringLiteral("a.jpg"));
        test::writeRandomFile(file, 1000);
        // The token matters here: without a partial to resume there would be no need for the
        // OPTIONS and PATCH requests counted below.
        ASSERT_TRUE(test::runSync(transport.upload(
                                      test::uploadRequest(file, QStringLiteral("partial.jpg"), kPartialToken),
                                      {}))
                        .isOk());
        // Provides the PROPFIND of "/", the third kind of request looked at.
        test::runSync(transport.freeSpace());
        int own = 0;
        for (const auto &r : server.requests()) {
            // PUT, MOVE and the lookup of the partial are passed over, so this test makes no claim
            // about their headers.
            if (r.method == "OPTIONS" || r.method == "PATCH" || (r.method == "PROPFIND" && r.path() == "/")) {
                ++own;
                EXPECT_EQ(r.hasHeader("authorization"), withUser) << r.method << " " << r.path();
            }
        }
        // One OPTIONS, one PATCH and one PROPFIND of the root. Without this count the loop would
        // also pass if it had matched nothing.
        EXPECT_EQ(own, 3);
    }
}

TEST_F(WebdavScriptedTest, UnreadableSecretsSendNothing) {
    // The user name is set and no password is known, so going ahead would mean logging in with an
    // empty one.
    TransferTarget locked = target(QStringLiteral("carol")).copyWith({.secretsUnavailable = true});
    WebdavTransport transport(locked);
    const auto connected = test::runSync(transport.connect());
    ASSERT_TRUE(connected.isErr());
    EXPECT_EQ(connected.message(), "The password could not be read from the keyring");
    const auto probed = test::runSync(transport.test());
    ASSERT_TRUE(probed.isErr());
    EXPECT_EQ(probed.message(), "The password could not be read from the keyring");
    // freeSpace() and exists() have no message to give in their answers, so they report "unknown"
    // and "not there" where connect() and test() name the keyring.
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("partial.jpg"))));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebdavScriptedTest, BadPathsAndBadAddresses) {
    WebdavTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    test::writeRandomFile(file, 10);
    const auto written =
        test::runSync(transport.upload(test::uploadRequest(file, QStringLiteral("../etc/a\n.jpg")), {}));
    ASSERT_TRUE(written.isErr());
    // The line break is written as a backslash and an "n", which keeps the message on one line.
    EXPECT_EQ(written.message(), "WebDAV upload failed: invalid path ../etc/a\\n.jpg");
    // Refused before any request is made; the connect() above sent nothing either.
    EXPECT_TRUE(server.requests().empty());

    // No host at all, an IPv6 bracket that is never closed, a scheme other than http or https, and
    // a scheme with nothing after it.
    for (const QString &host : {QStringLiteral(""), QStringLiteral("http://[::1"), QStringLiteral("ftp://nas.local"),
                                QStringLiteral("http://")}) {
        SCOPED_TRACE(host.toStdString());
        WebdavTransport unusable(davTarget(host, 0));
        const auto connected = test::runSync(unusable.connect());
        ASSERT_TRUE(connected.isErr());
        // A different prefix from "WebDAV request failed", which stands for an address that could
        // be used but gave no good answer.
        EXPECT_TRUE(connected.message().startsWith(QStringLiteral("WebDAV setup failed: ")))
            << connected.message().toStdString();
    }
}

} // namespace
