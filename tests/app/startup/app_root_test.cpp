// The placeholder root: it reads the start-up task once, after its first frame, keeps
// the outcome, and passes the application's state on to App's lifecycle.

#include "app/state/app_providers.h"
#include "app/state/startup.h"
#include "app/ui/home/app_root.h"

#include "mv_test/async.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <stdexcept>

namespace mv {
namespace {

// Script and tally for one fake start-up task. The task looks at `error` each time it runs and
// adds to `runs`, so the Outcome has to be alive whenever the provider may start it.
struct Outcome {
    int runs = 0;
    QString error; // empty: the task succeeds
};

// The inner lambda is a coroutine without captures that takes the Outcome as a pointer. A
// coroutine's parameters are copied into its frame, while captures stay in the lambda object, here
// a temporary gone before a suspended body could resume.
void overrideBootstrap(ProviderContainer &container, Outcome &outcome) {
    container.overrideWith(bootstrapProvider, [&outcome](ProviderContainer &) {
        return std::make_unique<FutureProvider<StartupDone>>([&outcome]() -> QCoro::Task<StartupDone> {
            return [](Outcome *o) -> QCoro::Task<StartupDone> {
                ++o->runs;
                // Thrown inside the coroutine, the error is stored in the task and surfaces where
                // the task is awaited, not at the call that makes it.
                if (!o->error.isEmpty())
                    throw std::runtime_error(o->error.toStdString());
                co_return StartupDone{};
            }(&outcome);
        });
    });
}

TEST(AppRoot, ReadsTheStartUpOnceAfterItsFirstFrameAndKeepsTheOutcome) {
    for (const QString &error : {QString(), QStringLiteral("the settings are unreadable")}) {
        SCOPED_TRACE(error.toStdString());
        ProviderContainer container;
        Outcome outcome{0, error};
        overrideBootstrap(container, outcome);
        AppRoot root(container);
        QApplication::processEvents();
        // The events processed above give a start-up queued by the constructor its chance to run,
        // so this would catch one.
        EXPECT_FALSE(container.exists(&bootstrapProvider)) << "nothing starts before the first frame";

        root.resize(400, 300);
        root.show();
        ASSERT_TRUE(test::processEventsUntil([&] { return root.startupSettled(); }));
        EXPECT_EQ(outcome.runs, 1);
        // `value_or` turns "no error" into an empty string, so one comparison serves both passes.
        EXPECT_EQ(root.startupError().value_or(QString()), error);
        auto *status = root.findChild<QLabel *>(QStringLiteral("StartupStatus"));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text().isEmpty(), error.isEmpty());

        // More frames read nothing again.
        root.update();
        // `update()` only queues a paint while `repaint()` paints at once; draining the events
        // lets the queued one through as well.
        root.repaint();
        test::drainEvents();
        EXPECT_EQ(outcome.runs, 1);
        EXPECT_EQ(root.startupError().value_or(QString()), error);
    }
}

TEST(AppRoot, ApplicationStateFeedsTheLifecycle) {
    ProviderContainer container;
    Outcome outcome;
    overrideBootstrap(container, outcome);
    AppRoot root(container);
    AppLifecycle &lifecycle = container.read(appLifecycleProvider);
    int resumed = 0;
    QObject::connect(&lifecycle, &AppLifecycle::resumed, &root, [&resumed] { ++resumed; });

    // The signal is emitted by hand, so the test needs no window and no real change of focus.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(lifecycle.active());
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(lifecycle.active());
    EXPECT_EQ(resumed, 1);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, 1) << "only a return to the foreground counts";
}

} // namespace
} // namespace mv
