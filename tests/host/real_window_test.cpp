// The program's window on a real X display (launcher_xvfb.sh: Xvfb with openbox, a
// private session bus), read back from the X server as a user sees it: the host's
// MainWindow holding App's root, the launcher mode switched by the shell, keys and the
// pointer sent through the X server by xdotool. What the widgets would paint and what
// the screen shows can differ here (a native window made again, the backing store, the
// window manager's focus), never in a test of the widgets alone.

#include "app/core/launch.h"
#include "app/ui/home/shell_sidebar.h"
#include "app/ui/ingest/ingest_panel.h"
#include "app/ui/ingest/ingest_reports_screen.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/overlays.h"
#include "app/ui/widgets/stock.h"
#include "host/launcher_mode.h"
#include "mv_test/app_window.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/host_rig.h"
#include "mv_test/screen_checks.h"

#include "../app/widgets/ui_fixture.h"
#include "xdo.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace mv;
using namespace mv::test;

namespace {

class RealWindow : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display (launcher_xvfb.sh)";
    }

    // The pixels of `w` as the X server holds them in the window now.
    static QImage onScreen(const QWidget *w)
    {
        QWidget *window = w->window();
        const QRect r = rectIn(w, window);
        return window->screen()
            ->grabWindow(window->winId(), r.x(), r.y(), r.width(), r.height())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }
    // The share of pixels (0..1) that differ by more than a trace of anti-aliasing.
    static double differing(const QImage &a, const QImage &b, const QRect &skip = {})
    {
        if (a.size() != b.size())
            return 1;
        int n = 0, total = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                if (skip.contains(x, y))
                    continue;
                ++total;
                n += !near(a.pixelColor(x, y), b.pixelColor(x, y), 24);
            }
        return total ? double(n) / total : 0;
    }
    // The event loop turned in real time with UI time moving, the screen caught up.
    void rest(int ms)
    {
        for (int t = 0; t < ms; t += 20) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            advance(20);
            QTest::qWait(5);
        }
    }
    static void save(const QImage &picture, const QString &name)
    {
        EXPECT_TRUE(picture.save(screenshotDir(QStringLiteral("real-window")) + QLatin1Char('/') + name +
                                 QStringLiteral(".png")));
    }
};

// A page of two fields over a row of buttons, as a tab's screen.
struct FieldsPage {
    QWidget *page = nullptr;
    QLineEdit *first = nullptr;
    QLineEdit *second = nullptr;
    QWidget *make()
    {
        page = new QWidget;
        auto *col = new QVBoxLayout(page);
        col->setContentsMargins(32, 32, 32, 32);
        col->setSpacing(16);
        first = new QLineEdit;
        first->setPlaceholderText(QStringLiteral("Name"));
        second = new QLineEdit;
        second->setPlaceholderText(QStringLiteral("Folder"));
        col->addWidget(first);
        col->addWidget(second);
        col->addStretch(1);
        return page;
    }
};

} // namespace

