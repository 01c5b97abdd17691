// How the editors and the rule list look and behave in the program's window: the
// kit's dividers and the form's column for the three editors' frames, the rows of
// the destination editor's Connection card, the template field and its presets, the
// spinners of a running connection test and of the Drive folder dialog, and a rule
// list that keeps its place when a rule is switched.

#include "rules_rig.h"

#include "app/services/transport/drive/drive_transport.h"
#include "app/ui/settings/auto_transfer_screen.h"
#include "app/ui/settings/rule_edit_screen.h"
#include "app/ui/targets/drive_folder_picker.h"
#include "app/ui/targets/template_editor_screen.h"
#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include "mv_test/fake_location.h"
#include "mv_test/latch.h"
#include "mv_test/screen_checks.h"

#include <QFontInfo>
#include <QGraphicsOpacityEffect>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>

using namespace mv;
using namespace mv::test;

namespace {

// A connection test that runs until the test lets it end.
class HeldTransport : public Transport {
public:
    // The latch belongs to the test and has to outlive the transport.
    HeldTransport(TransferTarget target, Latch *latch) : Transport(std::move(target)), m_latch(latch) {}
    QCoro::Task<Result<void>> connect() override { co_return Ok{}; }
    // Suspends until the test opens the latch, then succeeds. The editor therefore stays in its
    // testing state for as long as the checks need.
    QCoro::Task<Result<QString>> test() override
    {
        co_await m_latch->wait();
        co_return Ok{QStringLiteral("Reachable at last")};
    }
    QCoro::Task<bool> exists(QString) override { co_return false; }
    QCoro::Task<Result<QString>> upload(UploadRequest, ProgressCallback) override
    {
        co_return Err{QStringLiteral("not here")};
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString, QString, VerifyInput) override { co_return std::nullopt; }
    QCoro::Task<> close() override { co_return; }

private:
    Latch *m_latch;
};

// `fg` painted over `bg`.
QColor over(const QColor &bg, const QColor &fg)
{
    // Ordinary alpha blending per channel: alpha 1 gives the foreground, 0 the background, and
    // white at 0.5 over black a middle grey.
    const double a = fg.alphaF();
    return QColor::fromRgbF(float(fg.redF() * a + bg.redF() * (1 - a)), float(fg.greenF() * a + bg.greenF() * (1 - a)),
                            float(fg.blueF() * a + bg.blueF() * (1 - a)));
}

// Compares each channel on the 0 to 255 scale and leaves alpha out. With the usual tolerance 100
// and 106 are near, 100 and 107 are not.
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString suffix(Brightness b)
{
    return b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
}

// Puts a counting transport factory into the container, so a connection test in an editor gets its
// transport from the test. Pages are pushed and left open; their geometry is read in window
// coordinates, the same ones the shots use.
class ScreenLooksTest : public RulesTest {
protected:
    void SetUp() override
    {
        RulesTest::SetUp();
        factory = std::make_shared<CountingTransports>();
        useFactory(container, factory);
    }
    void push(Shown &s, QWidget *page, const QString &title)
    {
        QCoro::Task<std::optional<QVariant>> pushed = s.navigator->push(page, title);
        Q_UNUSED(pushed);
        settle();
    }
    // The network reading gives an empty status, since these tests look at the layout and not at
    // the answer.
    RuleEditScreen *ruleEditor(Shown &s, std::optional<AutoTransferRule> rule)
    {
        load();
        RuleEditScreen::Deps deps;
        deps.location = &location;
        deps.readNetwork = []() -> QCoro::Task<NetStatus> { co_return NetStatus{}; };
        auto *page = new RuleEditScreen(container, std::move(rule), deps);
        push(s, page, page->pageTitle());
        return page;
    }
    // Brings widgets of different parents into one coordinate system, so their edges can be
    // compared and looked up in a shot.
    QRect inWindow(Shown &s, const QWidget *w) { return rectIn(w, &s.window()); }

