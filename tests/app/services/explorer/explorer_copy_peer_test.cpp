// Copies to another instance: the real receive server on loopback with its password
// on, and a scripted server for answers and stalls the real one never gives.

#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/transport/http/http_types.h"

#include "copy_rig.h"
#include "http_test_server.h"
#include "mv_test/fake_clock.h"
#include "server_rig.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

// The real server is given only the password. The expected Basic header in the cancel test spells
// out both values again as "murnavelle:s3cret", so all of them change together.
const QString kUser = QStringLiteral("murnavelle");
const QString kPassword = QStringLiteral("s3cret");
// Tail of a per-file error, appended to the file's name. "Desk" is the name peerAt() gives the
// peer, so renaming the peer there breaks this text.
const QString kAuthText = QStringLiteral(": Desk needs its receive password \u2014 open it in Devices and sign in first");

class PeerCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no test runs without a temporary
        // folder.
        ASSERT_TRUE(tmp.isValid());
        src = tmp.path() + QStringLiteral("/src");
        QDir().mkpath(src);
    }
    // The staging folder lies inside tmp, so the leftovers() checks on tmp cover it too. Time
    // stands still for the copier until a test advances the clock.
    ExplorerCopier::Options options() {
        ExplorerCopier::Options o;
        o.clock = &clock;
        o.stagingParent = tmp.path() + QStringLiteral("/cache");
        return o;
    }
    static Peer peerAt(int port) {
        Peer p;
        p.id = QStringLiteral("peer-1");
        p.name = QStringLiteral("Desk");
        p.host = QStringLiteral("127.0.0.1");
        p.port = port;
        p.passwordRequired = true;
        return p;
    }
    // Gets the entry the way a browser would, by listing its parent folder and picking the exact
    // path. A missing path marks the test as failed but still returns a default entry, so the test
    // runs on.
    ExplorerEntry entry(const QString &path) {
        // "Trip/day/b.mov" gives the folder "Trip/day". A name without a slash, such as "Trip",
        // gives the empty string, which lists the top of the source.
        const QString folder = path.contains('/') ? path.section('/', 0, -2) : QString();
        for (const ExplorerEntry &e : runSync(backend->list(folder)))
            if (e.path == path)
                return e;
        ADD_FAILURE() << "no entry " << path.toStdString();
        return {};
    }

    // Declared before backend, whose initialiser already calls tmp.path().
    QTemporaryDir tmp;
    QString src;
    FakeClock clock;
    // Built before SetUp() runs, when src is still empty, so the path is spelled out again. It has
    // to match the one SetUp() assigns.
    std::shared_ptr<VolumeBackend> backend = std::make_shared<VolumeBackend>(tmp.path() + QStringLiteral("/src"));
};

// Runs the real receive server with its password on for as long as the object lives; each test
// makes its own and asks it for the port.
struct PasswordServer {
    PasswordServer() {
        ReceiveServerApi::StartOptions options = ServerRig::openOptions(QStringLiteral("Desk"));
        options.password = kPassword;
        options.passwordRequired = true;
        rig.start(options);
        // Drops whatever start-up logged, because the wrong-password test compares the server's
        // log lines as a complete list.
        Log::instance().clear();
    }
    // This initialiser runs before the constructor body, so the rig exists unstarted until the
    // options with the password are ready.
    ServerRig rig{ServerRig::unstarted()};
};

} // namespace

