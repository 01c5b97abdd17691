/*
 * Tests the host's main window: its first size, the order of its start-up steps, the saving and
 * restoring of its frame, and the loading of App into its content area. The frame tests pass state
 * from one window to the next through the preference file on disk, and read the restored size once
 * startUp has run on the second window. That file is shared state, so the fixture gives the suite
 * a home folder of its own and removes the file before each test. Saves that wait on a delay are
 * followed through frameSavePending, with the event loop turning meanwhile.
 */
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/app_files.h"
#include "host/app_loader.h"
#include "host/main_window.h"
#include "host/window_size.h"

#include "mv_test/async.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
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
    // Each side is 95% of the visible area, cut to at most 1440 by 920. The sides are cut
    // independently: for 2560 by 875 the width would be 2432 and stops at 1440, while the height
    // stays 831.25. With no visible area the answer is that of a 1440 by 900 one, 1368 by 855.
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
// Where earlier builds kept the frame.
QString strayFrameFile() { return QFileInfo(appPreferenceFile()).absolutePath() + "/murnavelle.ini"; }

class HostWindow : public ::testing::Test {
protected:
    // A home of the suite's own: other test programs use the shared test-mode folders
    // meanwhile, App's preference file among them.
    static void SetUpTestSuite() {
        // The preference path follows HOME, so this has to happen before the first test asks for
        // it.
        s_home = new QTemporaryDir;
        s_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(s_home->path()));
    }
    static void TearDownTestSuite() {
        // HOME is put back before the folder goes, so it does not name a removed folder. Deleting
        // the QTemporaryDir removes the folder with its contents.
        qputenv("HOME", s_oldHome);
        delete s_home;
        s_home = nullptr;
    }
    static inline QTemporaryDir *s_home = nullptr;
    static inline QByteArray s_oldHome;

    void SetUp() override {
        // If the new HOME did not take effect, the assertion leaves SetUp here, before the removal
        // below can delete a preference file outside the suite's home.
        ASSERT_TRUE(appPreferenceFile().startsWith(s_home->path()));
        // The autosaved frame lives in App's preference file, in the (test-mode)
        // configuration folder.
        QFile::remove(appPreferenceFile());
        QFile::remove(strayFrameFile());
    }
};

// Reads the stored frame through a fresh QSettings on each call. The result is empty when the file
// or the key is absent.
QByteArray savedFrame() {
    return QSettings(appPreferenceFile(), QSettings::IniFormat).value(QLatin1String(kFrameAutosaveName)).toByteArray();
}
} // namespace

TEST_F(HostWindow, StartUpOrderAndSize) {
    Engine engine;
    MainWindow window;
    QStringList calls;
    HostRegistrations r = defaultRegistrations();
    r.migration = [&] { calls << QStringLiteral("migration"); };
    // The kind is copied into the lambda because p is gone when the loop ends, while the
    // registration runs later, inside startUp.
    for (auto &p : r.plugins)
        p.registerPlugin = [&calls, kind = p.kind](BinaryMessenger *) { calls << kind; };
    // The original function is copied out before the member is replaced; a wrapper calling
    // r.systemBridge would call itself. It is the one registration replaced here that still does
    // its real work, which the camera.list call below depends on.
    auto system = r.systemBridge;
    r.systemBridge = [&, system](BinaryMessenger *m) {
        calls << QStringLiteral("system");
        system(m);
    };
    r.bonjourBridge = [&](BinaryMessenger *) { calls << QStringLiteral("bonjour"); };
    window.startUp(engine, r);

    // The expected list has 16 entries: migration, the 13 plugin kinds in their own order, then
    // the system and Bonjour bridges.
    QStringList expected{"migration"};
    expected << platformPluginKinds() << "system" << "bonjour";
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(platformPluginKinds().size(), 13);
    EXPECT_EQ(window.startupSteps().first(), "migration");
    EXPECT_LT(window.startupSteps().indexOf("system-bridge"), window.startupSteps().indexOf("bonjour-bridge"));
    EXPECT_EQ(window.startupSteps().last(), "awake");

    // Sized from the screen, never below the minimum.
    const QSizeF want = initialContentSize(QSizeF(QGuiApplication::primaryScreen()->availableGeometry().size()));
    // The computed size can have a fraction, such as 831.25, while a window has whole pixels,
    // hence the tolerance of 1. On a 400 by 300 screen the 380 by 285 computed would give way to
    // the minimum, 560 by 480.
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
        // Above the minimum of 560 by 480, so the size is not clamped and can be compared exactly
        // after the restore.
        window.resize(700, 600);
        window.close();
    }
    MainWindow again;
    again.startUp(engine, defaultRegistrations());
    EXPECT_EQ(again.size(), QSize(700, 600));
}

