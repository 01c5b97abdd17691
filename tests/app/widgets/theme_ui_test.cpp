/*
 * Checks theme lookup, the kit's themed widgets and Qt's stock controls, mostly by comparing
 * grabbed pixels with palette roles. A test applies an AppTheme to a root widget, places children
 * at fixed coordinates, shows the root and samples the picture at offsets worked out from that
 * geometry. The theme goes on before sizes are asked for, and events are processed before a change
 * is measured. Sample points and tolerances depend on the sizes set in the same test, so the two
 * have to change together.
 */
#include "ui_fixture.h"

#include "app/ui/widgets/kit.h"
#include "mv_test/screen_checks.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <QTest>

using namespace mv;
using namespace mv::test;

// Adds nothing to UiTest; it gives the tests a suite name and each one a fake clock of its own.
class ThemeUi : public UiTest {};

// A lookup climbs the parents to the nearest themed widget. `leaf` first takes paper from `root`,
// then graphite once `mid`, which is closer, has a theme, while `root` keeps its own.
TEST_F(ThemeUi, ColorsOfNearestThemeElseDarkroomDark)
{
    QWidget outside;
    EXPECT_EQ(AppColors::of(&outside), AppPalette::darkroomDark);
    EXPECT_EQ(AppColors::of(nullptr), AppPalette::darkroomDark);
    QWidget root;
    AppTheme::light(AppLook::paper).apply(&root);
    QWidget mid(&root);
    QWidget leaf(&mid);
    EXPECT_EQ(AppColors::of(&leaf), AppPalette::paperLight);
    AppTheme::dark(AppLook::graphite).apply(&mid);
    EXPECT_EQ(AppColors::of(&leaf), AppPalette::graphiteDark);
    EXPECT_EQ(AppColors::brightnessOf(&leaf), Brightness::dark);
    EXPECT_EQ(AppColors::of(&root), AppPalette::paperLight);
    // A themed view that is gone leaves nothing behind for one made in its place.
    for (int i = 0; i < 3; ++i) {
        {
            QWidget gone;
            AppTheme::light(AppLook::graphite).apply(&gone);
            EXPECT_EQ(AppColors::of(&gone), AppPalette::graphiteLight);
        }
        // `fresh` can land at the stack address `gone` just left, so a theme remembered by address
        // alone would come back here as graphite light. The loop repeats the chance.
        QWidget fresh;
        EXPECT_EQ(AppColors::of(&fresh), AppPalette::darkroomDark);
    }
}

TEST_F(ThemeUi, PaletteAndStyleSheetCarryTheRoles)
{
    const AppTheme t = AppTheme::dark(AppLook::graphite);
    const QPalette q = t.qpalette();
    EXPECT_EQ(q.color(QPalette::Highlight), argb(AppPalette::graphiteDark.accent));
    EXPECT_EQ(q.color(QPalette::Window), argb(AppPalette::graphiteDark.background));
    EXPECT_EQ(q.color(QPalette::BrightText), argb(0xFF2A0606));
    EXPECT_EQ(AppTheme::light(AppLook::graphite).qpalette().color(QPalette::BrightText), QColor(Qt::white));
    const QString css = t.styleSheet();
    EXPECT_TRUE(css.contains("QPushButton[variant=\"outlined\"]"));
    EXPECT_TRUE(css.contains("rgba(139,124,255,255)")); // the violet accent
}

TEST_F(ThemeUi, LookChangeRepaintsACardAtOnce)
{
    // Counts paint events and hands each on, so the card still draws itself for the colour checks.
    struct CountingCard : AppCard {
        using AppCard::AppCard;
        int paints = 0;
        void paintEvent(QPaintEvent *e) override
        {
            ++paints;
            AppCard::paintEvent(e);
        }
    };
    QWidget root;
    root.resize(200, 120);
    AppTheme::dark(AppLook::darkroom).apply(&root);
    auto *card = new CountingCard(nullptr, std::nullopt, {}, false, false, &root);
    card->setGeometry(10, 10, 180, 100);
    root.show();
    QApplication::processEvents();
    EXPECT_COLOR(grab(root), 100, 60, argb(AppPalette::darkroomDark.surface));
    // Read after the grab above, since grabbing paints the card as well. For the same reason the
    // count is compared before the next grab, which would raise it without any repaint from the
    // theme change.
    const int before = card->paints;
    AppTheme::dark(AppLook::paper).apply(&root);
    QApplication::processEvents();
    EXPECT_GT(card->paints, before);
    EXPECT_COLOR(grab(root), 100, 60, argb(AppPalette::paperDark.surface));
}