// The intro ends (a tap on the launcher, or by itself): the window made again at its
// own size is the active one, the page's first field has the focus, what is typed goes
// there and the field shows it has the focus (the accent border a field marks it with).
TEST_F(RealWindow, AfterTheIntroTheFirstFieldShowsTheFocus)
{
    for (const bool tap : {true, false}) {
        SCOPED_TRACE(tap ? "tapped away" : "ended by itself");
        ProviderContainer container;
        std::unique_ptr<host::LauncherMode> mode;
        FieldsPage fields;
        AppWindow::Options options;
        options.keepIntro = true;
        options.brightness = Brightness::light;
        options.setLauncher = [&mode](host::MainWindow &window, bool on) {
            if (!mode)
                mode = std::make_unique<host::LauncherMode>(&window);
            mode->setLauncher(on);
        };
        options.tabs[size_t(ShellTab::home)] = [&fields] { return fields.make(); };
        AppWindow app(container, options);
        host::MainWindow &window = app.window();
        ASSERT_TRUE(mode && mode->on());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.geometry() == host::launcherRect(window.screen()->availableGeometry()); }, 30000));
        rest(300);
        if (tap) {
            clickAt(window.mapToGlobal(QPoint(window.width() / 2, window.height() * 3 / 4)));
        } else {
            // The intro ends on its own once the start-up has settled.
            waitFor([&] { return !app.shell().intro() || app.shell().intro()->fadingOut(); }, 30000);
        }
        waitFor([&] { return !mode->on() && !app.shell().intro(); }, 30000);
        rest(600);
        ASSERT_FALSE(mode->on());
        ASSERT_EQ(app.shell().intro(), nullptr);

        EXPECT_EQ(QApplication::activeWindow(), &window) << "the window is not the active one";
        EXPECT_EQ(QApplication::focusWidget(), fields.first);
        pressKey(QStringLiteral("x"));
        rest(200);
        EXPECT_EQ(fields.first->text(), QStringLiteral("x")) << "the key did not reach the first field";

        const QColor accent = argb(AppColors::of(fields.first).accent);
        const QImage focused = onScreen(fields.first), other = onScreen(fields.second);
        save(focused, tap ? QStringLiteral("intro-tapped-field-light") : QStringLiteral("intro-ended-field-light"));
        EXPECT_GT(countNear(focused, focused.rect(), accent, 40), focused.width())
            << "no accent border round the focused field on screen";
        EXPECT_EQ(countNear(other, other.rect(), accent, 40), 0);
    }
}

// A page pushed over the shell and popped again leaves the sidebar on screen as it was
// (brand, the six tab labels), and after a change of brightness or size the screen
// shows the new picture everywhere, as the widgets paint it.
TEST_F(RealWindow, TheScreenShowsWhatIsUnderAPoppedPage)
{
    ProviderContainer container;
    AppWindow::Options options;
    options.size = {1100, 760};
    options.brightness = Brightness::light;
    AppWindow app(container, options);
    rest(600);
    ShellSidebar *sidebar = app.shell().sidebar();
    ASSERT_NE(sidebar, nullptr);
    auto compare = [&](const char *when) {
        SCOPED_TRACE(when);
        // Without UI time passing, the screen and the widgets' own painting agree.
        const QImage screen = onScreen(&app.window()), painted = app.grab();
        double side = 0;
        // A narrow window has a bar at the bottom in its place.
        if (ShellSidebar *now = app.shell().sidebar())
            side = differing(onScreen(now), now->grab().toImage().convertToFormat(QImage::Format_ARGB32));
        const double whole = differing(screen, painted);
        if (side > 0.002 || whole > 0.002) {
            save(screen, QStringLiteral("stale-%1-screen").arg(QLatin1String(when)));
            save(painted, QStringLiteral("stale-%1-painted").arg(QLatin1String(when)));
        }
        EXPECT_LE(side, 0.002) << "the sidebar on screen is not what it paints";
        EXPECT_LE(whole, 0.002) << "the window on screen is not what it paints";
    };
    compare("at first");
    const QImage before = onScreen(sidebar);

    for (const QString &title : {QStringLiteral("New route"), QStringLiteral("Ingest reports")}) {
        SCOPED_TRACE(title.toStdString());
        auto *page = new QWidget;
        page->setProperty(Navigator::kOwnBar, false);
        auto *col = new QVBoxLayout(page);
        col->setContentsMargins(24, 24, 24, 24);
        auto *label = new TextLabel(title + QStringLiteral(" \u00B7 Slow FTP"), AppText::headline);
        col->addWidget(label);
        col->addStretch(1);
        app.push(page, title);
        rest(500);
        app.navigator().pop();
        rest(600);
        compare("after the pop");
        const QImage after = onScreen(sidebar);
        // The logo turns: its square aside, the sidebar is as it was before the push.
        const QRect logo = rectIn(sidebar->findChild<AppLogo *>(), sidebar).adjusted(-2, -2, 2, 2);
        EXPECT_LE(differing(before, after, logo), 0.002) << "the sidebar keeps a piece of the closed page";
        save(after, QStringLiteral("sidebar-after-pop"));
    }

    app.setBrightness(Brightness::dark);
    rest(200);
    compare("dark");
    app.window().resize(900, 700);
    rest(400);
    compare("narrower");
    app.setBrightness(Brightness::light);
    app.window().resize(1100, 760);
    rest(400);
    compare("light again");
}

