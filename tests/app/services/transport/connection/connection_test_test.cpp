// The connection test's runner: it owns its transport, so a caller that goes away
// mid-test does not cut the test short, and the transport is closed and freed.

#include "../held_hello.h"

#include "app/services/transfer/transfer_services.h"
#include "app/services/transport/build_transport.h"
#include "app/services/transport/connection_test.h"
#include "mv_test/async.h"

#include <QObject>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace mv;

namespace {

// What happened to the transports a factory built.
struct Trail {
    // The factory and the transport it builds both write here through a raw pointer, so a Trail
    // must be declared before the factory and outlive the transport. One Trail serves one run,
    // which keeps the counts at 0 or 1 for built and freed.
    int built = 0, closed = 0, freed = 0;
    bool closedBeforeFreed = true;
};

// The real transport, wrapped so the test sees its close and its end.
class Watched : public Transport {
public:
    // The base class is initialised before the members, so inner->target() is read while inner
    // still owns the transport; the move into m_inner comes after it.
    Watched(std::unique_ptr<Transport> inner, Trail *trail)
        : Transport(inner->target()), m_inner(std::move(inner)), m_trail(trail) {}
    ~Watched() override {
        // A run that frees the transport without any close turns the flag false, and nothing turns
        // it back. The check reads the shared count, so it is exact only while a Trail sees a
        // single transport.
        if (m_trail->closed == 0)
            m_trail->closedBeforeFreed = false;
        ++m_trail->freed;
    }
    QCoro::Task<Result<void>> connect() override { return m_inner->connect(); }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override { return m_inner->exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        return m_inner->upload(std::move(request), std::move(onProgress));
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override {
        // Counted when close is called, not when the inner close has ended.
        ++m_trail->closed;
        return m_inner->close();
    }

private:
    std::unique_ptr<Transport> m_inner;
    Trail *m_trail;
};

class WatchedTransports : public TransportFactory {
public:
    explicit WatchedTransports(Trail *trail, bool fail = false) : m_trail(trail), m_fail(fail) {}
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        // Thrown before the count goes up, so a failing factory leaves built at 0.
        if (m_fail)
            throw std::runtime_error("no transport for this kind");
        ++m_trail->built;
        return std::make_unique<Watched>(buildTransport(target), m_trail);
    }

private:
    Trail *m_trail;
    bool m_fail;
};

TransferTarget peerAt(int port) {
    return TransferTarget::blank(TargetKind::peer).copyWith({.host = QStringLiteral("127.0.0.1"), .port = port});
}

// How a page uses the runner: the result lands only while the page exists.
struct PageOutcome {
    bool finished = false;
    std::optional<QString> shown;
};
// The page, factory and target are taken by value and live in the coroutine's frame across the
// await. The outcome is a raw pointer, so it must outlive the run.
QCoro::Task<> testFromPage(QPointer<QObject> page, std::shared_ptr<TransportFactory> factory, TransferTarget target,
                           PageOutcome *outcome) {
    QCoro::Task<Result<QString>> running = runConnectionTest(std::move(factory), std::move(target));
    const Result<QString> result = co_await std::move(running);
    // Set before the page is looked at, so a test can tell a run that ended with no page from a
    // run that never ended.
    outcome->finished = true;
    // QPointer turns null when its object is deleted, which leaves shown empty for a page that
    // went away.
    if (!page)
        co_return;
    if (result.isOk())
        outcome->shown = result.value();
    else
        outcome->shown = result.message();
}

TEST(ConnectionTest, PageClosedMidTestLetsTheTestEndAndFreesTheTransport) {
    test::HeldHello hello;
    Trail trail;
    auto factory = std::make_shared<WatchedTransports>(&trail);
    auto *page = new QObject;
    PageOutcome outcome;
    // The returned task is dropped on purpose of the scenario: a QCoro coroutine starts at once
    // and runs on without its Task object, as it does when no page waits for it.
    testFromPage(page, factory, peerAt(hello.server.port()), &outcome);

    // Waiting for the hello to arrive puts the delete in the middle of the test; deleting earlier
    // could miss the request altogether.
    ASSERT_TRUE(test::processEventsUntil([&] { return hello.arrived(); }));
    delete page;
    test::drainEvents();
    // The hello is still held back here, so a freed transport could only mean that the page's end
    // took the runner with it.
    EXPECT_EQ(trail.freed, 0) << "the test must outlive its page";

    hello.release();
    ASSERT_TRUE(test::processEventsUntil([&] { return trail.freed == 1; }));
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.shown.has_value());
    EXPECT_EQ(trail.built, 1);
    // At least one close is required, not exactly one, so a second close of the same transport is
    // allowed.
    EXPECT_GE(trail.closed, 1);
    EXPECT_TRUE(trail.closedBeforeFreed);
}

TEST(ConnectionTest, AnswersTheTransportsResult) {
    test::HeldHello hello;
    hello.release();
    int closedPort = 0;
    {
        test::RawHttpServer gone([](const test::RawHttpServer::Request &) { return test::RawHttpServer::Reply{}; });
        // The port is real but its server is destroyed at the end of this block, so the later
        // connection finds nobody listening there.
        closedPort = gone.port();
    }
    struct Case {
        const char *what;
        int port;
        bool failingFactory;
        bool ok;
        QString contains;
    };
    const Case cases[] = {
        {"reachable", hello.server.port(), false, true, QStringLiteral("Connected to Desk (linux)")},
        {"closed port", closedPort, false, false, QStringLiteral("127.0.0.1")},
        {"no transport", hello.server.port(), true, false, QStringLiteral("no transport for this kind")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Trail trail;
        auto factory = std::make_shared<WatchedTransports>(&trail, c.failingFactory);
        // The thrown exception of the failing factory must come back as an error result, since the
        // case reads its text from message().
        const Result<QString> result = test::runSync(runConnectionTest(factory, peerAt(c.port)));
        ASSERT_EQ(result.isOk(), c.ok);
        const QString text = c.ok ? result.value() : result.message();
        EXPECT_TRUE(text.contains(c.contains)) << text.toStdString();
        // Holds for the failing factory too: 0 built and 0 freed. The other two cases give 1 and
        // 1, whether the connection worked or not.
        EXPECT_EQ(trail.freed, trail.built);
        EXPECT_TRUE(trail.closedBeforeFreed);
    }
}

// The app's own factory, on a local folder: present is reachable, missing is not.
TEST(ConnectionTest, AppFactoryOnALocalFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto folder = [](const QString &path) {
        return TransferTarget::blank(TargetKind::localFolder).copyWith({.basePath = path});
    };
    const Result<QString> present = test::runSync(runConnectionTest(builtTransports(), folder(dir.path())));
    EXPECT_TRUE(present.isOk()) << present.message().toStdString();
    // Two levels are missing, so the parent of the folder does not exist either.
    const Result<QString> missing =
        test::runSync(runConnectionTest(builtTransports(), folder(dir.path() + QStringLiteral("/missing/deeper"))));
    EXPECT_TRUE(missing.isErr());
    EXPECT_FALSE(missing.message().isEmpty());
}

} // namespace