TEST_F(ThemeUi, EachSwatchPaintsItsOwnPalette)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        QWidget root;
        // Room for three cards of 212 with gaps of 12 between them: 3 × 212 + 2 × 12 = 660.
        root.resize(660, 200);
        (b == Brightness::dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom)).apply(&root);
        std::vector<LookSwatch *> swatches;
        int x = 0;
        for (AppLook look : kAllLooks) {
            // Only the darkroom card is selected. Its selection colour is magenta, passed apart
            // from the palette, and no sample below is taken on the border.
            auto *s = new LookSwatch(look, AppPalette::of(look, b), look == AppLook::darkroom, Qt::magenta, {}, &root);
            s->setGeometry(x, 0, 212, s->sizeHint().height());
            x += 224;
            swatches.push_back(s);
        }
        root.show();
        // Index `i` pairs a swatch with its look because the loop above filled the vector in the
        // order of kAllLooks.
        for (size_t i = 0; i < swatches.size(); ++i) {
            const AppPalette &p = AppPalette::of(kAllLooks[i], b);
            const QImage img = grab(*swatches[i]);
            // Accent dot of the miniature screen: card inset 12, screen inset 8, 10 × 10.
            const int top = LookSwatch::kLiftMargin;
            // 12 + 8 + 5 = 25 is the middle of the 10 px dot, which keeps the sample off its
            // smoothed edge.
            EXPECT_COLOR(img, 12 + 8 + 5, top + 12 + 8 + 5, argb(p.accent));
            // Column 6 lies in the 12 px inset around the miniature screen. Column 14 in the next
            // check is inside the screen but left of its content, which starts at 20.
            EXPECT_COLOR(img, 6, top + 100, argb(p.background));
            EXPECT_COLOR(img, 12 + 2, top + 12 + 40, argb(p.surface));
        }
    }
}

TEST_F(ThemeUi, SelectedHoveredSwatchKeepsBorderAndLiftsUnclipped)
{
    QWidget root;
    root.resize(300, 220);
    AppTheme::dark(AppLook::darkroom).apply(&root);
    const QColor sel = argb(AppPalette::darkroomDark.accent);
    auto *s = new LookSwatch(AppLook::paper, AppPalette::paperDark, true, sel, {}, &root);
    s->setGeometry(20, 20, 212, s->sizeHint().height());
    root.show();
    QImage img = grab(*s);
    // Half of the 212 px width: the middle of the top edge, away from the rounded corners.
    const int mid = 106;
    EXPECT_COLOR(img, mid, LookSwatch::kLiftMargin, sel);
    EXPECT_COLOR(img, mid, LookSwatch::kLiftMargin + 1, sel);
    EXPECT_FALSE(near(img.pixelColor(mid, 0), sel)); // room above the card at rest

    // The event is sent by hand, so the hover doesn't depend on where a real pointer is. The lift
    // is animated and needs the clock moved before it reads its full 2.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(s, &enter);
    advance(200);
    EXPECT_TRUE(s->hovered());
    EXPECT_DOUBLE_EQ(s->lift(), 2);
    img = grab(*s);
    // Lifted by 2: the 2-px border now sits in rows 0 and 1, still inside the view.
    EXPECT_COLOR(img, mid, 0, sel);
    EXPECT_COLOR(img, mid, 1, sel);
    // Row 2 held the border at rest. Were it still the selection colour, the border would have
    // grown instead of moved.
    EXPECT_FALSE(near(img.pixelColor(mid, 2), sel));
    EXPECT_COLOR(img, 0, 60, sel); // the side border is the selected one, not the hover outline
    // And in the window, the lifted edge is drawn (nothing clips it).
    const QImage win = grab(root);
    // The swatch stands at (20, 20), so its own pixel (106, 0) is (126, 20) in the window.
    EXPECT_COLOR(win, 20 + mid, 20, sel);
}