TEST_F(HostWindow, FrameIsSavedAfterAMoveOrResizeWithoutClosing) {
    Engine engine;
    const auto saved = savedFrame;
    // The first window is never closed, as when the session is killed.
    auto *first = new MainWindow;
    // With no delay a save is due as soon as the event loop turns, so the waits below stay short.
    first->setFrameSaveDelay(std::chrono::milliseconds(0));
    first->startUp(engine, defaultRegistrations());
    first->show();
    // Lets the saves caused by starting and showing finish, so that the wait after the first
    // resize is for that resize alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
    for (const QSize size : {QSize(720, 610), QSize(760, 640)}) {
        first->resize(size);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
        // A second window reads the file while the first is still open, which shows that the frame
        // was written without a close.
        MainWindow again;
        again.startUp(engine, defaultRegistrations());
        EXPECT_EQ(again.size(), size);
    }
    const QByteArray beforeMove = saved();
    first->move(first->pos() + QPoint(40, 30));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->frameSavePending(); }));
    // The size has not changed since beforeMove was read, so differing bytes mean the new position
    // was stored.
    EXPECT_NE(saved(), beforeMove);

    // A drag's burst of changes waits for the pause, not written on every step.
    first->setFrameSaveDelay(MainWindow::kFrameSaveDelay);
    const QByteArray beforeBurst = saved();
    // The loop never returns to the event loop, so no timer can fire between the ten resizes. The
    // save must still be pending afterwards and the stored bytes must be the old ones.
    for (int w = 700; w < 710; ++w)
        first->resize(w, 600);
    EXPECT_TRUE(first->frameSavePending());
    EXPECT_EQ(saved(), beforeBurst);
    delete first;
}

TEST_F(HostWindow, FrameIsKeptInAppsOwnerOnlyPreferenceFileBesideAppsKeys) {
    const QString file = appPreferenceFile();
    const QString folder = QFileInfo(file).absolutePath();
    struct Case {
        const char *name;
        QByteArray before; // the preference file's text, none when absent
    };
    const Case cases[] = {
        {"no preference file yet", {}},
        {"App's keys already there", "[General]\nmurnavelle.app_settings_v1=\"{\\\"look\\\":\\\"paper\\\"}\"\n"
                                     "murnavelle.targets_v1=a, b\n"},
    };
    Engine engine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the frame saved in one round would still be there in the next, and the
        // first case needs the file absent.
        QFile::remove(file);
        QMap<QString, QVariant> appValues;
        // A null array, not merely an empty one, stands for no file at all.
        if (!c.before.isNull()) {
            QDir().mkpath(folder);
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.before);
            f.close();
            ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            // The expected values are read through QSettings rather than taken from the text, so
            // they have passed through the same INI parsing as the values read afterwards.
            const QSettings before(file, QSettings::IniFormat);
            for (const QString &key : before.allKeys())
                appValues.insert(key, before.value(key));
        }
        {
            MainWindow window;
            window.startUp(engine, defaultRegistrations());
            window.show();
            window.resize(710, 620);
            window.close();
        }
        EXPECT_FALSE(savedFrame().isEmpty());
        // In Qt's permission flags the two low hex digits are the group's and everyone else's
        // rights; the owner's bits lie above them.
        EXPECT_EQ(QFileInfo(file).permissions() & 0x0077, 0) << "readable by its owner only";
        EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0);
        const QSettings after(file, QSettings::IniFormat);
        for (auto it = appValues.cbegin(); it != appValues.cend(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
        // The one extra key is the frame, so from no file the count is 1.
        EXPECT_EQ(after.allKeys().size(), appValues.size() + 1);
        // The stray frame file would sit in this same folder with an .ini ending, so it must not
        // have been created either.
        EXPECT_TRUE(QDir(folder).entryList({"*.ini"}, QDir::Files | QDir::Hidden).isEmpty());
    }
}