TEST_F(PeerCopyTest, FilesLandInTheInboxUnderTheSourcesName) {
    PasswordServer server;
    writeFile(src + "/Trip/a.jpg", QByteArray(300000, 'a'));
    writeFile(src + "/Trip/day/b.mov", QByteArray(2 << 20, 'b'));
    writeFile(src + "/Trip/day/a+b 50%.jpg", QByteArray(1000, 'c'));

    ExplorerCopier copier(options());
    StateLog log(copier);
    // Each publication moves the clock on, so every progress report shows.
    log.onState = [this](const CopyState &) { clock.advance(1s); };
    ExplorerSource source = sourceWith(backend, QStringLiteral("Card: SD"));
    // One folder entry goes in and the copier expands it to three files, keeping their paths
    // relative to the source, "Trip" included.
    runSync(copier.start({entry("Trip")}, source,
                         PeerDestination{peerAt(server.rig.server().port()), QStringLiteral("Laptop"), kUser, kPassword}));

    const CopyState &end = *copier.state();
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.filesDone, 3);
    EXPECT_EQ(end.errors, QStringList());
    // The headline shows the source's name as given, while the inbox folder below has the colon
    // replaced: "Card: SD" becomes "Card_ SD".
    EXPECT_EQ(end.headline(), QStringLiteral("3 files copied from Card: SD to Desk"));
    for (const char *relative : {"Trip/a.jpg", "Trip/day/b.mov", "Trip/day/a+b 50%.jpg"}) {
        const QString received = server.rig.inbox(QStringLiteral("Card_ SD/") + relative);
        ASSERT_TRUE(QFileInfo::exists(received)) << received.toStdString();
        EXPECT_EQ(b3sum(received), b3sum(src + '/' + relative)) << relative;
    }
    const QList<ReceivedFile> received = server.rig.server().received();
    ASSERT_EQ(received.size(), 3);
    for (const ReceivedFile &file : received)
        EXPECT_EQ(file.from, QStringLiteral("Laptop"));

    // The first file (the folder "day" comes first): half as its reading ends, all of
    // it as its upload ends.
    const std::int64_t size = 1000;
    QList<std::int64_t> seen;
    for (const CopyState &s : log.states)
        if (s.current == QStringLiteral("a+b 50%.jpg"))
            seen << s.bytesDone;
    EXPECT_TRUE(seen.contains(size / 2)) << seen.size();
    EXPECT_TRUE(seen.contains(size));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(PeerCopyTest, AWrongPasswordStopsBeforeAnythingIsRead) {
    PasswordServer server;
    writeFile(src + "/a.jpg", "a");
    writeFile(src + "/b.jpg", "b");
    ExplorerCopier copier(options());
    // Both files are given to one run, to show that the refusal is found once and then applied to
    // each of them.
    runSync(copier.start({entry("a.jpg"), entry("b.jpg")}, sourceWith(backend),
                         PeerDestination{peerAt(server.rig.server().port()), QStringLiteral("Laptop"), kUser,
                                         QStringLiteral("wrong")}));
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.failed, 2);
    EXPECT_EQ(end.errors, (QStringList{QStringLiteral("a.jpg") + kAuthText, QStringLiteral("b.jpg") + kAuthText}));
    // The run can end on the client's side before the server has logged its answer, so the test
    // waits for the line. The comparison below fails if it never comes.
    processEventsUntil([] { return !serverLog().isEmpty(); }, 30s);
    EXPECT_EQ(serverLog(), QStringList{QStringLiteral("WARN GET /api/hello -> 401")}) << "one 401, no upload";
    EXPECT_TRUE(server.rig.server().received().isEmpty());
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

namespace {

// Adds a peer whose upload handler picks its behaviour per request: a path containing "stall"
// hangs until released is set, failNext turns one upload into a 500, and other uploads get 201. It
// never checks credentials.
class ScriptedPeerTest : public PeerCopyTest {
protected:
    void SetUp() override {
        PeerCopyTest::SetUp();
        auto &http = server.http();
        // The copier asks for this greeting before it uploads, so the script has to answer it for
        // a run to get as far as a POST.
        http.Get("/api/hello", [](const httplib::Request &, httplib::Response &response) {
            response.set_content(R"({"name":"Desk"})", "application/json");
        });
        // With a ContentReader the handler is called before the body is read, which is what lets
        // the stall branch leave the body on the socket.
        http.Post("/api/upload", [this](const httplib::Request &request, httplib::Response &response,
                                        const httplib::ContentReader &reader) {
            if (request.get_param_value("path").find("stall") != std::string::npos) {
                // Takes the request and never reads its body.
                while (!released)
                    std::this_thread::sleep_for(10ms);
                response.status = 503;
                return;
            }
            std::string body;
            reader([&body](const char *data, size_t length) {
                body.append(data, length);
                return true;
            });
            // Recorded before the failure branch, so a refused upload's body is in the list as
            // well.
            bodies.push_back(body);
            // exchange() reads and clears the flag in one step: exactly one upload fails and the
            // following one succeeds.
            if (failNext.exchange(false)) {
                response.status = 500;
                response.set_content(failBody, "text/plain");
                return;
            }
            response.status = 201;
        });
        server.start();
    }
    // The order matters: a stalled handler leaves its loop only once released is true, so stopping
    // first could wait for a request that never ends.
    void TearDown() override {
        released = true;
        server.stop();
    }

    // Atomic because the test sets these flags while the handlers read them on the server's
    // threads.
    std::atomic<bool> released{false};
    std::atomic<bool> failNext{false};
    std::string failBody = "boom\n";
    std::vector<std::string> bodies;
    // Declared last, so it is destroyed first, before the fields its handlers reach through this.
    TestHttpServer server;
};

} // namespace