// Both breakpoints include their lower bound: 639 is compact and 640 medium, 959 medium and 960
// expanded.
TEST_F(ThemeUi, BreakpointAndContentWidth)
{
    QWidget win;
    for (auto [w, b] : {std::pair{639, Breakpoint::compact}, {640, Breakpoint::medium}, {959, Breakpoint::medium},
                        {960, Breakpoint::expanded}}) {
        win.resize(w, 100);
        EXPECT_EQ(breakpointOf(&win), b) << w;
    }
    for (int max : {ContentWidths::editor, ContentWidths::list}) {
        QWidget host;
        auto *child = new QWidget;
        // Declared after `host`, so it is destroyed first and leaves the list of children before
        // `host` deletes those. The other order would delete a stack object.
        ContentWidth cw(child, max, &host);
        host.resize(1000, 300);
        host.show();
        cw.setGeometry(0, 0, 1000, 300);
        // Wider than the limit, the child gets exactly `max` and is centred: a limit of 700 would
        // put it at x 150. At 600 it fills the whole width from x 0.
        EXPECT_EQ(child->geometry(), QRect((1000 - max) / 2, 0, max, 300));
        cw.setGeometry(0, 0, 600, 300);
        EXPECT_EQ(child->geometry(), QRect(0, 0, 600, 300));
    }
}

TEST_F(ThemeUi, SystemBrightnessFromPortalOrPalette)
{
    QPalette darkPal, lightPal;
    darkPal.setColor(QPalette::Window, QColor(20, 20, 20));
    lightPal.setColor(QPalette::Window, QColor(240, 240, 240));
    // Portal values 1 and 2 are tried against the opposite palette, so a result taken from the
    // palette would fail. With 0 or no value the palette's window colour decides.
    EXPECT_EQ(SystemAppearance::fromPortalValue(1u, lightPal), Brightness::dark);
    EXPECT_EQ(SystemAppearance::fromPortalValue(2u, darkPal), Brightness::light);
    EXPECT_EQ(SystemAppearance::fromPortalValue(0u, darkPal), Brightness::dark);
    EXPECT_EQ(SystemAppearance::fromPortalValue(std::nullopt, lightPal), Brightness::light);
    SystemAppearance sys; // no portal in tests: falls back without blocking
    EXPECT_EQ(brightnessFor(AppThemeMode::dark, sys), Brightness::dark);
    EXPECT_EQ(brightnessFor(AppThemeMode::light, sys), Brightness::light);
    // Compared with what `sys` reports and not with a fixed value, as the machine running the test
    // determines that.
    EXPECT_EQ(brightnessFor(AppThemeMode::system, sys), sys.brightness());
}

TEST_F(ThemeUi, SystemBrightnessFollowsPortalChanges)
{
    SystemAppearance sys;
    std::vector<Brightness> seen;
    QObject::connect(&sys, &SystemAppearance::changed, [&](Brightness b) { seen.push_back(b); });
    auto signal = [&](const QString &ns, const QString &key, uint v) {
        // The slot is found by name and argument types at run time, so renaming it still compiles
        // and only this test fails. The call runs directly on this thread, and its effect can be
        // read on the next line.
        QMetaObject::invokeMethod(&sys, "onSettingChanged", Q_ARG(QString, ns), Q_ARG(QString, key),
                                  Q_ARG(QDBusVariant, QDBusVariant(QVariant::fromValue(v))));
    };
    const Brightness start = sys.brightness();
    // The opposite of whatever the machine starts with, so the first signal is a real change on
    // any desktop.
    const Brightness other = start == Brightness::dark ? Brightness::light : Brightness::dark;
    signal("org.freedesktop.appearance", "color-scheme", other == Brightness::dark ? 1u : 2u);
    EXPECT_EQ(sys.brightness(), other);
    signal("org.freedesktop.appearance", "accent-color", 1u); // another key: ignored
    signal("org.gnome.desktop", "color-scheme", 2u);          // another namespace: ignored
    EXPECT_EQ(sys.brightness(), other);
    // Exactly one entry: the change was announced once, and the two ignored settings announced
    // nothing.
    EXPECT_EQ(seen, std::vector<Brightness>{other});
}

