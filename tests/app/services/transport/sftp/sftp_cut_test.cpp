// Connections that are cut: by close, by the transport going away, and by a
// network that stops passing bytes.

#include "app/core/errors.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "sshd_fixture.h"

#include "mv_test/async.h"
#include "mv_test/tcp_relay.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace mv {
namespace {

using test::Sshd;

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
constexpr qint64 kMiB = 1024 * 1024;

// A bound on a hang only: far inside the 60 s a close would take if it waited for the
// server's answer, far past any pause of a busy machine.
constexpr qint64 kHangMs = 20000;

// A sparse file: reads fast, takes no room.
void makeSparse(const QString &path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

// One transfer started without waiting for it; its end is recorded.
struct Running {
    qint64 progress = 0;
    bool done = false;
    QString outcome; // "Ok", or the Err's message, or the error thrown
    QElapsedTimer sinceEnd;
};

QCoro::Task<> uploadTo(SftpTransport *transport, QString file, QString path, Running *running) {
    UploadRequest request;
    request.file = file;
    request.path = path;
    QCoro::Task<Result<QString>> uploading =
        transport->upload(request, [running](qint64 sent, qint64) { running->progress = sent; });
    const Result<QString> result = co_await uploading;
    running->outcome = result.isOk() ? QStringLiteral("Ok") : result.message();
    running->done = true;
}

QCoro::Task<> downloadFrom(SftpTransport *transport, QString path, QString file, Running *running) {
    try {
        QCoro::Task<> copying = transport->download(
            path, file, [running](qint64 got, qint64) { running->progress = got; }, [] { return false; });
        co_await copying;
        running->outcome = QStringLiteral("Ok");
    } catch (const std::exception &e) {
        running->outcome = QString::fromUtf8(e.what());
    }
    running->done = true;
}

class SftpCutTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_options.knownHostsFile = m_dir.filePath(QStringLiteral("known_hosts"));
        m_unique = QStringLiteral("cut%1").arg(::getpid());
    }
    void TearDown() override {
        if (!Sshd::root().isEmpty() && !m_unique.isEmpty())
            QDir(Sshd::root() + QLatin1Char('/') + m_unique).removeRecursively();
    }

    std::unique_ptr<SftpTransport> connected(const TransferTarget &target) {
        auto transport = std::make_unique<SftpTransport>(target, m_options);
        const Result<void> result = test::runSync(transport->connect());
        EXPECT_TRUE(result.isOk()) << result.message().toStdString();
        return transport;
    }

    // Starts the transfer, waits for some progress, then `cut`s it; answers how
    // long the transfer took to end after the cut began.
    qint64 cutAfterProgress(Running &running, const std::function<void()> &cut) {
        EXPECT_TRUE(test::processEventsUntil([&] { return running.progress >= 8 * kMiB || running.done; },
                                             std::chrono::seconds(60)));
        EXPECT_FALSE(running.done) << running.outcome.toStdString();
        QElapsedTimer timer;
        timer.start();
        cut();
        EXPECT_TRUE(test::processEventsUntil([&] { return running.done; }, std::chrono::milliseconds(2 * kHangMs)));
        return timer.elapsed();
    }

    QTemporaryDir m_dir;
    SftpOptions m_options;
    QString m_unique;
};

// Cut short, not run to its end: a close that let the transfer finish would have
// moved the whole gibibyte, one that waited on the server would hit its time-out.
TEST_F(SftpCutTest, CloseCutsAGibibyteTransferShortAndTheNextConnectWorks) {
    MV_REQUIRE_SSHD();
    const QString source = m_dir.filePath(QStringLiteral("big.bin"));
    makeSparse(source, kGiB);
    Sshd::writeRemote(m_unique + QStringLiteral("/big.bin"), QByteArray());
    makeSparse(Sshd::root() + QLatin1Char('/') + m_unique + QStringLiteral("/big.bin"), kGiB);
    const TransferTarget target = Sshd::target(QStringLiteral("/"), Sshd::password());
    auto transport = connected(target);

    for (const bool uploading : {true, false}) {
        SCOPED_TRACE(uploading ? "upload" : "download");
        Running running;
        QCoro::Task<> transfer = uploading
                                     ? uploadTo(transport.get(), source, m_unique + QStringLiteral("/up.bin"), &running)
                                     : downloadFrom(transport.get(), m_unique + QStringLiteral("/big.bin"),
                                                    m_dir.filePath(QStringLiteral("down.bin")), &running);
        qint64 closeTook = 0;
        const qint64 ended = cutAfterProgress(running, [&] {
            QElapsedTimer timer;
            timer.start();
            test::runSync(transport->close());
            closeTook = timer.elapsed();
        });
        EXPECT_LT(ended, kHangMs);
        EXPECT_LT(closeTook, kHangMs);
        EXPECT_LT(running.progress, kGiB);
        EXPECT_TRUE(running.outcome.contains(QStringLiteral("Not connected"))) << running.outcome.toStdString();
        test::runSync(std::move(transfer));

        const Result<void> again = test::runSync(transport->connect());
        ASSERT_TRUE(again.isOk()) << again.message().toStdString();
        EXPECT_TRUE(test::runSync(transport->exists(m_unique + QStringLiteral("/big.bin"))));
    }

    // A transport that goes away ends its connection the same way.
    Running running;
    QCoro::Task<> transfer = downloadFrom(transport.get(), m_unique + QStringLiteral("/big.bin"),
                                          m_dir.filePath(QStringLiteral("down.bin")), &running);
    const qint64 ended = cutAfterProgress(running, [&] { transport.reset(); });
    EXPECT_LT(ended, kHangMs);
    EXPECT_LT(running.progress, kGiB);
    EXPECT_EQ(running.outcome, QStringLiteral("Not connected"));
    test::runSync(std::move(transfer));
}