// A button or a tick box the program gives the focus to is drawn as the theme draws
// it: the base style's focus box never shows inside it, and the focus the keyboard
// gave shows as the theme's ring round it.
TEST_F(RealWindow, FocusIsDrawnInTheTheme)
{
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const bool light = brightness == Brightness::light;
        SCOPED_TRACE(light ? "light" : "dark");
        ProviderContainer container;
        AppWindow::Options options;
        options.brightness = brightness;
        AppWindow app(container, options);
        auto *page = new QWidget;
        auto *col = new QVBoxLayout(page);
        col->setContentsMargins(40, 40, 40, 40);
        col->setSpacing(20);
        QList<QWidget *> controls;
        for (const char *variant : {"", "text", "outlined", "danger"}) {
            auto *b = new QPushButton(QStringLiteral("Create route"));
            if (*variant)
                b->setProperty("variant", QString::fromLatin1(variant));
            controls << b;
        }
        controls << new QCheckBox(QStringLiteral("Photos folder")) << new QCheckBox;
        auto *anchor = new QPushButton(QStringLiteral("Cancel"));
        anchor->setProperty("variant", QStringLiteral("text"));
        col->addWidget(anchor, 0, Qt::AlignLeft);
        for (QWidget *c : controls)
            col->addWidget(c, 0, Qt::AlignLeft);
        col->addStretch(1);
        app.push(page, QStringLiteral("Focus"));
        // The user has used Tab in this window once: from then on the base style marks
        // any focus it sees.
        anchor->setFocus(Qt::MouseFocusReason);
        pressKey(QStringLiteral("Tab"));
        anchor->setFocus(Qt::MouseFocusReason);
        rest(300);
        const QColor accent = argb(AppColors::of(page).accent);
        for (QWidget *c : controls) {
            SCOPED_TRACE(describe(c).toStdString());
            const QImage plain = onScreen(c);
            // Given by the program (a dialog closing, a check ending): no mark of the base style.
            c->setFocus(Qt::OtherFocusReason);
            rest(200);
            ASSERT_TRUE(c->hasFocus());
            const QImage program = onScreen(c);
            EXPECT_LE(differing(plain, program), 0.0) << "the program's focus changes the control's own pixels";
            // Given by the keyboard: the theme's ring round it, the control itself unchanged.
            anchor->setFocus(Qt::MouseFocusReason);
            focusByKeyboard(c);
            rest(200);
            // Its corners aside, where the ring's rounding passes.
            const QRect inner = plain.rect().adjusted(3, 3, -3, -3);
            EXPECT_LE(differing(plain.copy(inner), onScreen(c).copy(inner)), 0.0)
                << "the keyboard's focus changes the control's own pixels";
            EXPECT_GT(ringGain(c, accent), 0) << "no ring round the control the keyboard reached";
            save(program, QStringLiteral("program-focus-%1-%2")
                              .arg(controls.indexOf(c))
                              .arg(light ? QStringLiteral("light") : QStringLiteral("dark")));
            anchor->setFocus(Qt::MouseFocusReason);
            rest(100);
        }
    }
}

