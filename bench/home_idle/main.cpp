// Idle cost of the Home tab, and the cost of one frame of its scene.
//
// 1. CPU milliseconds per wall second over 10 s at 1440 × 920: a bare window, the
//    shell with Home shown, the shell with Settings shown (Home hidden behind it), and
//    the shell with Settings shown and no Home screen at all. No sources, no job, the
//    receive server off, an empty history. Measured on the offscreen platform in this
//    process, then on a real X server (Xvfb, xcb platform) in a child of this program,
//    where every repaint is also sent to the display. Bars: hidden motion costs
//    nothing, that is Settings shown ÷ bare ≤ 1.5 or both under 0.5 % of a core
//    (5 ms/s), and where the shell's own chrome moves (its turning logo), Settings
//    shown ÷ the shell without Home ≤ 1.5; Home under 15 % of a core offscreen; on xcb
//    Home shown ÷ Settings shown ≤ 1.5 and Home under 5 % of a core (50 ms/s).
// 2. The scene at 560 × 150, ms per frame: ours (paths measured once per width, the
//    glow a cached sprite) against a naive drawing that builds and measures its paths
//    and blurs its glows on every frame. Bars: ratio ≤ 0.5, ours under 1 ms.
//
// `home_idle --measure` prints the four idle figures of the current platform on one
// line and nothing else (what the parent reads); `home_idle --phase home|settings|
// without|minimised|bare|tick [--paints]` idles in that one state for 10 s (minimised:
// Home shown, then the window minimised), for a profiler; with
// --paints it also prints the paint events each class of view received per second, a
// plain container named by the views it lies in and the first thing it holds (and, with
// HOME_IDLE_WHERE set, every other view by the views it holds).

#include "app/state/common/app_providers.h"
#include "app/state/shell/startup.h"
#include "app/ui/home/home_screen.h"
#include "app/ui/home/home_shell.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/velle_scene.h"

#include "idle_cpu.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <map>
#include <optional>
#include <cstdio>

using namespace mv;
using mv::bench::idleCost;
using mv::bench::runFor;

