/*
 * Runs the Home screen against providers that the test controls and checks its texts, navigation,
 * layout, pixels and repaints. A test builds a Home, which holds the data and a settable clock,
 * then hands it to show() for a bare window or to showInProgram() for the full shell. Both settle
 * the screen by advancing simulated time, so entrances are over before the checks begin. The
 * screen reads from the container and the clock of the Home, so the Home is declared before the
 * window and outlives it. Later changes go in through setSources() or the clock, and clicks are
 * read back from the container's tab and selection state.
 */
#include "mv_test/app_window.h"
#include "shell_rig.h"
#include "ui_fixture.h"

#include "app/ui/home/fade_text.h"
#include "app/ui/home/home_destination_rows.h"
#include "app/ui/home/home_glance.h"
#include "app/ui/home/home_screen.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/velle_scene.h"
#include "mv_test/scene_checks.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/theme_style.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

using namespace mv;
using namespace mv::test;
using std::chrono::milliseconds;

namespace {

// The registry's place, over a list the test sets.
class Sources : public ComputedProvider<QList<ExplorerSource>> {
public:
    // The base is constructed before m_list, so the closure captures this and looks the list up
    // when it runs. The rebuild() in the body computes the value with the list in place.
    explicit Sources(QList<ExplorerSource> initial)
        : ComputedProvider([this] { return m_list; }), m_list(std::move(initial))
    {
        rebuild();
    }
    // The new list has to be stored before rebuild(), because the recomputation reads m_list; the
    // other order would publish the old list again.
    void set(QList<ExplorerSource> list)
    {
        m_list = std::move(list);
        rebuild();
    }

private:
    QList<ExplorerSource> m_list;
};

// Builds a source from the fields these tests care about; fields not named here keep the defaults
// of ExplorerSource.
ExplorerSource source(const QString &id, SourceKind kind, const QString &name, const QString &detail = {},
                      bool ejectable = false)
{
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.detail = detail;
    s.ejectable = ejectable;
    return s;
}

// A moment on a fixed day given in local time. QDateTime without a time zone means the machine's
// own zone, so localAt(5, 0) reads as 05:00 wherever the tests run.
Timestamp localAt(int hour, int minute)
{
    return Timestamp::fromMs(QDateTime(QDate(2026, 3, 14), QTime(hour, minute)).toMSecsSinceEpoch());
}

// A container for the Home screen: sources and history set by the test, destinations
// in memory, the receive server off, jobs pushed by hand.
struct Home {
    ProviderContainer container;
    FakeClock clock{localAt(9, 30)};
    QList<TransferTarget> targets;
    // Read when the history provider's task runs, not when the Home is built, so a test fills it
    // after construction but before showing the screen.
    QList<sql::Row> history;