// The folder check's result opens over the reports page with the focus on its
// default button: one Return answers it, and nothing of that key reaches the page
// beneath; so does a dialog whose last action destroys something, by its safe choice.
TEST_F(RealWindow, ADialogTakesReturn)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
        QFile photo(folder.filePath(QStringLiteral("IMG_0001.JPG")));
        ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
        photo.write(QByteArray(4096, 'p'));
    }
    {
        QProcess b3sum;
        b3sum.setWorkingDirectory(folder.path());
        b3sum.start(QStringLiteral("b3sum"), {QStringLiteral("IMG_0001.JPG")});
        ASSERT_TRUE(b3sum.waitForFinished(60000));
        ASSERT_EQ(b3sum.exitCode(), 0);
        QFile list(folder.filePath(QStringLiteral("checksums.b3")));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(b3sum.readAllStandardOutput());
    }
    HostRig host([&folder](const MethodCall &call, const MethodResult &r) {
        if (call.method != QLatin1String("file.pickFolder"))
            return false;
        r.success(Value(folder.path()));
        return true;
    });

    ProviderContainer container;
    AppWindow::Options options;
    options.brightness = Brightness::dark;
    AppWindow app(container, options);
    auto *page = new QWidget;
    auto *col = new QVBoxLayout(page);
    auto *opener = new QPushButton(QStringLiteral("Verify a folder\u2026"));
    auto *beneath = new QPushButton(QStringLiteral("Open the last report"));
    int opened = 0;
    QObject::connect(opener, &QPushButton::clicked, page, [page, &host] {
        launch(verifyFolderFlow(page, FolderCheckDeps{host.system.get(), {}}), QStringLiteral("test"));
    });
    QObject::connect(beneath, &QPushButton::clicked, [&opened] { ++opened; });
    col->addWidget(opener, 0, Qt::AlignLeft);
    col->addWidget(beneath, 0, Qt::AlignLeft);
    col->addStretch(1);
    app.push(page, QStringLiteral("Ingest reports"));
    const int depth = app.navigator().depth();

    clickAt(opener->mapToGlobal(opener->rect().center()));
    auto result = [&]() -> Dialog * {
        for (Dialog *d : app.window().findChildren<Dialog *>(QStringLiteral("folderCheckResult")))
            if (!d->finished())
                return d;
        return nullptr;
    };
    waitFor([&] { return result() != nullptr; }, 30000);
    QPointer<Dialog> dialog = result();
    ASSERT_NE(dialog, nullptr) << "no result of the folder check";
    rest(400);
    save(onScreen(&app.window()), QStringLiteral("folder-check-result-dark"));
    EXPECT_EQ(QApplication::focusWidget(), dialog->action(0)) << describe(QApplication::focusWidget()).toStdString();
    pressKey(QStringLiteral("Return"));
    rest(300);
    EXPECT_TRUE(!dialog || dialog->finished()) << "Return did not answer the dialog";
    EXPECT_EQ(opened, 0) << "the key reached the page beneath";
    EXPECT_EQ(app.navigator().depth(), depth);
    EXPECT_TRUE(opener->hasFocus()) << "the focus did not go back to where it was";

    // Return never confirms what destroys something.
    Dialog *danger = Dialog::open(page, QStringLiteral("Delete destination?"), QStringLiteral("Its settings go."),
                                  {QStringLiteral("Cancel"), QStringLiteral("Delete")}, Dialog::Last::danger);
    QPointer<Dialog> shown(danger);
    int answer = -1;
    for (int i = 0; i < 2; ++i)
        QObject::connect(danger->action(i), &QPushButton::clicked, [&answer, i] { answer = i; });
    rest(400);
    EXPECT_EQ(QApplication::focusWidget(), danger->action(0));
    pressKey(QStringLiteral("Return"));
    rest(300);
    EXPECT_TRUE(!shown || shown->finished()) << "Return did not answer the dialog";
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(opened, 0);
}