namespace {
// How far `c` lies from `from` towards `to`, on the channel where they differ most.
double fraction(QColor c, QColor from, QColor to)
{
    // From (20, 20, 20) to (240, 120, 60) the red channel differs most, by 220, so a colour with
    // red 130 lies at 110 / 220 = 0.5. The widest channel loses least to rounding.
    const int d[] = {to.red() - from.red(), to.green() - from.green(), to.blue() - from.blue()};
    const int v[] = {c.red() - from.red(), c.green() - from.green(), c.blue() - from.blue()};
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(d[i]) > std::abs(d[best]))
            best = i;
    // Equal end colours give 0 and no division by zero. The result isn't clamped: a colour beyond
    // either end falls outside 0 to 1.
    return d[best] == 0 ? 0 : double(v[best]) / d[best];
}

// Moves a rectangle from the widget's own coordinates to those of a picture of `root`. mapTo()
// requires `root` to be an ancestor of `w`.
QRect inRoot(QWidget *w, QWidget *root, QRect r)
{
    return r.translated(w->mapTo(root, QPoint(0, 0)));
}
} // namespace

// Qt's own controls as drawn under each theme, checked on the pixels.
// A combo box's list opens as the theme's menus: the current row on the highest
// surface (neither the accent nor the base palette's highlight), text in the theme's
// colour, and the popup window cut to the menus' rounded outline (no square corners).
TEST_F(ThemeUi, AComboListOpensAsTheThemesMenu)
{
    const QColor baseHighlight = QApplication::style()->standardPalette().color(QPalette::Highlight);
    for (const Brightness b : {Brightness::dark, Brightness::light}) {
        const AppLook look = b == Brightness::dark ? AppLook::darkroom : AppLook::paper;
        const AppPalette &p = AppPalette::of(look, b);
        SCOPED_TRACE(lookName(look).toStdString());
        QWidget root;
        root.resize(480, 360);
        (b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look)).apply(&root);
        auto *combo = new QComboBox(&root);
        combo->addItems({"Every file", "Only the failed files", "A sample of 50"});
        combo->setCurrentIndex(1);
        combo->setGeometry(40, 40, 300, combo->sizeHint().height());
        root.show();
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        ASSERT_TRUE(waitFor([&] { return view->isVisible(); }, 5000));
        // The list opens in a top-level window of its own, so a picture of `root` wouldn't show
        // it, and the mask has to be read from that window.
        QWidget *popup = view->window();
        ASSERT_NE(popup, &root);
        const QRegion mask = popup->mask();
        // An empty mask means none was set. It would also contain no corner, so the corner checks
        // alone would pass on a square popup.
        EXPECT_FALSE(mask.isEmpty()) << "the popup is a square window";
        for (const QPoint corner : {QPoint(0, 0), QPoint(popup->width() - 1, 0), QPoint(0, popup->height() - 1),
                                    QPoint(popup->width() - 1, popup->height() - 1)})
            EXPECT_FALSE(mask.contains(corner)) << "corner " << corner.x() << "," << corner.y() << " is drawn";
        EXPECT_TRUE(mask.contains(popup->rect().center()));

        const QImage img = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QRect current = view->visualRect(view->currentIndex());
        ASSERT_FALSE(current.isEmpty());
        // Clipped to the picture, so that the area used below counts only pixels that exist.
        const QRect row = current.intersected(img.rect());
        // Over half the row must match, which leaves room for the text. The two zero counts use a
        // wider tolerance, so even a near match of the wrong highlight fails.
        EXPECT_GT(countNear(img, row, argb(p.highest), 3), row.width() * row.height() / 2)
            << "the current row is not on the highest surface";
        EXPECT_EQ(countNear(img, row, baseHighlight, 12), 0) << "the base palette's highlight";
        EXPECT_EQ(countNear(img, row, argb(p.accent), 12), 0) << "the accent under the current row";
        EXPECT_GT(countNear(img, row, argb(p.text), 40), 10) << "no text in the theme's colour";
        combo->hidePopup();
    }
}