    // Puts the overrides in place before the first read of the container, then loads the stored
    // destinations to completion, so a screen built afterwards finds them at once. The closures
    // below hold this, so a Home has to stay at the address where it was built.
    explicit Home(QList<ExplorerSource> sources = {}, QList<TransferTarget> stored = {}) : targets(std::move(stored))
    {
        installFakes(container);
        container.overrideWith(explorerSourcesProvider,
                               [sources](ProviderContainer &) { return std::make_unique<Sources>(sources); });
        container.overrideWith(targetsProvider, [this](ProviderContainer &) {
            TargetsController::Deps d;
            // Hands out a copy, so loading leaves the test's own list as it was.
            d.load = [this]() -> QCoro::Task<QList<TransferTarget>> {
                QList<TransferTarget> out = targets;
                co_return out;
            };
            // Saving and the two clean-up calls finish at once and do nothing: what the controller
            // changes does not come back into targets.
            d.save = [](QList<TransferTarget>) -> QCoro::Task<> { co_return; };
            d.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
            d.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
            return std::make_unique<TargetsController>(std::move(d));
        });
        container.overrideWith(serverProvider, [](ProviderContainer &) {
            return std::make_unique<ServerController>(ServerController::Deps{});
        });
        container.overrideWith(historyProvider, [this](ProviderContainer &) {
            return std::make_unique<FutureProvider<QList<sql::Row>>>([this]() -> QCoro::Task<QList<sql::Row>> {
                QList<sql::Row> out = history;
                co_return out;
            });
        });
        runSync(container.read(targetsProvider).load());
    }
    void setSources(QList<ExplorerSource> sources)
    {
        // The cast is unchecked and relies on the override in the constructor having made a
        // Sources. The constructor's list was copied into that closure, so changes have to go
        // through here to reach the screen.
        static_cast<Sources &>(container.read(explorerSourcesProvider)).set(std::move(sources));
    }
    // The tab's position as a number, to be compared with shellTabPosition() and not with a
    // ShellTab directly. In these tests Devices is 1 and Activity is 3.
    int tab() { return container.read(shellTabProvider).state(); }
};

// Opens the screen in one of two ways and gives the tests helpers for time, clicks and widths.
// Tests that need the real frame, its scroll bar or its screenshots use showInProgram(); the
// others use the lighter show().
class HomeTest : public UiTest {
protected:
    // The screen in a themed window under a navigator, shown and settled.
    struct Shown {
        QWidget window;
        // Plain pointers for access, valid as long as this Shown. With show() the navigator is a
        // child of window, which deletes it; with showInProgram() it belongs to app.
        Navigator *navigator = nullptr;
        HomeScreen *screen = nullptr;
        // Shown in the program's window instead (the screen as the shell's Home tab).
        std::unique_ptr<AppWindow> app;
        // The top-level window actually in use, so that columnTo() can resize either kind without
        // knowing which one it has.
        QWidget &top() { return app ? static_cast<QWidget &>(app->window()) : window; }
    };
    std::unique_ptr<Shown> showInProgram(Home &home, QSize size, Brightness b)
    {
        auto s = std::make_unique<Shown>();
        AppWindow::Options o;
        o.size = size;
        o.brightness = b;
        // The tab's factory stores the screen it makes in the Shown. It captures the raw pointer
        // because the unique_ptr is returned to the caller; the object itself stays where it is on
        // the heap, so the pointer remains good.
        o.tabs[static_cast<std::size_t>(ShellTab::home)] = [&home, raw = s.get()] {
            raw->screen = new HomeScreen(home.container, home.clock);
            return raw->screen;
        };
        s->app = std::make_unique<AppWindow>(home.container, o);
        s->navigator = &s->app->navigator();
        settle();
        return s;
    }
    std::unique_ptr<Shown> show(Home &home, QSize size = {1280, 900}, Brightness b = Brightness::dark)
    {
        auto s = std::make_unique<Shown>();
        (b == Brightness::dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom))
            .apply(&s->window);
        s->screen = new HomeScreen(home.container, home.clock);
        s->navigator = new Navigator(s->screen, QStringLiteral("Home"), &s->window);
        s->navigator->setBarAtRoot(false);
        s->window.resize(size);
        // The bare window has no layout, so the navigator is sized by hand here and again in
        // columnTo() after each resize.
        s->navigator->setGeometry(s->window.rect());
        s->window.show();
        // Widgets paint once the window system has exposed the window, so the test waits for that,
        // for up to 60 seconds on a slow machine.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&s->window, 60000));
        settle();
        return s;
    }
    // Handles pending events first so that work they start is under way, then moves the simulated
    // time, then handles the events and paints which that caused. The default of 1500 ms is long
    // enough for the status entrances to finish.
    void settle(int ms = 1500)
    {
        QApplication::processEvents();
        advance(ms);
        QApplication::processEvents();
    }
    // Sends the click straight to the widget's middle, so the widget must have its final size by
    // then.
    static void click(QWidget *w)
    {
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    }
    // Resizes the window until the content column is `width` wide.
    static void columnTo(Shown &s, int width)
    {
        // The column is narrower than the window by margins that may themselves change with the
        // width, so the window is corrected by the difference and measured again, up to four
        // times. If a 1200 window gives a column of 1100 and 899 is wanted, the next window width
        // is 1200 + 899 - 1100 = 999.
        for (int i = 0; i < 4 && s.screen->column()->width() != width; ++i) {
            s.top().resize(s.top().width() + width - s.screen->column()->width(), s.top().height());
            if (!s.app)
                s.navigator->setGeometry(s.window.rect());
            QApplication::processEvents();
        }
        // A failure here returns from this helper alone; the calling test goes on with the wrong
        // width.
        ASSERT_EQ(s.screen->column()->width(), width);
    }
};

} // namespace