    std::shared_ptr<CountingTransports> factory;
    FakeLocation location;
};

// The three editors share their frame: a divider in the kit's colour over a bar whose
// buttons stand in the form's column, not across the window.
TEST_F(ScreenLooksTest, EditorFramesUseTheKitDividerAndTheFormsColumn)
{
    targets.stored = {target("t1", "NAS")};
    // The name goes into the trace and the shot's file; the function opens the page and returns it
    // as a plain widget, so one loop serves three unrelated classes.
    struct Case {
        const char *name;
        std::function<QWidget *(Shown &)> open;
    };
    const Case cases[] = {
        {"route",
         [this](Shown &s) -> QWidget * {
             return open(s, TransferTarget(QStringLiteral("r1")).copyWith({.name = QStringLiteral("NAS"),
                                                                            .kind = TargetKind::sftp}));
         }},
        {"rule", [this](Shown &s) -> QWidget * { return ruleEditor(s, std::nullopt); }},
        {"template",
         [this](Shown &s) -> QWidget * {
             auto *page = new TemplateEditorScreen(QStringLiteral("{yyyy}/{MM}"), true);
             push(s, page, QStringLiteral("Folder structure"));
             return page;
         }},
    };
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        // Wide enough that buttons spread across the window would miss the form's edges.
        auto s = show(b, {1280, 900});
        const AppPalette &palette = AppPalette::of(AppLook::darkroom, b);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (b == Brightness::dark ? " dark" : " light"));
            QWidget *page = c.open(*s);
            settle(400);
            // A plain horizontal line frame would draw in the style's colour and not in the
            // palette's.
            for (QFrame *f : page->findChildren<QFrame *>())
                EXPECT_NE(f->frameShape(), QFrame::HLine) << "an unstyled line: " << describe(f).toStdString();
            const QImage shot = s->app->shoot(QStringLiteral("editors"), QString::fromLatin1(c.name) + suffix(b));
            const QList<DividerLine *> dividers = page->findChildren<DividerLine *>();
            // Without this, a page with no dividers would pass because the loop below had nothing
            // to check.
            ASSERT_FALSE(dividers.isEmpty());
            for (DividerLine *d : dividers) {
                if (!d->isVisible() || d->visibleRegion().isEmpty())
                    continue; // scrolled out of the view
                const QRect r = inWindow(*s, d);
                const QPoint mid(r.left() + r.width() / 2, r.top());
                // The divider's colour may be translucent, so the expected pixel is that colour
                // painted over what lies two rows above the line.
                const QColor under = shot.pixelColor(mid + QPoint(0, -2));
                EXPECT_TRUE(near(shot.pixelColor(mid), over(under, argb(palette.divider))))
                    << "divider at " << mid.x() << "," << mid.y() << " is " << shot.pixelColor(mid).name().toStdString();
            }
            // The form's column and the bar's buttons share their edges.
            auto *column = page->findChild<QScrollArea *>()->widget();
            // Checked with a qobject_cast first, which makes the static_cast on the next line
            // valid.
            ASSERT_TRUE(qobject_cast<ContentWidth *>(column));
            const QRect form = inWindow(*s, static_cast<ContentWidth *>(column)->child());
            EXPECT_LE(form.width(), ContentWidths::editor);
            QWidget *bar = page->findChild<QWidget *>(QStringLiteral("editorBar"));
            ASSERT_TRUE(bar);
            // Starts from the opposite extremes, so the first button sets both edges and the
            // others can only widen them.
            int left = INT_MAX, right = INT_MIN;
            for (QPushButton *button : bar->findChildren<QPushButton *>()) {
                const QRect r = inWindow(*s, button);
                left = std::min(left, r.left());
                right = std::max(right, r.right());
            }
            // The form is centred in the viewport, which leaves room for the scroll bar.
            EXPECT_NEAR(left, form.left() + 20, 2);
            // Buttons sit 20 pixels inside the form on both sides, give or take 2: a form from 300
            // to 979 wants them from 320 to 959.
            EXPECT_NEAR(right, form.right() - 20, 2);
            s->navigator->pop();
            settle();
        }
    }
}