TEST_F(SftpCutTest, ANetworkThatStopsFailsTheUploadAfterTheTimeOutAndEveryLaterCall) {
    MV_REQUIRE_SSHD();
    test::TcpRelay relay(static_cast<std::uint16_t>(Sshd::port()));
    m_options.timeouts.operation = std::chrono::milliseconds(2000);
    const TransferTarget target = Sshd::target(QStringLiteral("/"), Sshd::password()).copyWith({.port = relay.port()});
    auto transport = connected(target);
    const QString source = m_dir.filePath(QStringLiteral("big.bin"));
    makeSparse(source, 256 * kMiB);

    Running running;
    QElapsedTimer sinceFreeze;
    UploadRequest request;
    request.file = source;
    request.path = m_unique + QStringLiteral("/frozen.bin");
    QCoro::Task<> transfer = uploadTo(transport.get(), source, request.path, &running);
    ASSERT_TRUE(test::processEventsUntil([&] { return running.progress >= kMiB || running.done; }));
    relay.setFrozen(true);
    sinceFreeze.start();
    ASSERT_TRUE(test::processEventsUntil([&] { return running.done; }, std::chrono::seconds(60)));
    const qint64 waited = sinceFreeze.elapsed();
    test::runSync(std::move(transfer));
    EXPECT_TRUE(running.outcome.startsWith(QStringLiteral("SFTP upload failed: the server did not answer within 2 s")))
        << running.outcome.toStdString();
    EXPECT_GE(waited, 1500);
    EXPECT_LT(waited, 30000); // the 2 s set, not the 60 s default

    // Broken until closed: every later call fails without waiting on the network, which
    // is still frozen. Both together take less than the one wait for the time-out
    // measured above; each would take at least as long if it waited again.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(test::runSync(transport->exists(m_unique)));
    const Result<QString> later = test::runSync(transport->upload(request, {}));
    EXPECT_TRUE(later.message().startsWith(QStringLiteral("SFTP upload failed: the server did not answer")))
        << later.message().toStdString();
    EXPECT_LT(timer.elapsed(), waited);

    test::runSync(transport->close());
    relay.setFrozen(false);
    ASSERT_TRUE(test::runSync(transport->connect()).isOk());
    EXPECT_TRUE(test::runSync(transport->exists(m_unique)));
    test::runSync(transport->close());
}

TEST_F(SftpCutTest, AnIdleConnectionSendsKeepalives) {
    MV_REQUIRE_SSHD();
    test::TcpRelay relay(static_cast<std::uint16_t>(Sshd::port()));
    m_options.timeouts.keepalive = std::chrono::milliseconds(1000);
    auto transport = connected(Sshd::target(QStringLiteral("/"), Sshd::password()).copyWith({.port = relay.port()}));
    relay.resetCounts();
    // Nothing is asked of the idle connection: whatever crosses the relay now is a
    // keepalive going out and its answer coming back. Waited for far inside the 30 s
    // default, so that it is the 1 s set that sent it.
    EXPECT_TRUE(test::processEventsUntil([&] { return relay.bytesUp() > 0 && relay.bytesDown() > 0; },
                                         std::chrono::seconds(15)));
    EXPECT_GT(relay.bytesUp(), 0);
    EXPECT_GT(relay.bytesDown(), 0);
    EXPECT_TRUE(test::runSync(transport->exists(QString())));
    test::runSync(transport->close());
}

} // namespace
} // namespace mv