TEST_F(ScriptedPeerTest, AnErrorAnswerFailsOneFileAndTheNextIsTried) {
    writeFile(src + "/a.jpg", "first");
    writeFile(src + "/a+b 50%.jpg", "second");
    failNext = true;
    ExplorerCopier copier(options());
    runSync(copier.start({entry("a.jpg"), entry("a+b 50%.jpg")}, sourceWith(backend),
                         PeerDestination{peerAt(server.port()), QStringLiteral("Laptop"), std::nullopt, std::nullopt}));
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.filesDone, 1);
    EXPECT_EQ(end.failed, 1);
    // The answer's trailing newline is gone from the quoted text: "boom\n" becomes "boom".
    EXPECT_EQ(end.errors, QStringList{QStringLiteral("a.jpg: Desk replied HTTP 500: boom")});

    const auto posts = server.seen("POST", "/api/upload");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].param("path"), "Card/a.jpg");
    EXPECT_EQ(posts[1].param("path"), "Card/a+b 50%.jpg") << "a raw + would arrive as a blank";
    for (const auto &post : posts) {
        EXPECT_FALSE(post.hasHeader("Authorization")) << "no credentials without both user and password";
        EXPECT_EQ(post.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(post.header("X-Velle-Name"), "Laptop");
    }
    // "second" is 6 bytes; the upload announces its length up front.
    EXPECT_EQ(posts[1].header("Content-Length"), "6");
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(ScriptedPeerTest, AnErrorAnswerIsQuotedAsAnExcerpt) {
    writeFile(src + "/a.jpg", "first");
    // Megabytes of answer, over several lines: one short line of it in the error.
    failBody = std::string(4 * 1024 * 1024, 'x');
    for (std::size_t at = 100; at < failBody.size(); at += 1000)
        failBody[at] = '\n';
    failNext = true;
    ExplorerCopier copier(options());
    runSync(copier.start({entry("a.jpg")}, sourceWith(backend),
                         PeerDestination{peerAt(server.port()), QStringLiteral("Laptop"), std::nullopt, std::nullopt}));
    const CopyState &end = *copier.state();
    ASSERT_EQ(end.errors.size(), 1);
    const QString &error = end.errors.front();
    EXPECT_TRUE(error.startsWith(QStringLiteral("a.jpg: Desk replied HTTP 500: xxxx"))) << error.left(80).toStdString();
    EXPECT_LE(error.size(), 300) << "the whole answer was quoted";
    EXPECT_FALSE(error.contains(u'\n'));
}

TEST_F(ScriptedPeerTest, CancelReachesAPeerThatStoppedReading) {
    // Far more than the socket buffers hold.
    {
        QFile big(src + "/stall.mov");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // Sets the size to 64 MiB without the test writing that much data. The surrounding block
        // closes the file before it is listed and copied.
        ASSERT_TRUE(big.resize(64 << 20));
    }
    ExplorerCopier copier(options());
    StateLog log(copier);
    QElapsedTimer sinceCancel;
    log.onState = [&](const CopyState &s) {
        clock.advance(1s);
        // Uploading: past the reading half.
        if (!sinceCancel.isValid() && s.bytesDone > (32 << 20)) {
            sinceCancel.start();
            // The delay lets the upload fill the buffers and get stuck before the cancel. Since
            // sinceCancel already runs, the time measured below includes these 300 ms.
            QTimer::singleShot(300ms, &copier, [&copier] { copier.cancel(); });
        }
    };
    runSync(copier.start({entry("stall.mov")}, sourceWith(backend),
                         PeerDestination{peerAt(server.port()), QStringLiteral("Laptop"), kUser, kPassword}),
            60s);
    ASSERT_TRUE(sinceCancel.isValid()) << "the upload never started";
    // The peer holds the request until the test ends: a cancel that only waited for it
    // would see it end at the client's idle time-out, not before.
    const auto idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(HttpClientOptions{}.idleTimeout);
    EXPECT_LT(sinceCancel.elapsed(), idleTimeout.count() / 2);
    const CopyState &end = *copier.state();
    EXPECT_TRUE(end.cancelled);
    // The interrupted file counts neither as failed nor as done.
    EXPECT_EQ(end.failed, 0);
    EXPECT_EQ(end.filesDone, 0);
    const auto posts = server.seen("POST", "/api/upload");
    ASSERT_EQ(posts.size(), 1u);
    // With both user and password given, the credentials go out with the upload itself, without
    // the peer asking for them.
    EXPECT_EQ(posts[0].header("Authorization"), "Basic " + QByteArray("murnavelle:s3cret").toBase64().toStdString());
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}
