#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/app_loader.h"
#include "host/main_window.h"
#include "host/window_size.h"

#include "mv_test/async.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace mv;
using namespace mv::host;

TEST(WindowSize, InitialContentSize) {
    struct Case {
        std::optional<QSizeF> visible;
        QSizeF expected;
    };
    const Case cases[] = {
        {QSizeF(1440, 875), QSizeF(1368, 831.25)},
        {QSizeF(3008, 1667), QSizeF(1440, 920)},
        {QSizeF(1280, 775), QSizeF(1216, 736.25)},
        {QSizeF(2560, 875), QSizeF(1440, 831.25)},
        {std::nullopt, QSizeF(1368, 855)},
        {QSizeF(400, 300), QSizeF(380, 285)}, // smaller than the minimum: the minimum size takes over
    };
    for (const auto &c : cases) {
        const QSizeF got = initialContentSize(c.visible);
        EXPECT_DOUBLE_EQ(got.width(), c.expected.width());
        EXPECT_DOUBLE_EQ(got.height(), c.expected.height());
    }
}

namespace {
class HostWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The autosaved frame lives in the (test-mode) configuration folder.
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murnavelle"), QStringLiteral("murnavelle"))
            .clear();
    }
};
} // namespace

TEST_F(HostWindow, StartUpOrderAndSize) {
    Engine engine;
    MainWindow window;
    QStringList calls;
    HostRegistrations r = defaultRegistrations();
    r.migration = [&] { calls << QStringLiteral("migration"); };
    for (auto &p : r.plugins)
        p.registerPlugin = [&calls, kind = p.kind](BinaryMessenger *) { calls << kind; };
    auto system = r.systemBridge;
    r.systemBridge = [&, system](BinaryMessenger *m) {
        calls << QStringLiteral("system");
        system(m);
    };
    r.bonjourBridge = [&](BinaryMessenger *) { calls << QStringLiteral("bonjour"); };
    window.startUp(engine, r);

    QStringList expected{"migration"};
    expected << platformPluginKinds() << "system" << "bonjour";
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(platformPluginKinds().size(), 13);
    EXPECT_EQ(window.startupSteps().first(), "migration");
    EXPECT_LT(window.startupSteps().indexOf("system-bridge"), window.startupSteps().indexOf("bonjour-bridge"));
    EXPECT_EQ(window.startupSteps().last(), "awake");

    // Sized from the screen, never below the minimum.
    const QSizeF want = initialContentSize(QSizeF(QGuiApplication::primaryScreen()->availableGeometry().size()));
    EXPECT_NEAR(window.width(), std::max(want.width(), 560.0), 1);
    EXPECT_NEAR(window.height(), std::max(want.height(), 480.0), 1);
    EXPECT_EQ(window.minimumSize(), QSize(560, 480));
    window.resize(100, 100);
    EXPECT_EQ(window.size(), QSize(560, 480));

    // The system channel is registered with its bridges: the camera bridge lists.
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    const MethodReply cameras = test::runSync(macos.invokeMethod(QStringLiteral("camera.list")));
    ASSERT_TRUE(cameras.isSuccess());
    EXPECT_TRUE(cameras.value.list());
}

TEST_F(HostWindow, FrameIsAutosavedAndRestored) {
    Engine engine;
    {
        MainWindow window;
        window.startUp(engine, defaultRegistrations());
        window.show();
        window.resize(700, 600);
        window.close();
    }
    MainWindow again;
    again.startUp(engine, defaultRegistrations());
    EXPECT_EQ(again.size(), QSize(700, 600));
}

TEST_F(HostWindow, FrameIsSavedAfterAMoveOrResizeWithoutClosing) {
    Engine engine;
    const auto saved = [] {
        return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murnavelle"),
                         QStringLiteral("murnavelle"))
            .value(QLatin1String(kFrameAutosaveName))
            .toByteArray();
    };
    // The first window is never closed, as when the session is killed.
    auto *first = new MainWindow;
    first->setFrameSaveDelay(std::chrono::milliseconds(0));
    first->startUp(engine, defaultRegistrations());
    first->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
    for (const QSize size : {QSize(720, 610), QSize(760, 640)}) {
        first->resize(size);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
        MainWindow again;
        again.startUp(engine, defaultRegistrations());
        EXPECT_EQ(again.size(), size);
    }
    const QByteArray beforeMove = saved();
    first->move(first->pos() + QPoint(40, 30));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
    EXPECT_NE(saved(), beforeMove);

    // A drag's burst of changes waits for the pause, not written on every step.
    first->setFrameSaveDelay(MainWindow::kFrameSaveDelay);
    const QByteArray beforeBurst = saved();
    for (int w = 700; w < 710; ++w)
        first->resize(w, 600);
    EXPECT_TRUE(first->frameSavePending());
    EXPECT_EQ(saved(), beforeBurst);
    delete first;
}

TEST_F(HostWindow, ClosingTheLastWindowQuits) {
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
}

TEST_F(HostWindow, AppEntryPointIsFoundAndCalled) {
    const QString lib = qEnvironmentVariable("MV_BUILD_DIR") + QStringLiteral("/lib/libmurnavelle-app.so");
    ASSERT_TRUE(QFile::exists(lib)) << lib.toStdString();
    Engine engine;
    MainWindow window;
    window.startUp(engine, defaultRegistrations());
    EXPECT_EQ(window.contentArea()->findChildren<QWidget *>().size(), 0);
    // Started from another working directory, as a user would.
    QTemporaryDir elsewhere;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    const QString error = loadAndStartApp(lib, engine.appMessenger(), window.contentArea());
    QDir::setCurrent(cwd);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    auto *root = window.contentArea()->findChild<QWidget *>(QStringLiteral("MurnavelleApp"));
    ASSERT_NE(root, nullptr);

    EXPECT_FALSE(loadAndStartApp(QStringLiteral("/nonexistent/libx.so"), engine.appMessenger(), window.contentArea())
                     .isEmpty());
}