TEST_F(HostWindow, AFrameLeftInTheOldWorldReadableFileIsTakenOverAndTheFileGoes) {
    Engine engine;
    QByteArray frame;
    {
        MainWindow window;
        window.startUp(engine, defaultRegistrations());
        window.show();
        window.resize(730, 630);
        frame = window.saveGeometry();
    }
    // Leaves the stray file as the only place the frame can come from.
    QFile::remove(appPreferenceFile());
    {
        // The inner scope matters: QSettings writes its changes out at the latest when destroyed,
        // and the file has to be on disk before the next window starts.
        QSettings stray(strayFrameFile(), QSettings::IniFormat);
        stray.setValue(QLatin1String(kFrameAutosaveName), frame);
    }
    ASSERT_TRUE(QFileInfo::exists(strayFrameFile()));

    MainWindow again;
    again.startUp(engine, defaultRegistrations());
    EXPECT_EQ(again.size(), QSize(730, 630));
    again.close();
    // Checked after the close, when the frame must also have reached the preference file.
    EXPECT_FALSE(QFileInfo::exists(strayFrameFile()));
    EXPECT_FALSE(savedFrame().isEmpty());

    // A file of that name holding anything else is not the host's to remove.
    {
        QSettings other(strayFrameFile(), QSettings::IniFormat);
        other.setValue("someone.else", 1);
    }
    MainWindow third;
    third.startUp(engine, defaultRegistrations());
    third.close();
    EXPECT_TRUE(QFileInfo::exists(strayFrameFile()));
    QFile::remove(strayFrameFile());
}

TEST_F(HostWindow, ClosingTheLastWindowQuits) {
    // Qt has this flag on by default, so the test fails if something in the program's setup turns
    // it off.
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
}

TEST_F(HostWindow, AppEntryPointIsFoundAndCalled) {
    // Where the program looks for it: the private folder of the build tree.
    const QString lib = defaultAppLibraryPath();
    EXPECT_TRUE(lib.startsWith(qEnvironmentVariable("MV_BUILD_DIR") + QLatin1Char('/'))) << lib.toStdString();
    ASSERT_TRUE(QFile::exists(lib)) << lib.toStdString();
    Engine engine;
    MainWindow window;
    window.startUp(engine, defaultRegistrations());
    // The area holds no widgets before the load, so the root found later was put there by App.
    EXPECT_EQ(window.contentArea()->findChildren<QWidget *>().size(), 0);
    // Started from another working directory, as a user would.
    QTemporaryDir elsewhere;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    const QString error = loadAndStartApp(lib, engine.appMessenger(), window.contentArea());
    // Restored before the checks, so that a failed one cannot leave later tests in a temporary
    // folder that is about to be removed.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    auto *root = window.contentArea()->findChild<QWidget *>(QStringLiteral("MurnavelleApp"));
    ASSERT_NE(root, nullptr);

    // The returned text is the error, empty on success, so a library that cannot be loaded must
    // give some text.
    EXPECT_FALSE(loadAndStartApp(QStringLiteral("/nonexistent/libx.so"), engine.appMessenger(), window.contentArea())
                     .isEmpty());
}