namespace {


QCoro::Task<StartupDone> startedAtOnce() { co_return StartupDone{}; }
QCoro::Task<AppSettings> defaultSettings() { co_return AppSettings::defaults(); }
QCoro::Task<> dropSettings(AppSettings) { co_return; }
QCoro::Task<QList<TransferTarget>> noTargets() { co_return QList<TransferTarget>{}; }
QCoro::Task<> dropTargets(QList<TransferTarget>) { co_return; }
QCoro::Task<> dropId(QString) { co_return; }
QCoro::Task<QList<sql::Row>> noHistory() { co_return QList<sql::Row>{}; }

// A container with nothing connected, no job, the server off and nothing stored.
void quietProviders(ProviderContainer &c)
{
    c.overrideWith(bootstrapProvider, [](ProviderContainer &) {
        return std::make_unique<FutureProvider<StartupDone>>([] { return startedAtOnce(); });
    });
    using JobStream = StreamProvider<std::shared_ptr<const TransferJob>>;
    c.overrideWith(currentJobProvider, [](ProviderContainer &) {
        return std::make_unique<JobStream>([](JobStream &) { return std::make_unique<QObject>(); });
    });
    c.overrideWith(settingsProvider, [](ProviderContainer &) {
        SettingsController::Deps d;
        d.load = [] { return defaultSettings(); };
        d.save = [](AppSettings s) { return dropSettings(std::move(s)); };
        d.computerName = [] { return QStringLiteral("bench"); };
        d.setNotificationsEnabled = [](bool) {};
        d.setIPhoneWifi = [](bool) {};
        return std::make_unique<SettingsController>(std::move(d));
    });
    c.overrideWith(targetsProvider, [](ProviderContainer &) {
        TargetsController::Deps d;
        d.load = [] { return noTargets(); };
        d.save = [](QList<TransferTarget> t) { return dropTargets(std::move(t)); };
        d.deleteSecrets = [](QString id) { return dropId(std::move(id)); };
        d.clearTransferred = [](QString id) { return dropId(std::move(id)); };
        return std::make_unique<TargetsController>(std::move(d));
    });
    c.overrideWith(serverProvider,
                   [](ProviderContainer &) { return std::make_unique<ServerController>(ServerController::Deps{}); });
    c.overrideWith(historyProvider, [](ProviderContainer &) {
        return std::make_unique<FutureProvider<QList<sql::Row>>>([] { return noHistory(); });
    });
}

// Paint events while idling, by class: how many and how many pixels they covered.
struct PaintCounter : QObject {
    struct Tally {
        int paints = 0;
        qint64 pixels = 0;
    };
    std::map<QByteArray, Tally> byClass;
    // What each repaint of the window sends to the display: the union of the boxes
    // painted between two window updates, in the window's coordinates.
    QRegion pending;
    int flushes = 0;
    qint64 flushedPixels = 0, flushedBoxes = 0;
    void endFlush()
    {
        if (pending.isEmpty())
            return;
        ++flushes;
        for (const QRect &r : pending)
            flushedPixels += qint64(r.width()) * r.height();
        flushedBoxes += pending.rectCount();
        pending = QRegion();
    }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::UpdateRequest)
            endFlush();
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            const auto *w = static_cast<QWidget *>(o);
            pending += static_cast<QPaintEvent *>(e)->region().translated(w->mapTo(w->window(), QPoint()));
            QByteArray name(o->metaObject()->className());
            // A plain container is named by the views it lies in, nearest first.
            if (name == "QWidget") {
                name += " in";
                int depth = 0;
                for (QObject *up = o->parent(); up && depth < 3; up = up->parent(), ++depth)
                    name += QByteArray(" ") + up->metaObject()->className();
                if (const QObjectList &kids = o->children(); !kids.isEmpty())
                    name += QByteArray(", holding ") + kids.first()->metaObject()->className();
            }
            if (qEnvironmentVariableIsSet("HOME_IDLE_WHERE") && name != "QWidget" && !name.startsWith("QWidget ")) {
                // Which one: the views it holds, two levels down.
                const QObjectList &kids = o->children();
                for (QObject *k : kids)
                    if (k->isWidgetType()) {
                        name += QByteArray(" > ") + k->metaObject()->className();
                        for (QObject *g : k->children())
                            if (g->isWidgetType()) {
                                name += QByteArray(" > ") + g->metaObject()->className();
                                break;
                            }
                        break;
                    }
            }
            Tally &t = byClass[name];
            ++t.paints;
            for (const QRect &r : static_cast<QPaintEvent *>(e)->region())
                t.pixels += qint64(r.width()) * r.height();
        }
        return false;
    }
};
PaintCounter *g_paints = nullptr;
HomeScreen *g_home = nullptr;
// The wall time the last counted idle took: the idle's timer may fire a little late, and
// rates per second are taken over the time that really passed.
double g_countedSeconds = 0;

// The shell at rest with `tab` shown; CPU ms per second over `seconds`. With `minimise`
// the window is minimised before the idle (where the platform can: it says whether the
// window still showed on the screen).
double shellCost(ShellTab tab, int seconds, const QSize &size, bool withHome = true, bool minimise = false)
{
    ProviderContainer container;
    quietProviders(container);
    HomeShell::Deps deps;
    deps.setLauncher = [](bool) {};
    if (withHome)
        deps.views[static_cast<std::size_t>(ShellTab::home)] = [&container] { return g_home = new HomeScreen(container); };
    else // the tab's placeholder: nothing of Home exists
        deps.views[static_cast<std::size_t>(ShellTab::home)] = [] { return new QWidget; };
    QWidget window;
    AppTheme::dark(AppLook::darkroom).apply(&window);
    auto *shell = new HomeShell(container, std::move(deps), &window);
    window.resize(size);
    shell->setGeometry(window.rect());
    window.show();
    runFor(4500); // the intro's minimum time and its fade
    goToTab(container, tab);
    runFor(1500); // entrances and counts finish
    if (minimise) {
        window.showMinimized();
        runFor(500);
        const QWindow *handle = window.windowHandle();
        std::printf("  minimised: %s, %s on the screen\n", window.isMinimized() ? "yes" : "no",
                    handle && handle->isExposed() ? "still" : "not");
    }
    if (!g_paints)
        return idleCost(seconds);
    qApp->installEventFilter(g_paints);
    const std::uint64_t frames = UiClock::current().framesSent(),
                        glows = g_home ? g_home->aurora()->renders() : 0;
    QElapsedTimer wall;
    wall.start();
    const double cost = idleCost(seconds);
    g_countedSeconds = wall.elapsed() / 1000.0;
    qApp->removeEventFilter(g_paints);
    std::printf("  frames %.1f/s, glows drawn %.1f/s\n", (UiClock::current().framesSent() - frames) / g_countedSeconds,
                g_home ? (g_home->aurora()->renders() - glows) / g_countedSeconds : 0.0);
    g_home = nullptr;
    return cost;
}

