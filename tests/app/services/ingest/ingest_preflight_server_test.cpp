// The pre-check of destination records against the real SFTP and WebDAV servers of
// the test fixtures, with every transport it makes counted.

#include "app/services/ingest/ingest_preflight.h"

#include "../transport/sftp/sshd_fixture.h"
#include "mv_test/async.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using mv::test::Sshd;

namespace {

// Runs the pre-check on one record at a time against a live server and compares the answer with
// what the transport reports. Counting wraps the engine's default transport factory, and the
// number of transports built shows how far a check got: one if the connection test fails, two if
// it passes and free space is asked next. The factory points back to its Counting, so that object
// has to outlive the run; checkOne waits for the run to end before it returns. A test skips when
// its server did not start.
struct Counting {
    int built = 0;
    PreflightOptions options(const QString &spool) {
        PreflightOptions o;
        o.transports = [this](const DestinationPlan &plan) {
            ++built;
            return IngestEngine::defaultTransport(plan);
        };
        o.spoolRoot = spool;
        return o;
    }
};

DestinationCheck checkOne(const DestinationPlan &plan, Counting &counting) {
    const QList<IngestFile> files = {{"/card/a.jpg", QString(), "a.jpg", 1000, std::nullopt}};
    const PreflightReport r = test::runSync(preflight(files, {plan}, counting.options(QDir::tempPath())));
    // Throws because ASSERT cannot be used in a function that returns a value; the test framework
    // reports the exception as a failure.
    if (r.checks.size() != 1)
        throw std::runtime_error("one check expected");
    return r.checks[0];
}

// Listening without a port number lets the system pick a free one. Closing the server then leaves
// a port that nothing answers on. If listening fails, port 1 is used.
int closedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    const int port = server.serverPort();
    server.close();
    return port;
}

TEST(IngestPreflightServerTest, SftpServer) {
    if (!Sshd::skipReason().isEmpty())
        GTEST_SKIP() << Sshd::skipReason().toStdString();
    Counting ok;
    const DestinationPlan good = DestinationPlan::forTarget(Sshd::target(Sshd::serverRoot(), Sshd::password()), QString(), false);
    const DestinationCheck passed = checkOne(good, ok);
    EXPECT_EQ(passed.level, CheckLevel::ok) << passed.message.toStdString();
    // The free part is left open, as it depends on the server's disk. 1000 stays in plain bytes,
    // being below 1024.
    EXPECT_TRUE(passed.message.endsWith(QStringLiteral(" free, 1000 B needed"))) << passed.message.toStdString();
    EXPECT_EQ(ok.built, 2); // the test, then the free space

    // A wrong password: blocked with the transport's own text, one transport made.
    const TransferTarget wrong = Sshd::target(Sshd::serverRoot(), QStringLiteral("not-the-password"));
    // Testing the same record directly yields the expected text, so the check does not hard-code
    // the server's wording.
    std::unique_ptr<Transport> direct = IngestEngine::defaultTransport(DestinationPlan::forTarget(wrong, QString(), false));
    const Result<QString> own = test::runSync(direct->test());
    // Closed before the ASSERT, which could leave the test early.
    test::runSync(direct->close());
    ASSERT_TRUE(own.isErr());
    Counting refused;
    const DestinationCheck blocked = checkOne(DestinationPlan::forTarget(wrong, QString(), false), refused);
    EXPECT_EQ(blocked.level, CheckLevel::blocked);
    EXPECT_EQ(blocked.message.toStdString(), own.message().toStdString());
    EXPECT_EQ(refused.built, 1);

    // Nothing listening.
    Counting closed;
    // The password is right and just the port differs, so the block comes from the connection.
    const DestinationCheck unreachable =
        checkOne(DestinationPlan::forTarget(Sshd::target(Sshd::serverRoot(), Sshd::password(), {}, closedPort()), QString(), false), closed);
    EXPECT_EQ(unreachable.level, CheckLevel::blocked);
    EXPECT_FALSE(unreachable.message.isEmpty());
    EXPECT_EQ(closed.built, 1);
}

TEST(IngestPreflightServerTest, WebdavWithoutQuotaIsConnected) {
    const QString port = test::fixtureValue("rclone-webdav", QStringLiteral("port"));
    if (port.isEmpty())
        GTEST_SKIP() << "the rclone-webdav fixture did not run (start the test through ctest)";
    const TransferTarget target = TransferTarget(QStringLiteral("dav")).copyWith(
        {.name = QStringLiteral("DAV"),
         .kind = TargetKind::webdav,
         .host = QStringLiteral("127.0.0.1"),
         .port = port.toInt(),
         .username = test::fixtureValue("rclone-webdav", QStringLiteral("user")),
         .password = test::fixtureValue("rclone-webdav", QStringLiteral("password")),
         .basePath = QStringLiteral("/"),
         .useTls = false});
    Counting counting;
    const DestinationCheck c = checkOne(DestinationPlan::forTarget(target, QString(), false), counting);
    EXPECT_EQ(c.level, CheckLevel::ok) << c.message.toStdString();
    // Without a quota the free space is unknown, which leaves the level at ok and the numbers out
    // of the message.
    EXPECT_EQ(c.message, QStringLiteral("Connected"));
    // The second transport is still built, since asking is how the check learns that there is no
    // answer.
    EXPECT_EQ(counting.built, 2);
}

} // namespace
