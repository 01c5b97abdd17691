// The transfer lock between processes: a holder in another process (a stand-in, or
// the built program's background pass), however old its file, keeps it; one killed
// outright loses it; and an app that finds a pass holding it refuses to send until,
// at most 5 s after the pass ends, it holds the lock itself.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/auto/transfer_lock.h"
#include "app/services/transfer/transfer_engine.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

namespace mv {
namespace {

using namespace std::chrono_literals;

QString helper() { return qEnvironmentVariable("MV_BUILD_DIR") + "/tests/bin/transfer_lock_holder"; }

// The stand-in, holding the lock until released or killed.
class Holder {
public:
    explicit Holder(const QString &lockPath, const QStringList &extra = {}) {
        m_process.start(helper(), QStringList{lockPath} + extra);
        taken = m_process.waitForStarted(10000) && m_process.waitForReadyRead(10000) &&
                m_process.readLine().trimmed() == "taken";
    }
    ~Holder() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // The holder's work is done: it lets go and ends.
    bool release() {
        m_process.write("done\n");
        m_process.closeWriteChannel();
        return m_process.waitForFinished(10000) && m_process.exitCode() == 0;
    }
    bool kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        return m_process.waitForFinished(10000);
    }
    qint64 pid() const { return m_process.processId(); }
    bool taken = false;

private:
    QProcess m_process;
};

TransferRequest emptyRequest() {
    return TransferRequest{.target = TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("NAS")})};
}

QString startError(TransferEngine &engine) {
    try {
        test::runSync(engine.start(emptyRequest()), 10s);
    } catch (const StateError &e) {
        return e.message();
    }
    return QString();
}

TEST(TransferLock, AKilledHolderLosesItAnOldLiveOneKeepsIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath("murnavelle.lock");
    {
        Holder holder(path);
        ASSERT_TRUE(holder.taken);
        TransferLock mine(path);
        EXPECT_EQ(mine.tryTake(), TransferLock::Take::heldElsewhere);
        // An hour-old file of a live holder is still its lock.
        ASSERT_EQ(QProcess::execute("touch", {"-d", "1 hour ago", path}), 0);
        EXPECT_EQ(mine.tryTake(), TransferLock::Take::heldElsewhere);
        // Killed outright: its file stays behind, and the lock is free.
        ASSERT_TRUE(holder.kill());
        EXPECT_TRUE(QFile::exists(path));
        EXPECT_EQ(mine.tryTake(), TransferLock::Take::taken);
        EXPECT_TRUE(mine.held());
        // Now ours: another process is refused.
        QProcess other;
        other.start(helper(), {path});
        ASSERT_TRUE(other.waitForFinished(10000));
        EXPECT_EQ(other.exitCode(), 3) << other.readAll().toStdString();
    }
    {
        // A folder that cannot hold the file: a failure, not "held elsewhere".
        TransferLock nowhere(dir.filePath("no such folder/murnavelle.lock"));
        EXPECT_EQ(nowhere.tryTake(), TransferLock::Take::failed);
        EXPECT_FALSE(nowhere.problem().isEmpty());
    }
}

// Who holds the lock as a process of the stand-in program sees it: that program
// without the pass's option is its window, with it its pass; any other program is
// another program.
TEST(TransferLock, TheHolderIsThisProgramsWindowOnlyWhenItRunsThisProgram) {
    QTemporaryDir dir;
    const QString path = dir.filePath("murnavelle.lock");
    const auto ask = [&] {
        QProcess asking;
        asking.start(helper(), {path, "--ask"});
        asking.waitForFinished(10000);
        return QString::fromUtf8(asking.readAllStandardOutput()).trimmed();
    };
    const struct {
        const char *name;
        QStringList extra;
        QString answer; // %1: the holder's process id
    } rows[] = {
        {"the same program", {}, "app %1"},
        {"the same program's pass", {"--background-pass=any"}, "background pass %1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Holder holder(path, row.extra);
        ASSERT_TRUE(holder.taken);
        EXPECT_EQ(ask(), row.answer.arg(holder.pid()));
        ASSERT_TRUE(holder.release());
    }
    // This test is another program.
    TransferLock mine(path);
    ASSERT_EQ(mine.tryTake(), TransferLock::Take::taken);
    EXPECT_EQ(ask(), QStringLiteral("unknown %1").arg(QCoreApplication::applicationPid()));
}

TEST(TransferLock, TheBuiltProgramsPassLeavesTheLockToALiveHolder) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("run"));
    QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = dir.filePath("run/murnavelle.lock");
    TransferLock mine(path);
    ASSERT_EQ(mine.tryTake(), TransferLock::Take::taken);
    ASSERT_EQ(QProcess::execute("touch", {"-d", "1 hour ago", path}), 0);

    QProcess pass;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("home/.config"));
    env.insert("XDG_DATA_HOME", dir.filePath("home/.local/share"));
    env.insert("XDG_CACHE_HOME", dir.filePath("home/.cache"));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    pass.setProcessEnvironment(env);
    pass.start(qEnvironmentVariable("MV_BUILD_DIR") + "/bin/murnavelle", {"--background-pass=any"});
    ASSERT_TRUE(pass.waitForFinished(60000));
    const QString err = QString::fromUtf8(pass.readAllStandardError());
    EXPECT_EQ(pass.exitCode(), 0) << err.toStdString();
    // The holder is this test, not the program's window.
    EXPECT_TRUE(err.contains(QStringLiteral("[INFO] bg: another program (process %1) holds the transfer lock %2; the "
                                            "schedule rules wait for a later pass")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QDir::toNativeSeparators(path))))
        << err.toStdString();
    EXPECT_FALSE(QDir(dir.filePath("home/.local/share/Murnavelle")).exists()) << "the pass opened the database";
}

TEST(TransferLock, AnAppStartedMidPassWaitsForIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath("murnavelle.lock");
    Holder pass(path);
    ASSERT_TRUE(pass.taken);

    test::FakeClock clock;
    TransferServices services;
    services.transports = std::make_shared<test::ScriptedTransports>();
    services.preparer = std::make_shared<test::TempFilePreparer>();
    services.deleter = std::make_shared<test::RecordingDeleter>();
    services.records = std::make_shared<test::MemoryRecords>();
    services.network = std::make_shared<test::FixedNetwork>();
    services.notifier = std::make_shared<test::RecordingNotifier>();
    services.clock = &clock;
    TransferEngine engine(services);
    AppTransferLock appLock(TransferLock(path), engine, clock);
    Log::instance().clear();
    appLock.take();
    EXPECT_FALSE(appLock.held());
    EXPECT_EQ(startError(engine), "A background transfer is running. Try again in a few minutes.");
    EXPECT_FALSE(engine.current()) << "a refused start publishes nothing";

    clock.advance(AppTransferLock::kRetry);
    EXPECT_FALSE(appLock.held());
    clock.advance(2s);
    ASSERT_TRUE(pass.release());
    EXPECT_FALSE(appLock.held());
    clock.advance(AppTransferLock::kRetry - 2s);
    EXPECT_TRUE(appLock.held()) << "taken at the first retry after the pass ended";
    EXPECT_EQ(startError(engine), QString());
    ASSERT_TRUE(engine.current());
    EXPECT_EQ(clock.pendingTimers(), 0) << "no retries once held";
}

} // namespace
} // namespace mv