// ---- the naive scene: the same drawing, paths and glows made on every frame ----

QPainterPath curve(QPointF a, QPointF b)
{
    const double m = (a.x() + b.x()) / 2;
    QPainterPath p(a);
    p.cubicTo(QPointF(m, a.y()), QPointF(m, b.y()), b);
    return p;
}

QImage blurredDisc(const QColor &color, double radius, int blur)
{
    const int pad = 2 * blur, side = static_cast<int>(std::ceil(2 * radius)) + 2 * pad;
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(side / 2.0, side / 2.0), radius, radius);
    }
    // Three box passes each way: about a normal blur.
    const int r = blur / 2;
    std::vector<int> buf(static_cast<size_t>(side));
    for (int k = 0; k < 3; ++k)
        for (int horizontal = 1; horizontal >= 0; --horizontal)
            for (int l = 0; l < side; ++l) {
                auto px = [&](int i) -> QRgb & {
                    return reinterpret_cast<QRgb *>(img.scanLine(horizontal ? l : i))[horizontal ? i : l];
                };
                for (int i = 0; i < side; ++i)
                    buf[i] = qAlpha(px(i));
                for (int i = 0; i < side; ++i) {
                    int sum = 0;
                    for (int j = i - r; j <= i + r; ++j)
                        sum += (j >= 0 && j < side) ? buf[j] : 0;
                    const QRgb c = px(i);
                    px(i) = qRgba(qRed(c), qGreen(c), qBlue(c), sum / (2 * r + 1));
                }
            }
    return img;
}

void paintNaive(QPainter &p, double w, double t, bool active, const QColor &line, const QColor &dot)
{
    const double h = 150, mid = h / 2, right = w - 28;
    const QPointF card(28, mid), hub(w / 2, mid);
    QList<QPainterPath> paths{curve(card + QPointF(30, 0), hub - QPointF(30, 0))};
    for (double y : {h * 0.18, mid, h * 0.82})
        paths << curve(hub + QPointF(30, 0), QPointF(right, y) - QPointF(30, 0));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(line, 1));
    p.setBrush(Qt::NoBrush);
    for (const QPainterPath &path : paths)
        p.drawPath(path);
    p.setPen(Qt::NoPen);
    const double r = active ? 2.6 : 2.0, o = active ? 0.95 : 0.6;
    auto packet = [&](const QPainterPath &path, double f) {
        const double length = path.length(), s = f * length;
        for (int a = 0; a < 36; a += 3) {
            if (s - a < 0)
                break;
            const double c = 1 - a / 36.0;
            QColor col = dot;
            col.setAlphaF(o * c * c);
            p.setBrush(col);
            const double rr = r * (c / 2 + 0.5);
            p.drawEllipse(path.pointAtPercent(path.percentAtLength(s - a)), rr, rr);
        }
        const QPointF head = path.pointAtPercent(path.percentAtLength(s));
        p.setBrush(dot);
        const double hr = active ? 3.2 : 2.4;
        p.drawEllipse(head, hr, hr);
        const QImage glow = blurredDisc(dot, active ? 9 : 6, 8);
        p.setOpacity(0.18);
        p.drawImage(QPointF(head.x() - glow.width() / 2.0, head.y() - glow.height() / 2.0), glow);
        p.setOpacity(1);
    };
    for (double phase : {0.0, 0.5}) {
        const double pos = std::fmod(phase + t, 1.0);
        if (pos < 0.5)
            packet(paths[0], pos / 0.5);
        else
            for (int i = 1; i < 4; ++i)
                packet(paths[i], (pos - 0.5) / 0.5);
    }
}