// A lane with failures: resting the pointer on its line shows the reasons, and in a
// narrow window the failed count stays whole while the rest of the line is cut.
TEST_F(RealWindow, AFailedLaneShowsItsReasons)
{
    ProviderContainer container;
    AppWindow::Options options;
    options.brightness = Brightness::dark;
    AppWindow app(container, options);
    auto *page = new QWidget;
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 24, 0, 0);
    auto *lane = new IngestLaneRow([](const QString &) {});
    IngestLaneView view;
    view.id = QStringLiteral("dir:/srv/photos");
    view.name = QStringLiteral("photos");
    view.fraction = 1;
    view.danger = true;
    view.line = QStringLiteral("10 of 12 \u00B7 10 verified \u00B7 120 MB of 140 MB \u00B7 2 failed");
    view.tooltip = QStringLiteral("IMG_0001.JPG: Permission denied\nIMG_0002.JPG: No space left on device");
    view.retry = true;
    lane->setView(view);
    col->addWidget(lane);
    col->addStretch(1);
    app.push(page, QStringLiteral("Ingest"));
    rest(300);

    moveTo(QPoint(2, 2));
    auto *line = lane->findChild<QWidget *>(QStringLiteral("ingestLaneLine"));
    ASSERT_NE(line, nullptr);
    moveTo(line->mapToGlobal(QPoint(8, line->height() / 2)));
    rest(800);
    QWidget *bubble = nullptr;
    for (Tooltip *tip : lane->findChildren<Tooltip *>())
        if (tip->text() == view.tooltip && tip->bubble() && tip->bubble()->isVisible())
            bubble = tip->bubble();
    ASSERT_NE(bubble, nullptr) << "no tooltip with the failures over the line";
    save(onScreen(&app.window()), QStringLiteral("lane-failures-dark"));
    moveTo(QPoint(2, 2));
    rest(300);
    EXPECT_FALSE(bubble->isVisible());

    app.window().resize(420, 700);
    rest(600);
    auto *failed = lane->findChild<TextLabel *>(QStringLiteral("ingestLaneFailed"));
    ASSERT_NE(failed, nullptr) << "the failed count is not a part of its own";
    EXPECT_TRUE(failed->isVisible());
    EXPECT_TRUE(failed->text().endsWith(QStringLiteral("2 failed")));
    EXPECT_GE(failed->width(), qRound(failed->naturalWidth())) << "the failed count is cut";
    EXPECT_TRUE(lane->rect().contains(rectIn(failed, lane))) << "the failed count is outside the lane";
    save(onScreen(&app.window()), QStringLiteral("lane-narrow-dark"));
}