// With a source connected, the link selects that source and opens Devices. With none, it opens
// Devices too but must leave the selection empty.
TEST_F(HomeTest, TheLinkOpensDevices)
{
    const ExplorerSource camera = source("cam:7", SourceKind::camera, "Canon EOS R6");
    {
        Home home({camera});
        auto s = show(home);
        EXPECT_EQ(s->screen->statusTitle(), "Canon EOS R6");
        EXPECT_EQ(s->screen->statusLine(), "is ready");
        click(s->screen->link());
        EXPECT_EQ(home.container.read(selectedSourceProvider).state(), std::optional<QString>("cam:7"));
        EXPECT_EQ(home.tab(), shellTabPosition(ShellTab::devices));
    }
    {
        Home home;
        auto s = show(home);
        EXPECT_EQ(s->screen->statusTitle(), "Nothing");
        EXPECT_TRUE(s->screen->linkText().startsWith("Open Devices  \u00B7  Connect a phone"));
        click(s->screen->link());
        EXPECT_EQ(home.container.read(selectedSourceProvider).state(), std::nullopt);
        EXPECT_EQ(home.tab(), 1);
    }
}

// In the bare window a tab change alters the container's state and not what is on view, so the
// screen stays clickable after each jump.
TEST_F(HomeTest, CardsAndAllActivityGoToTheirTabs)
{
    Home home;
    auto s = show(home);
    const ShellTab tabs[] = {ShellTab::devices, ShellTab::routes, ShellTab::receive, ShellTab::activity};
    for (int i = 0; i < 4; ++i) {
        // Back to Home before each click, so the tab read afterwards is this card's doing and not
        // left over from the card before.
        goToTab(home.container, ShellTab::home);
        click(s->screen->glanceCards()->card(i));
        EXPECT_EQ(home.tab(), shellTabPosition(tabs[i])) << i;
    }
    goToTab(home.container, ShellTab::home);
    click(s->screen->allActivity());
    EXPECT_EQ(home.tab(), 3);
}

TEST_F(HomeTest, CardsFollowTheirProviders)
{
    // The volume comes first in the list, yet the Devices card names the peer. The peer's name
    // holds markup to show that the caption keeps it as literal text.
    Home home({source("vol:~", SourceKind::volume, "Home"), source("peer:1", SourceKind::peer, "<b>x</b>")},
              {TransferTarget::blank(TargetKind::sftp).copyWith({.name = QStringLiteral("NAS")})});
    home.history = {sql::Row{{"succeeded", 3}, {"target_name", QStringLiteral("NAS")}, {"bytes", 2048}}};
    auto s = show(home);
    GlanceCards *cards = s->screen->glanceCards();
    EXPECT_EQ(cards->card(0)->caption()->text(), "<b>x</b>");
    EXPECT_TRUE(cards->card(0)->live());
    EXPECT_NE(cards->card(0)->dot(), nullptr);
    EXPECT_EQ(cards->card(1)->figure()->text(), "1");
    EXPECT_EQ(cards->card(2)->figure()->text(), "Off");
    // 2048 bytes come out as 2.0 KB, so the unit is 1024 bytes.
    EXPECT_EQ(cards->card(3)->caption()->text(), QStringLiteral("files to NAS \u00B7 2.0 KB"));
    EXPECT_EQ(cards->card(3)->figure()->shownText(), "3");

    // Changes the sources while the screen is showing: the same card has to drop its name and its
    // dot without being built anew.
    home.setSources({});
    EXPECT_EQ(cards->card(0)->caption()->text(), "Nothing connected");
    EXPECT_EQ(cards->card(0)->dot(), nullptr);
}

// The greeting follows the local clock each time the screen shows or its state changes.
TEST_F(HomeTest, GreetingReadsTheClock)
{
    Home home;
    // The times sit on the edges of the greetings: 04:59 is still late work and 05:00 is already
    // morning.
    home.clock.setNow(localAt(4, 59));
    auto s = show(home);
    EXPECT_EQ(s->screen->greeting(), "Working late");
    home.clock.setNow(localAt(5, 0));
    // The clock has moved on by a minute; the change of sources is what makes the screen read it
    // again.
    home.setSources({source("peer:1", SourceKind::peer, "Ana")});
    EXPECT_EQ(s->screen->greeting(), "Good morning");
    home.clock.setNow(localAt(18, 0));
    // No state changes this time, so the new greeting can come from showing the screen alone.
    s->screen->hide();
    s->screen->show();
    EXPECT_EQ(s->screen->greeting(), "Good evening");
}