// The Connection card's rows: the switch rows line up with the fields (one inset, not
// two), the private key's hint stands level with its buttons.
TEST_F(ScreenLooksTest, ConnectionRowsLineUpWithTheFields)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        auto s = show(b, {900, 1400});
        TargetEditScreen *ftp = open(*s, TransferTarget::blank(TargetKind::ftp));
        settle(400);
        s->app->shoot(QStringLiteral("editors"), QStringLiteral("connection-ftp") + suffix(b));
        // The Host field is the reference: the switch rows below are measured against its left and
        // right edges.
        const QRect field = inWindow(*s, ftp->field(QStringLiteral("Host")));
        for (const char *name : {"switch:Passive mode", "switch:Use FTPS (explicit TLS)"}) {
            SCOPED_TRACE(name);
            QWidget *row = ftp->findChild<QWidget *>(QString::fromLatin1(name));
            ASSERT_TRUE(row);
            auto *title = row->findChild<TextLabel *>();
            auto *toggle = row->findChild<Switch *>();
            ASSERT_TRUE(title && toggle);
            EXPECT_NEAR(inWindow(*s, title).left(), field.left(), 1) << "the title starts where the field does";
            EXPECT_NEAR(inWindow(*s, toggle).right(), field.right(), 1) << "the switch ends where the field does";
        }
        s->navigator->pop();
        settle();

        TargetEditScreen *sftp = open(*s, TransferTarget::blank(TargetKind::sftp));
        settle(400);
        s->app->shoot(QStringLiteral("editors"), QStringLiteral("connection-sftp") + suffix(b));
        QWidget *key = sftp->findChild<QWidget *>(QStringLiteral("Private key"));
        ASSERT_TRUE(key);
        auto *paste = key->findChild<QPushButton *>(QStringLiteral("pasteKey"));
        TextLabel *hint = nullptr;
        // The hint has no name to look it up by, so it is found by how its text begins.
        for (TextLabel *l : key->findChildren<TextLabel *>())
            if (l->text().startsWith(QStringLiteral("Paste or load")))
                hint = l;
        ASSERT_TRUE(paste && hint);
        // The label is as tall as its text, and its middle level with the buttons'.
        EXPECT_LE(hint->height(), hint->heightForWidth(hint->width()) + 1);
        // Compares the middles, as label and button differ in height.
        EXPECT_NEAR(inWindow(*s, hint).center().y(), inWindow(*s, paste).center().y(), 2);
        s->navigator->pop();
        settle();

        // The rule editor's place card: room between the field and "Use here".
        RuleEditScreen *rule = ruleEditor(*s, AutoTransferRule::blank(QStringLiteral("t1")).copyWith({.trigger = AutoTrigger::location}));
        settle(400);
        auto *here = rule->findChild<QPushButton *>(QStringLiteral("useHere"));
        ASSERT_TRUE(here);
        // Scrolls the button into view for the shot. Field and button move together, so the
        // distance measured below does not depend on it.
        rule->findChild<QScrollArea *>()->ensureWidgetVisible(here);
        settle(100);
        s->app->shoot(QStringLiteral("editors"), QStringLiteral("rule-location") + suffix(b));
        // QRect's bottom is the last row inside the rectangle, so a difference of 12 leaves 11
        // free rows between the two.
        EXPECT_GE(inWindow(*s, here).top() - inWindow(*s, rule->placeField()).bottom(), 12);
        s->navigator->pop();
        settle();
    }
}

// The template field in bold monospace, a highlighted preset in the accent, a press
// beside the field taking its focus.
TEST_F(ScreenLooksTest, TemplateFieldAndPresets)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        auto s = show(b, {900, 900});
        const AppPalette &palette = AppPalette::of(AppLook::darkroom, b);
        // The pattern equals the "Year / Month" preset, so that chip is the selected one.
        auto *page = new TemplateEditorScreen(QStringLiteral("{yyyy}/{MM}"), true);
        push(*s, page, QStringLiteral("Folder structure"));
        settle(400);
        QLineEdit *edit = page->field()->edit();
        // QFontInfo tells which font is really used; the QFont itself would repeat the requested
        // family even if it were not installed.
        const QFontInfo font(edit->font());
        EXPECT_TRUE(font.family().contains(QStringLiteral("Mono"))) << font.family().toStdString();
        EXPECT_GE(font.weight(), QFont::Bold);
        EXPECT_NEAR(font.pixelSize(), 15, 1);
        Chip *chosen = nullptr, *plain = nullptr;
        // Keeps the last chip of each kind. One selected and one unselected chip are enough to
        // compare the two looks.
        for (Chip *chip : page->presetChips())
            (chip->selected() ? chosen : plain) = chip;
        ASSERT_TRUE(chosen && plain);
        EXPECT_EQ(chosen->objectName(), QStringLiteral("preset:Year / Month"));
        EXPECT_EQ(chosen->labelColor(), argb(palette.accent));
        EXPECT_EQ(chosen->borderColor(), withAlpha(palette.accent, 0.5));
        // Compares addresses: the chip has to use that very style object, not one that looks like
        // it.
        EXPECT_EQ(&chosen->labelStyle(), &AppText::labelStrong);
        EXPECT_EQ(plain->labelColor(), argb(palette.muted));
        const QImage shot = s->app->shoot(QStringLiteral("editors"), QStringLiteral("template") + suffix(b));
        // The selected chip must show more than 20 pixels close to the accent. The plain one must
        // show none, under a tighter tolerance so that other colours are not counted.
        EXPECT_GT(countNear(shot, inWindow(*s, chosen), argb(palette.accent), 40), 20) << "the accent label and border";
        EXPECT_EQ(countNear(shot, inWindow(*s, plain), argb(palette.accent), 20), 0);

        // A press beside the field (on the preview) takes the focus from it.
        edit->setFocus();
        settle(50);
        // If the field never had the focus, finding it without focus afterwards would prove
        // nothing.
        ASSERT_TRUE(edit->hasFocus());
        QWidget *preview = page->findChildren<AppCard *>().first();
        // Pressed 8 pixels from the right edge at half height, on the card itself and outside the
        // field.
        QTest::mouseClick(preview, Qt::LeftButton, {}, QPoint(preview->width() - 8, preview->height() / 2));
        settle(50);
        EXPECT_FALSE(edit->hasFocus());
        s->navigator->pop();
        settle();
    }
}