// "Auto" follows the desktop's colour scheme and text scale as they change: the
// portal's SettingChanged on the session bus (a python3-dbusmock portal) turns the
// running window dark, and its text larger.
TEST_F(RealWindow, AutoFollowsThePortal)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString iface = QStringLiteral("org.freedesktop.portal.Settings");
    DBusMock portal(service, {service, path, iface});
    ASSERT_TRUE(portal.started) << "python3-dbusmock did not start";
    // Read answers "prefer light" and no text scale.
    ASSERT_EQ(portal.mockCall(path, QStringLiteral("AddMethod"),
                              {iface, QStringLiteral("Read"), QStringLiteral("ss"), QStringLiteral("v"),
                               QStringLiteral("ret = dbus.UInt32(2, variant_level=2) if args[1] == 'color-scheme' "
                                              "else dbus.Double(1.0, variant_level=2)")})
                  .type(),
              QDBusMessage::ReplyMessage);

    ProviderContainer container;
    AppWindow::Options options;
    options.brightness = Brightness::light;
    options.adjust = [](MurnavelleApp::Deps &deps) {
        // The program's own: read from the portal and followed on the bus.
        deps.appearance = nullptr;
        deps.textScale = nullptr;
    };
    AppWindow app(container, options);
    waitFor([&] { return app.brightness() == Brightness::light; }, 5000);
    ASSERT_EQ(app.brightness(), Brightness::light);
    rest(300);
    const QImage lightPicture = onScreen(&app.window());
    save(lightPicture, QStringLiteral("auto-light"));
    const double scaleBefore = textScale();

    auto emitChange = [&](const QString &ns, const QString &key, const QVariant &value) {
        const QDBusMessage reply = portal.mockCall(
            path, QStringLiteral("EmitSignal"),
            {iface, QStringLiteral("SettingChanged"), QStringLiteral("ssv"),
             QVariant::fromValue(QVariantList{ns, key, value})});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(1u));
    waitFor([&] { return app.brightness() == Brightness::dark; }, 10000);
    EXPECT_EQ(app.brightness(), Brightness::dark) << "the portal's change to dark did not reach the window";
    rest(300);
    const QImage darkPicture = onScreen(&app.window());
    save(darkPicture, QStringLiteral("auto-dark"));
    EXPECT_LT(qGray(darkPicture.pixel(darkPicture.width() - 40, darkPicture.height() / 2)),
              qGray(lightPicture.pixel(lightPicture.width() - 40, lightPicture.height() / 2)));

    emitChange(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("text-scaling-factor"), QVariant(1.25));
    waitFor([&] { return textScale() > scaleBefore; }, 10000);
    EXPECT_GT(textScale(), scaleBefore) << "the portal's text scale did not reach the window";
}

namespace {

// The rows (bottom) or columns (right) along an edge of `picture`, `depth` deep, in
// which every pixel is pure white: a piece the window shows before anything painted it.
int whiteLinesAt(const QImage &picture, bool right, int depth)
{
    int lines = 0;
    for (int i = 0; i < depth; ++i) {
        const int along = right ? picture.height() : picture.width();
        bool white = along > 0;
        for (int j = 0; j < along && white; ++j) {
            const QRgb px = right ? picture.pixel(picture.width() - 1 - i, j) : picture.pixel(j, picture.height() - 1 - i);
            white = (px & 0xFFFFFF) == 0xFFFFFF;
        }
        lines += white;
    }
    return lines;
}

} // namespace

// The intro ends and the launcher turns back into the window at its own size: every
// frame the screen shows meanwhile is painted to its right and bottom edges, light
// and dark (nothing of the window's unpainted white), and the last is what the
// widgets paint.
TEST_F(RealWindow, TheIntroEndsWithoutAnUnpaintedFrame)
{
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const bool light = brightness == Brightness::light;
        SCOPED_TRACE(light ? "light" : "dark");
        ProviderContainer container;
        std::unique_ptr<host::LauncherMode> mode;
        AppWindow::Options options;
        options.keepIntro = true;
        options.brightness = brightness;
        options.setLauncher = [&mode](host::MainWindow &window, bool on) {
            if (!mode)
                mode = std::make_unique<host::LauncherMode>(&window);
            mode->setLauncher(on);
        };
        AppWindow app(container, options);
        host::MainWindow &window = app.window();
        ASSERT_TRUE(mode && mode->on());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.geometry() == host::launcherRect(window.screen()->availableGeometry()); }, 30000));
        waitFor([&] { return app.shell().intro() && app.shell().intro()->ready(); }, 30000);

        // Each turn of the event loop from the tap until the window is back at its own
        // size and the intro is gone, and a few more: the window as the X server shows it.
        clickAt(window.mapToGlobal(QPoint(window.width() / 2, window.height() * 3 / 4)));
        QScreen *screen = window.screen();
        // The native window at the size the X server gives it now, which may not be the
        // size Qt asked for yet.
        auto shot = [&] { return screen->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32); };
        QList<QImage> frames;
        QElapsedTimer bound;
        bound.start();
        int after = 0;
        while (after < 12 && bound.elapsed() < 60000) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            advance(16);
            if (window.isVisible())
                frames << shot();
            if (!mode->on() && !app.shell().intro())
                ++after;
        }
        ASSERT_FALSE(mode->on());
        ASSERT_EQ(app.shell().intro(), nullptr);
        ASSERT_FALSE(frames.isEmpty());
        int worst = -1, worstLines = 0;
        for (int i = 0; i < frames.size(); ++i) {
            const int lines = std::max(whiteLinesAt(frames[i], true, 24), whiteLinesAt(frames[i], false, 24));
            if (lines > worstLines) {
                worst = i;
                worstLines = lines;
            }
        }
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");
        save(frames[worst < 0 ? frames.size() / 2 : worst], QStringLiteral("intro-end-worst-%1").arg(look));
        save(frames.last(), QStringLiteral("intro-end-last-%1").arg(look));
        EXPECT_EQ(worstLines, 0) << "frame " << worst << " of " << frames.size()
                                 << " shows an unpainted white band " << worstLines << " px deep";
        EXPECT_LE(differing(frames.last().convertToFormat(QImage::Format_ARGB32), app.grab()), 0.002)
            << "the window at its own size is not what it paints";
    }
}

