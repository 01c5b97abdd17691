#include "ui_fixture.h"

#include "app/ui/widgets/kit.h"

#include <QTest>

using namespace mv;
using namespace mv::test;

class ThemeUi : public UiTest {};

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
    EXPECT_TRUE(css.contains("QScrollBar"));
}

TEST_F(ThemeUi, LookChangeRepaintsACardAtOnce)
{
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
        root.resize(660, 200);
        (b == Brightness::dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom)).apply(&root);
        std::vector<LookSwatch *> swatches;
        int x = 0;
        for (AppLook look : kAllLooks) {
            auto *s = new LookSwatch(look, AppPalette::of(look, b), look == AppLook::darkroom, Qt::magenta, {}, &root);
            s->setGeometry(x, 0, 212, s->sizeHint().height());
            x += 224;
            swatches.push_back(s);
        }
        root.show();
        for (size_t i = 0; i < swatches.size(); ++i) {
            const AppPalette &p = AppPalette::of(kAllLooks[i], b);
            const QImage img = grab(*swatches[i]);
            // Accent dot of the miniature screen: card inset 12, screen inset 8, 10 × 10.
            const int top = LookSwatch::kLiftMargin;
            EXPECT_COLOR(img, 12 + 8 + 5, top + 12 + 8 + 5, argb(p.accent));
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
    const int mid = 106;
    EXPECT_COLOR(img, mid, LookSwatch::kLiftMargin, sel);
    EXPECT_COLOR(img, mid, LookSwatch::kLiftMargin + 1, sel);
    EXPECT_FALSE(near(img.pixelColor(mid, 0), sel)); // room above the card at rest

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(s, &enter);
    advance(200);
    EXPECT_TRUE(s->hovered());
    EXPECT_DOUBLE_EQ(s->lift(), 2);
    img = grab(*s);
    // Lifted by 2: the 2-px border now sits in rows 0 and 1, still inside the view.
    EXPECT_COLOR(img, mid, 0, sel);
    EXPECT_COLOR(img, mid, 1, sel);
    EXPECT_FALSE(near(img.pixelColor(mid, 2), sel));
    EXPECT_COLOR(img, 0, 60, sel); // the side border is the selected one, not the hover outline
    // And in the window, the lifted edge is drawn (nothing clips it).
    const QImage win = grab(root);
    EXPECT_COLOR(win, 20 + mid, 20, sel);
}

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
        ContentWidth cw(child, max, &host);
        host.resize(1000, 300);
        host.show();
        cw.setGeometry(0, 0, 1000, 300);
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
    EXPECT_EQ(SystemAppearance::fromPortalValue(1u, lightPal), Brightness::dark);
    EXPECT_EQ(SystemAppearance::fromPortalValue(2u, darkPal), Brightness::light);
    EXPECT_EQ(SystemAppearance::fromPortalValue(0u, darkPal), Brightness::dark);
    EXPECT_EQ(SystemAppearance::fromPortalValue(std::nullopt, lightPal), Brightness::light);
    SystemAppearance sys; // no portal in tests: falls back without blocking
    EXPECT_EQ(brightnessFor(AppThemeMode::dark, sys), Brightness::dark);
    EXPECT_EQ(brightnessFor(AppThemeMode::light, sys), Brightness::light);
    EXPECT_EQ(brightnessFor(AppThemeMode::system, sys), sys.brightness());
}

TEST_F(ThemeUi, SystemBrightnessFollowsPortalChanges)
{
    SystemAppearance sys;
    std::vector<Brightness> seen;
    QObject::connect(&sys, &SystemAppearance::changed, [&](Brightness b) { seen.push_back(b); });
    auto signal = [&](const QString &ns, const QString &key, uint v) {
        QMetaObject::invokeMethod(&sys, "onSettingChanged", Q_ARG(QString, ns), Q_ARG(QString, key),
                                  Q_ARG(QDBusVariant, QDBusVariant(QVariant::fromValue(v))));
    };
    const Brightness start = sys.brightness();
    const Brightness other = start == Brightness::dark ? Brightness::light : Brightness::dark;
    signal("org.freedesktop.appearance", "color-scheme", other == Brightness::dark ? 1u : 2u);
    EXPECT_EQ(sys.brightness(), other);
    signal("org.freedesktop.appearance", "accent-color", 1u); // another key: ignored
    signal("org.gnome.desktop", "color-scheme", 2u);          // another namespace: ignored
    EXPECT_EQ(sys.brightness(), other);
    EXPECT_EQ(seen, std::vector<Brightness>{other});
}