// A new chosen source plays the status column's entrance again; a change that keeps
// the title does not.
// The page scrolls with the kit's bar: a bare 3-px thumb in the outline colour, as on
// every other tab, not the platform's grey bar with arrows.
TEST_F(HomeTest, ScrollBarIsTheKitsThumb)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        Home home;
        auto s = showInProgram(home, {1000, 640}, b);
        auto *scroll = s->screen->findChild<QScrollArea *>();
        ASSERT_NE(scroll, nullptr);
        QScrollBar *bar = scroll->verticalScrollBar();
        ASSERT_TRUE(bar->isVisible()) << "the page is taller than the window";
        EXPECT_EQ(bar->width(), ThemeStyle::kScrollBar);
        const QImage shot = s->app->shoot(QStringLiteral("home"), b == Brightness::dark ? QStringLiteral("scroll-dark") : QStringLiteral("scroll-light"));
        const QRect r = rectIn(bar, &s->app->window());
        const AppPalette &p = AppPalette::of(AppLook::darkroom, b);
        // At a width of 3 px this asks for more than 24 px of thumb length, that is, over 72
        // pixels close to the outline colour.
        EXPECT_GT(countNear(shot, r, argb(p.outline), 24), 3 * 24) << "the thumb";
        // Nothing but the page's background and the thumb: no track, no arrows.
        const QRect track(r.left(), r.bottom() - 12, r.width(), 12);
        // Each pixel in the strip near the bar's lower end must match either the thumb or the
        // strip's commonest colour, so the two counts add up to its area. The background is taken
        // from the picture itself, within 6 levels, instead of from the palette.
        EXPECT_EQ(countNear(shot, track, argb(p.outline), 24) + countNear(shot, track, commonest(shot, track), 6),
                  track.width() * track.height());
    }
}

TEST_F(HomeTest, StatusEntranceReplaysOnANewTitle)
{
    const ExplorerSource peer = source("peer:1", SourceKind::peer, "Ana");
    Home home({peer});
    auto s = show(home);
    // The same pointers are used to the end of the test, so it also relies on the screen replaying
    // these entrances and not replacing them.
    const QList<Reveal *> entrances = s->screen->statusEntrances();
    ASSERT_EQ(entrances.size(), 7);
    for (Reveal *r : entrances)
        ASSERT_EQ(r->state(), Reveal::State::done);

    // The peer stays the chosen source when a server joins it, so the title is unchanged and the
    // entrances stay done.
    home.setSources({peer, source("srv:1", SourceKind::server, "Studio")});
    for (Reveal *r : entrances)
        EXPECT_EQ(r->state(), Reveal::State::done);

    // The ejectable card takes the title over from the peer. The state is checked before any time
    // passes, while the first entrance is still running.
    home.setSources({peer, source("vol:/media/sd", SourceKind::volume, "SD", "Card \u00B7 64 GB", true)});
    EXPECT_EQ(s->screen->statusTitle(), "SD");
    EXPECT_EQ(s->screen->statusLine(), "is mounted");
    EXPECT_NE(entrances.first()->state(), Reveal::State::done);
    settle();
    for (Reveal *r : entrances)
        EXPECT_EQ(r->state(), Reveal::State::done);
}