// The intro's first frame on screen shows the launch photograph as every later frame
// does (the crop of the launcher's 16:9 view, the sky above the mountains as later):
// the window is the launcher before anything is drawn in it. The call comes queued,
// as the program's messenger brings it, light and dark.
TEST_F(RealWindow, TheIntroStartsAtItsFinalCrop)
{
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const bool light = brightness == Brightness::light;
        SCOPED_TRACE(light ? "light" : "dark");
        ProviderContainer container;
        std::unique_ptr<host::LauncherMode> mode;
        QImage first;
        QSize firstSize;
        AppWindow::Options options;
        options.keepIntro = true;
        options.brightness = brightness;
        options.setLauncher = [&mode](host::MainWindow &window, bool on) {
            QMetaObject::invokeMethod(
                &window,
                [&mode, &window, on] {
                    if (!mode)
                        mode = std::make_unique<host::LauncherMode>(&window);
                    mode->setLauncher(on);
                },
                Qt::QueuedConnection);
        };
        options.made = [&first, &firstSize](MurnavelleApp &app) {
            IntroScreen *intro = app.shell()->intro();
            ASSERT_NE(intro, nullptr);
            // Read back once the frame has gone to the screen.
            QObject::connect(intro, &IntroScreen::firstFramePainted, intro, [intro, &first, &firstSize] {
                QMetaObject::invokeMethod(
                    intro,
                    [intro, &first, &firstSize] {
                        QWidget *window = intro->window();
                        firstSize = window->size();
                        first = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(
                            QImage::Format_ARGB32);
                    },
                    Qt::QueuedConnection);
            });
        };
        AppWindow app(container, options);
        host::MainWindow &window = app.window();
        waitFor([&] { return mode && mode->on() && !first.isNull(); }, 30000);
        ASSERT_TRUE(mode && mode->on());
        ASSERT_FALSE(first.isNull()) << "no first frame";
        const QRect launcher = host::launcherRect(window.screen()->availableGeometry());
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry() == launcher; }, 30000));
        rest(300);
        const QImage later =
            window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");
        save(first, QStringLiteral("intro-first-frame-%1").arg(look));
        save(later, QStringLiteral("intro-later-frame-%1").arg(look));
        EXPECT_EQ(firstSize, launcher.size()) << "the first frame was drawn at " << firstSize.width() << "x"
                                              << firstSize.height();
        ASSERT_EQ(first.size(), later.size());
        // The photograph between the name at the top and the headline and pill at the
        // bottom: the middle of the view.
        const QRect photo(first.width() / 5, first.height() / 5, first.width() * 3 / 5, first.height() / 2);
        EXPECT_LE(differing(first.copy(photo), later.copy(photo)), 0.02) << "the photograph moved after the first frame";
    }
}