TEST_F(ThemeUi, StockControlsDrawnInThePalette)
{
    for (const Brightness b : {Brightness::dark, Brightness::light}) {
        const AppLook look = b == Brightness::dark ? AppLook::darkroom : AppLook::paper;
        const AppPalette &p = AppPalette::of(look, b);
        SCOPED_TRACE(lookName(look).toStdString());
        QWidget root;
        root.resize(640, 260);
        (b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look)).apply(&root);
        // The parent is set before the size is asked for, because the size hint depends on the
        // style sheet inherited from `root`. Without a width the control takes its hinted one.
        auto place = [&](QWidget *w, int x, int y, int width = -1) {
            w->setParent(&root);
            w->setGeometry(x, y, width > 0 ? width : w->sizeHint().width(), w->sizeHint().height());
        };
        auto *ticked = new QCheckBox("Verify after copy");
        ticked->setChecked(true);
        place(ticked, 20, 20);
        auto *unticked = new QCheckBox("Keep EXIF");
        place(unticked, 20, 60);
        auto *selected = new QRadioButton("Original");
        selected->setChecked(true);
        place(selected, 20, 100);
        auto *unselected = new QRadioButton("Compatible");
        place(unselected, 20, 140);
        auto *combo = new QComboBox;
        combo->addItems({"Every hour", "Every day"});
        place(combo, 220, 20);
        auto *field = new QLineEdit("Hello");
        place(field, 220, 100, 240);
        auto *area = new QScrollArea;
        auto *tall = new QWidget;
        // Content 600 tall in an area of 200 gives a thumb of about a third of the bar, roughly 67
        // px, well between the bounds of 24 and half the bar checked at the end.
        tall->setMinimumSize(80, 600);
        area->setWidget(tall);
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        area->setParent(&root);
        area->setGeometry(520, 20, 100, 200);
        root.show();
        QApplication::processEvents();
        const QImage img = grab(root);
        const QColor bg = argb(p.background);

        // The style's rectangle may be larger than the drawn mark, so an 18 × 18 box is centred in
        // it: a rectangle at x 20 and 24 wide gives a box at x 23. The offsets below count from
        // that box.
        auto indicator = [&](QAbstractButton *w, QStyle::SubElement e) {
            QStyleOptionButton opt;
            opt.initFrom(w);
            const QRect r = inRoot(w, &root, w->style()->subElementRect(e, &opt, w));
            return QRect(r.x() + (r.width() - 18) / 2, r.y() + (r.height() - 18) / 2, 18, 18);
        };
        // Ticked: an accent square of radius 8 holding a tick in onAccent.
        {
            const QRect box = indicator(ticked, QStyle::SE_CheckBoxIndicator);
            int accent = 0, tick = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x) {
                    // near() adds 1 for a match. Of the box's 324 pixels over 120 must be accent;
                    // the tick gets a looser tolerance, since its thin strokes are mostly smoothed
                    // edge.
                    accent += near(img.pixelColor(x, y), argb(p.accent), 10);
                    tick += near(img.pixelColor(x, y), argb(p.onAccent), 30);
                }
            EXPECT_GT(accent, 120);
            EXPECT_GT(tick, 12);
            EXPECT_COLOR(img, box.left(), box.top(), bg); // round corner
            EXPECT_COLOR(img, box.center().x(), box.top() + 1, argb(p.accent));
        }
        // Unticked: an outline of 1.5, see-through inside.
        {
            const QRect box = indicator(unticked, QStyle::SE_CheckBoxIndicator);
            // Nine down is the middle of the left side, where the outline runs straight; nine in
            // as well is the centre, where the background must show.
            EXPECT_COLOR(img, box.left(), box.top() + 9, argb(p.outline));
            EXPECT_COLOR(img, box.left() + 9, box.top() + 9, bg);
        }
        // Radio buttons: a ring of `outline`, empty inside; selected, an accent ring and dot.
        {
            const QRect off = indicator(unselected, QStyle::SE_RadioButtonIndicator);
            EXPECT_COLOR(img, off.left() + 2, off.top() + 9, argb(p.outline));
            EXPECT_COLOR(img, off.left() + 9, off.top() + 9, bg);
            const QRect on = indicator(selected, QStyle::SE_RadioButtonIndicator);
            // The ring is sampled 2 px in from the box. The centre must be accent too, which tells
            // the dot from an empty ring.
            EXPECT_COLOR(img, on.left() + 2, on.top() + 9, argb(p.accent));
            EXPECT_COLOR(img, on.left() + 9, on.top() + 9, argb(p.accent));
        }
        // The combo box is one flat field: border `divider`, fill `raised`, no button
        // bevel, a chevron in `muted` at the end.
        {
            const QRect r = inRoot(combo, &root, combo->rect());
            EXPECT_COLOR(img, r.center().x(), r.top(), argb(p.divider));
            // Walks a row near the top of the field, 14 px clear of the rounded ends. A separate
            // button at the end would change the colour somewhere along it, and the first such
            // pixel stops the test.
            for (int x = r.left() + 14; x <= r.right() - 14; ++x)
                ASSERT_TRUE(near(img.pixelColor(x, r.top() + 8), argb(p.raised), 2)) << "bevel at x " << x - r.left();
            int chevron = 0;
            // Counts pixels in the last stretch of the field instead of probing one point, so the
            // chevron's exact shape is left open.
            for (int y = r.top() + 8; y < r.bottom() - 8; ++y)
                for (int x = r.right() - 36; x < r.right() - 8; ++x)
                    chevron += near(img.pixelColor(x, y), argb(p.muted), 30);
            EXPECT_GT(chevron, 6);
        }
        // A plain field insets its text 16 from its outer edge.
        {
            const QRect r = inRoot(field, &root, field->rect());
            int first = -1;
            // Finds the leftmost column with ink, starting inside the border. The `break` leaves
            // only the inner loop; `first` no longer being negative ends the outer one. A pixel
            // counts from 30 % of the way to the text colour, which skips faint smoothing.
            for (int x = r.left() + 2; x < r.center().x() && first < 0; ++x)
                for (int y = r.top() + 8; y < r.bottom() - 8; ++y)
                    if (fraction(img.pixelColor(x, y), argb(p.raised), argb(p.text)) > 0.3) {
                        first = x - r.left();
                        break;
                    }
            EXPECT_GE(first, 16);
            // The letter H begins a little right of its origin, so up to 2 px past the inset are
            // allowed.
            EXPECT_LE(first, 18);
            // The same 16 px inset above and below the line of text makes the 32.
            EXPECT_EQ(field->sizeHint().height(), field->fontMetrics().height() + 32);
        }
        // The scroll bar: 3 wide, no arrows, a thumb of `outline` with round ends.
        {
            QScrollBar *bar = area->verticalScrollBar();
            EXPECT_EQ(bar->width(), 3);
            const QRect r = inRoot(bar, &root, bar->rect());
            int top = -1, bottom = -1;
            // Follows the middle of the three columns and keeps the first and last thumb pixels.
            // The assertion afterwards stops the test if there were none, as the later samples use
            // both.
            for (int y = r.top(); y <= r.bottom(); ++y)
                if (near(img.pixelColor(r.left() + 1, y), argb(p.outline), 8)) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
            ASSERT_GE(top, 0);
            EXPECT_EQ(top, r.top()); // no arrow button above the thumb
            EXPECT_GE(bottom - top + 1, 24);
            EXPECT_LT(bottom - top + 1, r.height() / 2);
            EXPECT_COLOR(img, r.left(), (top + bottom) / 2, argb(p.outline));
            EXPECT_COLOR(img, r.left() + 1, bottom + 4, bg); // no track
            // Radius 2: the corner pixel is under half covered (radius 1 would cover most of it).
            EXPECT_LT(fraction(img.pixelColor(r.left(), top), bg, argb(p.outline)), 0.5);
        }
    }
}