// Stacked with two cards a row below a 900-wide column, side by side with four from
// 900; pictures of both in both brightnesses.
TEST_F(HomeTest, LayoutAtTheThresholdAndScreenshots)
{
    // One hash for each pairing of width and brightness; four different hashes at the end prove
    // that no two pictures came out the same.
    QSet<QByteArray> hashes;
    for (int width : {899, 900}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            const QString name = QString::number(width) + (b == Brightness::dark ? "-dark" : "-light");
            SCOPED_TRACE(name.toStdString());
            Home home({source("cam:1", SourceKind::camera, "Canon EOS R6"),
                       source("vol:/media/sd", SourceKind::volume, "EOS_DIGITAL", "Card \u00B7 64 GB", true)},
                      {TransferTarget::blank(TargetKind::sftp).copyWith({.name = QStringLiteral("Studio NAS")}),
                       TransferTarget::blank(TargetKind::s3)});
            home.history = {sql::Row{{"succeeded", 12}, {"target_name", QStringLiteral("Studio NAS")}, {"bytes", 48'000'000}}};
            auto s = showInProgram(home, {1200, 1500}, b);
            columnTo(*s, width);
            settle();
            HomeScreen &screen = *s->screen;
            const QRect status = screen.statusColumn()->geometry(), pitch = screen.pitchColumn()->geometry();
            GlanceCards *cards = screen.glanceCards();
            // Positions are mapped into the shared parent, so they can be compared even when cards
            // lie in separate inner containers.
            auto cardTop = [&](int i) { return cards->card(i)->mapTo(cards, QPoint(0, 0)).y(); };
            auto cardLeft = [&](int i) { return cards->card(i)->mapTo(cards, QPoint(0, 0)).x(); };
            if (width >= 900) {
                EXPECT_TRUE(screen.sideBySide());
                EXPECT_EQ(status.top(), pitch.top());
                EXPECT_LT(status.right(), pitch.left());
                // The columns share the width as 5 to 7, about 0.714; the tolerance leaves room
                // for rounding and the gap.
                EXPECT_NEAR(double(status.width()) / pitch.width(), 5.0 / 7.0, 0.05);
                EXPECT_EQ(cards->perRow(), 4);
                EXPECT_EQ(cardTop(3), cardTop(0));
            } else {
                EXPECT_FALSE(screen.sideBySide());
                EXPECT_LT(status.bottom(), pitch.top());
                EXPECT_EQ(cards->perRow(), 2);
                EXPECT_EQ(cardTop(1), cardTop(0));
                EXPECT_GT(cardTop(2), cardTop(0));
                EXPECT_EQ(cardLeft(2), cardLeft(0));
            }
            // The cards of a row share its width equally.
            EXPECT_NEAR(cards->card(0)->width(), cards->card(1)->width(), 1);

            const QImage shot = s->app->shoot(QStringLiteral("home"), name);
            // The scene's labels clear its tiles.
            EXPECT_EQ(sceneLabelProblems(shot, screen.scene(), &s->app->window()), QStringList());
            // Every fourth pixel in each direction is enough to tell a painted screen from a blank
            // or nearly flat one.
            const QImage img = grab(screen);
            QSet<QRgb> colours;
            for (int y = 0; y < img.height(); y += 4)
                for (int x = 0; x < img.width(); x += 4)
                    colours.insert(img.pixel(x, y));
            EXPECT_GT(colours.size(), 200);
            hashes.insert(QCryptographicHash::hash(
                QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes()),
                QCryptographicHash::Sha256));
        }
    }
    EXPECT_EQ(hashes.size(), 4);
}

// The cards' default captions show whole on one line at every width, the narrowest
// four-a-row cards (a 900 column) among them; the pictures are looked at in both
// brightnesses.
TEST_F(HomeTest, DefaultCaptionsShowWholeOnOneLine)
{
    // 900 and 930 give four cards a row, while 899 and 640 give two, so both arrangements are
    // tried at their tight end.
    for (const int width : {900, 930, 899, 640}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            const QString name = QStringLiteral("captions-%1-%2").arg(width).arg(b == Brightness::dark ? "dark" : "light");
            SCOPED_TRACE(name.toStdString());
            Home home;
            // Tall enough for the stacked columns and both rows of cards.
            auto s = showInProgram(home, {1200, 1700}, b);
            columnTo(*s, width);
            settle();
            const QImage shot = s->app->shoot(QStringLiteral("home"), name);
            GlanceCards *cards = s->screen->glanceCards();
            for (int i = 0; i < 4; ++i) {
                FadeText *caption = cards->card(i)->caption();
                const QString text = caption->text();
                ASSERT_FALSE(text.isEmpty());
                // Lays the caption out again in its own box with a limit of one line. Text that
                // does not fit comes back shortened, so comparing the line with the full text
                // finds a cut.
                const LaidText laid = layText(QRectF(caption->rect()), text, AppText::small, 1);
                ASSERT_EQ(laid.lines.size(), 1);
                EXPECT_EQ(laid.lines.first(), text) << "cut to " << laid.lines.first().toStdString() << " in "
                                                    << caption->width() << " px";
                // The whole text is inked: its ink reaches as far as it measures.
                const QRect box = rectIn(caption, &s->app->window());
                const QRect ink = inkRect(shot, box);
                // Ink starts and ends slightly inside the measured advance of the text, hence the
                // 4 px allowance.
                EXPECT_GE(ink.width(), measureText(text, AppText::small).width() - 4) << text.toStdString();
            }
        }
    }
}