template <typename Paint> double msPerFrame(Paint paint)
{
    QImage target(560, 150, QImage::Format_ARGB32_Premultiplied);
    const int n = 600;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i) {
        target.fill(Qt::transparent);
        QPainter p(&target);
        paint(p, (i % 300) / 300.0, (i / 300) % 2 == 0);
    }
    return timer.nsecsElapsed() / 1e6 / n;
}

} // namespace

namespace {

struct Idle {
    double bare = 0, home = 0, settings = 0, withoutHome = 0;
};

double bareCost(int seconds, const QSize &size)
{
    QWidget window;
    window.resize(size);
    window.show();
    runFor(500);
    return idleCost(seconds);
}

// The least a moving view can cost: a bare window with one small opaque view
// repainted on every frame of the UI clock.
double tickCost(int seconds, const QSize &size)
{
    struct Box : QWidget {
        int n = 0;
        void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor::fromHsv(n++ % 360, 90, 90)); }
    };
    QWidget window;
    window.resize(size);
    auto *box = new Box;
    box->setParent(&window);
    box->setAttribute(Qt::WA_OpaquePaintEvent);
    box->setGeometry(100, 100, 40, 40);
    window.show();
    FrameRequest frames(box, [box](std::int64_t) { box->update(); });
    frames.start();
    runFor(500);
    return idleCost(seconds);
}

Idle measureIdle(int seconds, const QSize &size)
{
    Idle i;
    i.bare = bareCost(seconds, size);
    i.home = shellCost(ShellTab::home, seconds, size);
    i.settings = shellCost(ShellTab::settings, seconds, size);
    i.withoutHome = shellCost(ShellTab::settings, seconds, size, false);
    return i;
}

// The same figures from a child of this program on an X server of its own; nullopt
// (with the reason printed) where no Xvfb can run.
std::optional<Idle> measureOnXvfb(const char *self)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        std::printf("xcb: skipped, no Xvfb\n");
        return std::nullopt;
    }
    QProcess server;
    // -displayfd: the server picks a free display and writes its number.
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray number;
    while (server.waitForReadyRead(10000)) {
        number += server.readAllStandardOutput();
        if (number.contains('\n'))
            break;
    }
    number = number.trimmed();
    if (number.isEmpty()) {
        std::printf("xcb: skipped, Xvfb did not start\n");
        server.kill();
        server.waitForFinished();
        return std::nullopt;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QString::fromLocal8Bit(self), {QStringLiteral("--measure")});
    child.waitForFinished(180000);
    const QByteArray out = child.readAllStandardOutput();
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished();
    }
    Idle i;
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 ||
        std::sscanf(out.constData(), "%lf %lf %lf %lf", &i.bare, &i.home, &i.settings, &i.withoutHome) != 4) {
        std::printf("xcb: the measuring child failed: %s\n", out.constData());
        return std::nullopt;
    }
    return i;
}