// While a connection test runs, a spinner turns where the button's icon was; the
// Drive folder dialog shows one while it reads.
TEST_F(ScreenLooksTest, SpinnersWhileTestingAndWhileTheDriveDialogReads)
{
    Latch latch;
    QTcpServer silent; // takes connections and never answers
    // Port 0 lets the system choose a free one, which is read back for the address below.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QUrl api(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    // Drive gets its real transport, aimed at the silent server, so its folder reading stays
    // pending. Other kinds get the held one. The latch is captured by reference, since the test
    // has to open the same one the transport waits on.
    factory->make = [&latch, api](const TransferTarget &t) -> std::unique_ptr<Transport> {
        if (t.kind() == TargetKind::drive)
            return std::make_unique<DriveTransport>(t, api, QUrl(api.toString() + QStringLiteral("/token")));
        return std::make_unique<HeldTransport>(t, &latch);
    };
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        auto s = show(b, {900, 1400});
        const AppPalette &palette = AppPalette::of(AppLook::darkroom, b);
        TargetEditScreen *page = open(*s, TransferTarget::blank(TargetKind::sftp).copyWith({.host = QStringLiteral("nas.local")}));
        QPushButton *test = page->testButton();
        // Before the first test the button may have no spinner or a hidden one; both are fine.
        EXPECT_FALSE(test->findChild<Spinner *>() && test->findChild<Spinner *>()->isVisible());
        click(test);
        settle(300);
        ASSERT_TRUE(page->testing());
        auto *spinner = test->findChild<Spinner *>();
        ASSERT_TRUE(spinner);
        EXPECT_TRUE(spinner->isVisible());
        EXPECT_TRUE(spinner->spinning());
        // The button has to be in view before the shot, or the ring's pixels would not be in it.
        page->findChild<QScrollArea *>()->ensureWidgetVisible(test);
        settle(100);
        const QImage shot = s->app->shoot(QStringLiteral("editors"), QStringLiteral("testing") + suffix(b));
        const QRect ring = inWindow(*s, spinner);
        EXPECT_GT(countNear(shot, ring, argb(palette.accent), 40), 6) << "the ring is drawn";
        // Before the text, inside the button, centred down it.
        const int textWidth = test->fontMetrics().horizontalAdvance(test->text());
        // The text's left edge lies half its width before the button's middle, and 4 pixels of
        // slack are allowed. With the middle at 450 and a text 100 wide, the ring has to end
        // before 404.
        EXPECT_LT(ring.right(), inWindow(*s, test).center().x() + 4 - textWidth / 2);
        EXPECT_NEAR(ring.center().y(), inWindow(*s, test).center().y(), 2);
        latch.open();
        waitFor([&] { return !page->testing(); });
        EXPECT_FALSE(spinner->isVisible());
        s->navigator->pop();
        settle();
        // An opened latch would let the next round's test finish at once, so it is replaced by a
        // closed one. This comes after the running test has ended and nothing waits on the old
        // one.
        latch = Latch();

        const TransferTarget drive = TransferTarget(QStringLiteral("gd")).copyWith(
            {.name = QStringLiteral("Drive"), .kind = TargetKind::drive, .password = QStringLiteral("refresh")});
        page = open(*s, drive);
        click(page->findChild<QPushButton *>(QStringLiteral("chooseDriveFolder")));
        settle(300);
        // A finished dialog can still be among the window's children, so the one still running is
        // picked.
        DriveFolderPicker *dialog = nullptr;
        for (DriveFolderPicker *d : s->window().findChildren<DriveFolderPicker *>())
            if (!d->finished())
                dialog = d;
        ASSERT_TRUE(dialog);
        auto *loading = dialog->findChild<Spinner *>(QStringLiteral("driveLoading"));
        ASSERT_TRUE(loading);
        EXPECT_TRUE(loading->isVisible());
        EXPECT_TRUE(loading->spinning());
        // The spinner stands in for words: no visible label may say that it is loading.
        for (TextLabel *l : dialog->findChildren<TextLabel *>())
            EXPECT_FALSE(l->isVisible() && l->text().startsWith(QStringLiteral("Loading")));
        const QImage dialogShot = s->app->shoot(QStringLiteral("editors"), QStringLiteral("drive-loading") + suffix(b));
        EXPECT_GT(countNear(dialogShot, inWindow(*s, loading), argb(palette.accent), 40), 6);
        // Closes the dialog before the page beneath it is popped.
        click(dialog->findChild<QPushButton *>(QStringLiteral("driveCancel")));
        settle();
        s->navigator->pop();
        settle();
    }
}