// The background glow is a faint ramp over a wide window: a few 8-bit levels across
// hundreds of pixels. Rounded plainly it falls into flat rings with a step between;
// dithered, every 8 × 8 block of the ramp mixes two neighbouring levels.
TEST_F(HomeTest, BackgroundGlowIsDitheredNotBanded)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        const QString name = b == Brightness::dark ? QStringLiteral("glow-dark") : QStringLiteral("glow-light");
        SCOPED_TRACE(name.toStdString());
        Home home;
        auto s = showInProgram(home, {1600, 1100}, b);
        settle();
        const QImage shot = s->app->shoot(QStringLiteral("home"), name);
        // The empty page under the cards shows the glow alone.
        GlanceCards *cards = s->screen->glanceCards();
        const QRect cardsBox = rectIn(cards, &s->app->window());
        // Leaves 24 px free below the cards and about as much above the screen's lower edge. With
        // cards ending at 700 and the screen at 1000, the area starts at 724 and is 252 high.
        const QRect area(cardsBox.left(), cardsBox.bottom() + 24, cardsBox.width(),
                         rectIn(s->screen, &s->app->window()).bottom() - cardsBox.bottom() - 48);
        ASSERT_GT(area.height(), 200);
        const QColor backdrop = argb(AppColors::of(s->screen).background);
        int glowBlocks = 0, flatBlocks = 0;
        for (int y = area.top(); y + 8 <= area.bottom(); y += 8)
            for (int x = area.left(); x + 8 <= area.right(); x += 8) {
                const QRgb first = shot.pixel(x, y);
                bool flat = true;
                // Sums the distance from the backdrop over three channels and 64 pixels. A block
                // one level off in two channels gives 128 / 64 = 2 and counts as glow; one level
                // off in a single channel gives 1 and is skipped, since plain backdrop is rightly
                // flat.
                double sum = 0;
                for (int dy = 0; dy < 8; ++dy)
                    for (int dx = 0; dx < 8; ++dx) {
                        const QRgb p = shot.pixel(x + dx, y + dy);
                        flat = flat && p == first;
                        sum += std::abs(qRed(p) - backdrop.red()) + std::abs(qGreen(p) - backdrop.green()) +
                               std::abs(qBlue(p) - backdrop.blue());
                    }
                if (sum / 64 < 1.5) // the backdrop, or next to it
                    continue;
                ++glowBlocks;
                flatBlocks += flat;
            }
        // Without enough glow blocks the share checked next would mean little, so the test stops
        // here.
        ASSERT_GT(glowBlocks, 200) << "the glow shows under the cards";
        // Under a quarter may be flat: of 400 glow blocks, at most 99.
        EXPECT_LT(flatBlocks, glowBlocks / 4) << flatBlocks << " of " << glowBlocks << " blocks are one flat colour";
    }
}

TEST_F(HomeTest, RowsOpenTheEditorOnABlankDestination)
{
    QList<TransferTarget> opened;
    targetEditorPageSlot() = [&opened](const std::optional<TransferTarget> &t) {
        EXPECT_TRUE(t) << "a blank destination of the row's kind";
        // The fallback keeps one entry for each click even if the editor is given nothing, so the
        // indexes used below still match the rows.
        opened << t.value_or(TransferTarget(QStringLiteral("none")));
        return new QWidget;
    };
    Home home;
    auto s = show(home);
    const QList<DestinationRow *> rows = s->screen->destinationRows();
    ASSERT_EQ(rows.size(), 3);
    QStringList ids;
    // Two rounds, so each row is clicked twice and the ids can show that a row makes a new
    // destination each time.
    for (int round = 0; round < 2; ++round) {
        for (DestinationRow *row : rows) {
            click(row);
            ASSERT_EQ(s->navigator->depth(), 2) << row->title().toStdString();
            s->navigator->pop();
            // Gives the pop time to finish before the next row is clicked.
            settle(300);
        }
    }
    ASSERT_EQ(opened.size(), 6);
    const struct {
        TargetKind kind;
        const char *name;
        int port;
    } want[] = {{TargetKind::s3, "S3", 0}, {TargetKind::sftp, "SFTP", 22}, {TargetKind::peer, nullptr, 5580}};
    // Entries repeat in row order, so opened[4] is the second click on SFTP: 4 % 3 = 1, port 22.
    // The peer's null name means that its name is not compared.
    for (int i = 0; i < 6; ++i) {
        const TransferTarget &t = opened[i];
        EXPECT_EQ(t.kind(), want[i % 3].kind) << i;
        EXPECT_EQ(t.port(), want[i % 3].port) << i;
        if (want[i % 3].name) {
            EXPECT_EQ(t.name(), want[i % 3].name) << i;
        }
        ids << t.id();
    }
    EXPECT_TRUE(opened[0].basePath().isEmpty());
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 6);

    // Without an editor: a message, and nothing pushed.
    targetEditorPageSlot() = {};
    click(rows[1]);
    EXPECT_EQ(s->navigator->depth(), 1);
    EXPECT_EQ(SnackBarHost::of(rows[1])->message(), QStringLiteral("The destination editor isn\u2019t available yet"));
}