void printIdle(const char *platform, int seconds, const Idle &i)
{
    auto ratio = [&](double x) { return i.bare > 0 ? x / i.bare : 0.0; };
    std::printf("%s idle CPU, ms per second over %d s: bare window %.3f, Home shown %.3f (ratio %.2f, %.1f %% of a "
                "core), Settings shown %.3f (ratio %.2f), Settings shown without Home %.3f (ratio %.2f); "
                "Settings with ÷ without Home %.2f; Home ÷ Settings %.2f\n",
                platform, seconds, i.bare, i.home, ratio(i.home), i.home / 10.0, i.settings, ratio(i.settings),
                i.withoutHome, ratio(i.withoutHome), i.withoutHome > 0 ? i.settings / i.withoutHome : 0.0,
                i.settings > 0 ? i.home / i.settings : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QSize size(1440, 920);
    const int seconds = 10;

    if (mode == "--measure") {
        const Idle i = measureIdle(seconds, size);
        std::printf("%.3f %.3f %.3f %.3f\n", i.bare, i.home, i.settings, i.withoutHome);
        return 0;
    }
    if (mode == "--phase") {
        const QByteArray phase = argc > 2 ? QByteArray(argv[2]) : QByteArray("home");
        const bool countPaints = argc > 3 && QByteArray(argv[3]) == "--paints";
        PaintCounter counter;
        if (countPaints)
            g_paints = &counter;
        double cost = 0;
        if (phase == "bare")
            cost = bareCost(seconds, size);
        else if (phase == "tick")
            cost = tickCost(seconds, size);
        else if (phase == "settings")
            cost = shellCost(ShellTab::settings, seconds, size);
        else if (phase == "minimised")
            cost = shellCost(ShellTab::home, seconds, size, true, true);
        else if (phase == "without")
            cost = shellCost(ShellTab::settings, seconds, size, false);
        else
            cost = shellCost(ShellTab::home, seconds, size);
        counter.endFlush();
        const double counted = g_countedSeconds > 0 ? g_countedSeconds : double(seconds);
        std::printf("%s: %.3f ms/s\n", phase.constData(), cost);
        if (countPaints && QGuiApplication::primaryScreen())
            std::printf("  display refresh %.2f Hz\n", QGuiApplication::primaryScreen()->refreshRate());
        if (countPaints)
            std::printf("  window repaints %.1f/s, %.0f px/s, %.1f boxes each\n", counter.flushes / counted,
                        counter.flushedPixels / counted,
                        counter.flushes ? counter.flushedBoxes / double(counter.flushes) : 0.0);
        for (const auto &[name, t] : counter.byClass)
            std::printf("  %-48s %7.1f paints/s %10.0f px/s\n", name.constData(), t.paints / counted,
                        t.pixels / counted);
        return 0;
    }

    bool ok = true;
    const Idle off = measureIdle(seconds, size);
    const std::optional<Idle> xcb = measureOnXvfb(argv[0]);

    const Idle &i = off;
    auto ratio = [&](double x) { return i.bare > 0 ? x / i.bare : 0.0; };
    const bool quietShell = ratio(i.withoutHome) <= 1.5 || (i.bare < 5.0 && i.withoutHome < 5.0);
    const bool hiddenFree = quietShell ? (ratio(i.settings) <= 1.5 || (i.bare < 5.0 && i.settings < 5.0))
                                       : i.settings <= 1.5 * i.withoutHome;
    if (!hiddenFree) {
        std::printf("MISSED: Home hidden behind Settings still costs CPU\n");
        ok = false;
    }
    if (!(i.home < 150.0)) {
        std::printf("MISSED: Home shown not under 15 %% of a core (offscreen)\n");
        ok = false;
    }
    if (xcb) {
        if (!(xcb->settings > 0 && xcb->home / xcb->settings <= 1.5)) {
            std::printf("MISSED: on xcb, Home shown ÷ Settings shown above 1.5\n");
            ok = false;
        }
        if (!(xcb->home <= 50.0)) {
            std::printf("MISSED: on xcb, Home shown above 5 %% of a core\n");
            ok = false;
        }
    }

    const QColor line(0x33, 0x33, 0x33), dot(0xF5, 0xA5, 0x24);
    const double ours = msPerFrame([&](QPainter &p, double t, bool active) {
        paintVelle(p, 560, t, active, {line, dot});
    });
    const double naive = msPerFrame([&](QPainter &p, double t, bool active) { paintNaive(p, 560, t, active, line, dot); });
    const double sceneRatio = naive > 0 ? ours / naive : 0;
    std::printf("scene 560x150, ms per frame: ours %.3f, naive %.3f, ratio %.2f\n", ours, naive, sceneRatio);
    if (!(sceneRatio <= 0.5)) {
        std::printf("MISSED: scene frame above 0.5 x the naive drawing\n");
        ok = false;
    }
    if (!(ours < 1.0)) {
        std::printf("MISSED: scene frame not under 1 ms\n");
        ok = false;
    }
    // Every figure a bar checks, on the last lines.
    printIdle("offscreen", seconds, off);
    if (xcb)
        printIdle("xcb", seconds, *xcb);
    return ok ? 0 : 1;
}