// Switching a rule moves its switch and dims its row in place: the list keeps its
// scroll position and its rows.
TEST_F(ScreenLooksTest, SwitchingARuleKeepsTheListInPlace)
{
    targets.stored = {target("t1", "NAS")};
    // Enough rows to overflow a window 600 pixels high; the scroll position checked below proves
    // that they do.
    for (int i = 0; i < 14; ++i)
        rules.stored << AutoTransferRule::blank(QStringLiteral("t1")).copyWith({.trigger = AutoTrigger::schedule});
    auto s = show(Brightness::dark, {900, 600});
    load();
    auto *screen = AutoTransferScreen::open(s->navigator, container);
    settle();
    ASSERT_EQ(screen->rows().size(), 14);
    auto *scroll = screen->findChild<QScrollArea *>();
    ASSERT_TRUE(scroll);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    const int at = scroll->verticalScrollBar()->value();
    ASSERT_GT(at, 0);
    // Holds the row pointers themselves, so the later comparison fails if the list was rebuilt
    // with rows that merely look the same.
    const QList<SwipeToDismissRow *> before = screen->rows();
    // The last but one rule, in view once the list is scrolled to its end.
    const QString id = rules.stored[12].id();
    Switch *toggle = screen->ruleSwitch(id);
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(toggle->isOn());
    click(toggle);
    // Waits for the provider's state and then lets the screen settle, so the checks see the list
    // after it has reacted.
    waitFor([&] { return !container.read(rulesProvider).state()[12].enabled(); });
    settle(400);
    EXPECT_EQ(screen->rows(), before) << "the same rows";
    EXPECT_EQ(screen->ruleSwitch(id), toggle);
    EXPECT_FALSE(toggle->isOn());
    // A rebuilt list would have gone back to the top or been clamped to another position.
    EXPECT_EQ(scroll->verticalScrollBar()->value(), at);
    // Fourteen rules with one switched off leave 13.
    EXPECT_EQ(screen->findChild<TextLabel *>(QStringLiteral("activeCount"))->text(), QStringLiteral("13 of 14 active"));
    auto *dim = qobject_cast<QGraphicsOpacityEffect *>(before[12]->child()->graphicsEffect());
    ASSERT_TRUE(dim);
    // An exact comparison holds here, because 0.5 has an exact binary form.
    EXPECT_EQ(dim->opacity(), 0.5);
    s->app->shoot(QStringLiteral("editors"), QStringLiteral("rules-switched-dark"));

    // And back on: the row brightens, the service hears of it.
    calls.clear();
    click(toggle);
    waitFor([&] { return container.read(rulesProvider).state()[12].enabled(); });
    settle(400);
    EXPECT_TRUE(toggle->isOn());
    // The effect is taken off altogether, not just set to full opacity.
    EXPECT_EQ(before[12]->child()->graphicsEffect(), nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), at);
    // The service is told in a step of its own, which may come after the state has changed, so it
    // gets its own wait.
    waitFor([&] { return calls.join(u'\n').contains(QStringLiteral("configure")); });
}

} // namespace