// Settled, the screen repaints as a whole only for the glows; everything else that
// moves repaints its own box. Behind another tab it asks for nothing.
TEST_F(HomeTest, FrameBudgetAtRest)
{
    Home home({source("peer:1", SourceKind::peer, "Ana")});
    auto s = show(home, {1440, 920});
    settle(1500);
    HomeScreen &screen = *s->screen;
    // A widget's box in window coordinates, the same ones the recorder uses. The padding allows
    // for paint rectangles that round outwards by a pixel or two.
    auto boxOf = [&](QWidget *w, int pad) {
        return QRect(w->mapTo(&s->window, QPoint(0, 0)), w->size()).adjusted(-pad, -pad, pad, pad);
    };
    QList<QRect> allowed{boxOf(screen.scene(), 2), boxOf(screen.logo(), 2), boxOf(screen.linkArrow(), 2)};
    for (LiveDot *dot : screen.findChildren<LiveDot *>())
        allowed << boxOf(dot, 2);
    const QRect whole = boxOf(&screen, 0);

    // Installed on the application, it sees each paint event before the widget does and returns
    // false so that painting goes on. It keeps the pieces of the region and not their bounding
    // box, because two small repaints far apart would otherwise look like one large one.
    struct Recorder : QObject {
        QWidget *window;
        QList<QRect> rects;
        QList<std::pair<QWidget *, QRect>> views; // what each view repainted, in the window
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && o->isWidgetType()) {
                auto *w = static_cast<QWidget *>(o);
                if (w->window() == window)
                    for (const QRect &r : static_cast<QPaintEvent *>(e)->region())
                        views << std::pair{w, r.translated(w->mapTo(window, QPoint(0, 0)))};
                if (w->window() == window)
                    for (const QRect &r : static_cast<QPaintEvent *>(e)->region())
                        rects << r.translated(w->mapTo(window, QPoint(0, 0)));
            }
            return false;
        }
    } recorder;
    recorder.window = &s->window;
    qApp->installEventFilter(&recorder);
    // What moves on its own; nothing else is painted between the glows' steps, not
    // even the plain views these lie in. (A live dot's ring is see-through over its card
    // and repaints what lies under its own box.)
    const QList<QWidget *> moving{screen.scene(), screen.logo(), screen.linkArrow()};
    QList<QRect> dots;
    for (LiveDot *dot : screen.findChildren<LiveDot *>())
        dots << boxOf(dot, 0);
    // A view counts as moving if it is one of the three or lies inside one. Any other view is
    // excused when the painted rectangle falls wholly within a live dot's box.
    auto isMoving = [&](QWidget *w, const QRect &r) {
        return std::any_of(moving.begin(), moving.end(), [&](QWidget *m) { return m == w || m->isAncestorOf(w); }) ||
               std::any_of(dots.begin(), dots.end(), [&](const QRect &d) { return d.contains(r); });
    };
    int wholeFrames = 0, frames = 0, framesUnder = 0, glowSteps = 0, largestScenePaint = 0;
    QList<QRect> stray;
    QSet<QString> strayViews;
    // Two seconds: the link's arrow is nudged once in each 2.8 s.
    auto *nudge = qobject_cast<Nudge *>(screen.linkArrow());
    ASSERT_TRUE(nudge);
    int nudgeSteps = 0;
    // 126 steps of 16 ms make 2016 ms of simulated time. The counters are read before each step
    // and compared after it, to tell which steps moved the glows or the arrow.
    for (int i = 0; i < 126; ++i) {
        recorder.rects.clear();
        recorder.views.clear();
        const std::uint64_t renders = screen.aurora()->renders();
        const QPointF nudged = nudge->drawnShift();
        advance(16);
        QApplication::processEvents();
        if (recorder.rects.isEmpty())
            continue;
        ++frames;
        QRect all;
        for (const QRect &r : recorder.rects)
            all |= r;
        const bool glowStep = screen.aurora()->renders() != renders;
        glowSteps += glowStep;
        nudgeSteps += nudge->drawnShift() != nudged;
        if (all.contains(whole)) {
            ++wholeFrames;
            EXPECT_TRUE(glowStep) << "the whole screen repainted without a step of the glows";
            continue;
        }
        // When the glows step, views above them may repaint too, so the checks below apply to the
        // frames in between.
        if (glowStep)
            continue;
        for (const QRect &r : recorder.rects)
            if (std::none_of(allowed.begin(), allowed.end(), [&](const QRect &a) { return a.contains(r); }))
                stray << r;
        // The scene's frame asks for the boxes of what moved, never the whole scene.
        int sceneArea = 0;
        // The paints of the scene are added up within one frame, so many small boxes cannot hide a
        // repaint of nearly all of it.
        for (const auto &[view, r] : recorder.views)
            sceneArea += view == screen.scene() ? r.width() * r.height() : 0;
        largestScenePaint = std::max(largestScenePaint, sceneArea);
        for (const auto &[view, r] : recorder.views)
            if (!isMoving(view, r)) {
                QString where = QString::fromLatin1(view->metaObject()->className());
                // Adds the class names of the parents up to the screen, so a failure message tells
                // which view painted.
                for (QWidget *up = view->parentWidget(); up && up != &screen; up = up->parentWidget())
                    where += QStringLiteral(" < ") + QString::fromLatin1(up->metaObject()->className());
                strayViews << where;
            }
        // The logo and the scene draw the glows under themselves: their frames repaint
        // neither the glows nor any view they lie in.
        const QRect scene = boxOf(screen.scene(), 0), logo = boxOf(screen.logo(), 0);
        framesUnder += std::any_of(recorder.views.begin(), recorder.views.end(), [&](const auto &v) {
            // (The scene is one view that draws all its moving parts: its own paints are its frames.)
            const bool beneath = v.first == screen.aurora() || v.first == screen.pitchColumn() ||
                                 v.first->isAncestorOf(screen.column());
            return beneath && (v.second.intersects(scene) || v.second.intersects(logo));
        });
    }
    EXPECT_EQ(framesUnder, 0);
    EXPECT_GT(largestScenePaint, 0);
    // Even the busiest frame between glow steps must paint less than a third of the scene's area.
    EXPECT_LT(largestScenePaint, screen.scene()->width() * screen.scene()->height() / 3);
    EXPECT_GT(frames, 60); // the scene keeps moving
    EXPECT_GT(nudgeSteps, 10);
    // 30 in about two seconds allows the glows roughly 15 steps a second.
    EXPECT_LE(wholeFrames, 30);
    EXPECT_LE(glowSteps, 30);
    QStringList strayText;
    // Lists the first eight rectangles at most; the message gives the full number beside them.
    for (const QRect &r : stray.mid(0, 8))
        strayText << QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    EXPECT_TRUE(stray.isEmpty()) << stray.size() << " outside the moving views: "
                                 << strayText.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(strayViews.isEmpty()) << "painted between the glows' steps: "
                                      << QStringList(strayViews.begin(), strayViews.end()).join(QStringLiteral("; ")).toStdString();

    // Behind another tab: no frames, no paints.
    s->screen->hide();
    QApplication::processEvents();
    // Cleared after the hide has been handled, so paints caused by hiding are not counted against
    // the second that follows.
    recorder.rects.clear();
    advance(1000);
    QApplication::processEvents();
    // This is the fixture's clock, not home.clock: a hidden screen must have no frame request left
    // waiting on it.
    EXPECT_EQ(clock.frameRequests(), 0);
    EXPECT_TRUE(recorder.rects.isEmpty());
    qApp->removeEventFilter(&recorder);
}
