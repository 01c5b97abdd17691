/*
 * Pins down the look and motion helpers as plain functions, with no window or running clock. Small
 * tables and single calls pair inputs with the colours, texts or numbers they must give, so a
 * changed constant fails here first. The motion helpers take the phase, index or time as an
 * argument, which lets a test name an exact instant instead of waiting for it. NaN, infinity, zero
 * sizes and values outside an enum stand beside ordinary input, because each must still give a
 * defined answer. The tests share no state and can run in any order.
 */
#include "app/core/motion.h"
#include "app/core/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace mv;
using namespace std::chrono_literals;

TEST(Theme, LookAndBrightnessPickTheirPalette)
{
    struct Row {
        AppLook look;
        Brightness b;
        Argb background, accent, accentTint, onAccent;
    };
    // The top byte of a tint is its alpha: 0x26 (38/255, about 15 %) in the dark rows, 0x1F or
    // 0x1A in the light ones.
    const Row rows[] = {
        {AppLook::darkroom, Brightness::dark, 0xFF0D1017, 0xFFF5A524, 0x26F5A524, 0xFF1A1200},
        {AppLook::darkroom, Brightness::light, 0xFFF7F3EC, 0xFFC97A00, 0x1FC97A00, 0xFFFFFFFF},
        {AppLook::paper, Brightness::dark, 0xFF17150F, 0xFF3FB8B0, 0x263FB8B0, 0xFF04201F},
        {AppLook::paper, Brightness::light, 0xFFF5F1EA, 0xFF0E7C7B, 0x1A0E7C7B, 0xFFFFFFFF},
        {AppLook::graphite, Brightness::dark, 0xFF121316, 0xFF8B7CFF, 0x268B7CFF, 0xFF0B0620},
        {AppLook::graphite, Brightness::light, 0xFFF3F4F7, 0xFF5B4BE0, 0x1A5B4BE0, 0xFFFFFFFF},
    };
    std::set<Argb> accents;
    for (const Row &r : rows) {
        SCOPED_TRACE(lookName(r.look).toStdString());
        const AppPalette &p = AppPalette::of(r.look, r.b);
        EXPECT_EQ(p.background, r.background);
        EXPECT_EQ(p.accent, r.accent);
        EXPECT_EQ(p.accentTint, r.accentTint);
        EXPECT_EQ(p.onAccent, r.onAccent);
        // The tint is the palette's one spot colour made translucent.
        EXPECT_EQ(p.accentTint & 0x00FFFFFF, p.accent & 0x00FFFFFF);
        // The scrim follows brightness alone: black at 0xCC (80 %) on dark, 0x99 (60 %) on light.
        EXPECT_EQ(p.scrim, r.b == Brightness::dark ? 0xCC000000u : 0x99000000u);
        accents.insert(p.accent);
    }
    // The set drops duplicates, so six entries mean that no two palettes share an accent.
    EXPECT_EQ(accents.size(), 6u);
    // A number outside the enum must still yield a palette, here the darkroom one.
    EXPECT_EQ(AppPalette::of(static_cast<AppLook>(42), Brightness::dark), AppPalette::darkroomDark);
}

TEST(Theme, OnErrorAndOverlayIgnoreTheLook)
{
    EXPECT_EQ(onErrorColor(Brightness::dark), 0xFF2A0606u);
    EXPECT_EQ(onErrorColor(Brightness::light), 0xFFFFFFFFu);
    // Without a palette the darkroom one stands in, whichever look is active.
    EXPECT_EQ(overlayStyle(Brightness::dark).navigationBar, 0xFF0A0D13u);
    EXPECT_TRUE(overlayStyle(Brightness::dark).navigationIconsLight);
    EXPECT_FALSE(overlayStyle(Brightness::light).statusIconsLight);
    EXPECT_EQ(overlayStyle(Brightness::dark, &AppPalette::paperDark).navigationBar, 0xFF13110Cu);
}

TEST(Theme, LooksHaveLabelsAndNames)
{
    EXPECT_EQ(lookLabel(AppLook::paper), "Paper & ink");
    EXPECT_EQ(lookDescription(AppLook::graphite), "Cool greys and an electric violet");
    // Names must survive the round trip through text, while an unknown name gives an empty result
    // and not a default look.
    for (AppLook l : kAllLooks)
        EXPECT_EQ(lookFromName(lookName(l)), l);
    EXPECT_FALSE(lookFromName("neon"));
    EXPECT_EQ(themeModeLabel(AppThemeMode::system), "Auto");
}

TEST(Theme, BreakpointsByWidth)
{
    // A boundary belongs to the wider class: 639.9 is compact, 640 already medium. NaN and
    // negative widths must land in compact.
    const std::pair<double, Breakpoint> rows[] = {
        {639.9, Breakpoint::compact},  {640, Breakpoint::medium},
        {959.9, Breakpoint::medium},   {960, Breakpoint::expanded},
        {std::nan(""), Breakpoint::compact}, {-5, Breakpoint::compact},
        {std::numeric_limits<double>::infinity(), Breakpoint::expanded},
    };
    for (auto [w, b] : rows)
        EXPECT_EQ(breakpointForWidth(w), b) << w;
    EXPECT_EQ(ContentWidths::editor, 720);
    EXPECT_EQ(ContentWidths::list, 880);
}

TEST(Theme, TextStylesAndFamilies)
{
    EXPECT_EQ(AppText::label.size, 11.5);
    EXPECT_EQ(AppText::labelStrong.weight, 600);
    EXPECT_EQ(AppText::display.family, "SpaceGrotesk");
    // A style's family is a short key; realFamily turns it into the spaced family name.
    EXPECT_EQ(AppText::realFamily(AppText::display.family), "Space Grotesk");
    EXPECT_EQ(AppText::realFamily(AppText::mono.family), "JetBrains Mono");
    EXPECT_EQ(AppText::realFamily(AppText::body.family), "Inter");
    EXPECT_EQ(AppText::label.withSize(9.5).size, 9.5);
}

TEST(KitText, DurationAndSelection)
{
    // Microseconds are cut down to whole seconds, so 59.9 s reads 0:59. Minutes never roll over
    // into hours: 4500 s is 75:00.
    const std::pair<std::int64_t, const char *> durations[] = {
        {0, "0:00"}, {59'900'000, "0:59"}, {61'000'000, "1:01"}, {3'600'000'000, "60:00"}, {4'500'000'000, "75:00"}};
    for (auto [us, text] : durations)
        EXPECT_EQ(assetDurationText(us), text);
    // Only a count of exactly 1 is singular. A byte total of 0 leaves the size out, and units step
    // by 1024: 1536 / 1024 = 1.5 KB.
    EXPECT_EQ(describeSelection(1, 0), "1 item");
    EXPECT_EQ(describeSelection(0, 0), "0 items");
    EXPECT_EQ(describeSelection(2, 0), "2 items");
    EXPECT_EQ(describeSelection(2, 1), "2 items · 1 B");
    EXPECT_EQ(describeSelection(3, 1536), "3 items · 1.5 KB");
}

TEST(Motion, StaggerDelays)
{
    // Each index adds 36 ms (3 * 36 = 108) up to a ceiling of 360 ms; index 25 would otherwise
    // wait 900 ms.
    EXPECT_EQ(motion::staggerDelay(0), 0ms);
    EXPECT_EQ(motion::staggerDelay(3), 108ms);
    EXPECT_EQ(motion::staggerDelay(10), 360ms);
    EXPECT_EQ(motion::staggerDelay(25), 360ms);
}

TEST(Motion, LogoPhase)
{
    // An empty phase means the logo at rest, which has its own fixed values.
    EXPECT_DOUBLE_EQ(motion::logoSunRadius(std::nullopt), 40.0);
    EXPECT_NEAR(motion::logoSunRadius(0.5), 45.6, 1e-9);
    EXPECT_DOUBLE_EQ(motion::logoWaveAlpha(0, std::nullopt), 1.0);
    EXPECT_DOUBLE_EQ(motion::logoWaveAlpha(1, std::nullopt), 0.58);
    EXPECT_DOUBLE_EQ(motion::logoWaveAlpha(2, std::nullopt), 0.26);
    // Arc 0 at its peak is clamped to 1; arcs lag by 0.18 of a turn.
    EXPECT_DOUBLE_EQ(motion::logoWaveAlpha(0, 0.25), 1.0);
    // Arc 2 lags by 0.36, so phase 0 wraps to 0.64. The sine bump counts only while positive,
    // which leaves the base, 0.75 * 0.26 = 0.195.
    EXPECT_NEAR(motion::logoWaveAlpha(2, 0.0), 0.195, 1e-12); // phase 0.64: no bump
    EXPECT_NEAR(motion::logoWaveAlpha(1, 0.7), 0.435, 1e-12); // phase 0.52: no bump
    // 0.305 - 0.18 = 0.125, an eighth of a turn, so the bump adds 0.5 * sin(45°), about 0.354.
    EXPECT_NEAR(motion::logoWaveAlpha(1, 0.305), 0.435 + 0.5 * std::sin(2 * 3.14159265358979 * 0.125), 1e-9);
}

TEST(Motion, CurvesAreMonotoneAndPinned)
{
    for (auto c : {motion::Curve::easeIn, motion::Curve::easeOut, motion::Curve::easeOutCubic, motion::Curve::easeOutQuart}) {
        EXPECT_EQ(motion::ease(c, 0), 0);
        EXPECT_EQ(motion::ease(c, 1), 1);
        EXPECT_EQ(motion::ease(c, std::nan("")), 0);
        double prev = 0;
        for (int i = 1; i <= 100; ++i) {
            const double v = motion::ease(c, i / 100.0);
            // The slack of 1e-9 forgives rounding noise but no real step backwards.
            EXPECT_GE(v, prev - 1e-9);
            prev = v;
        }
    }
    // Halfway through, an ease-out is mostly done and an ease-in has barely begun, so swapped
    // curves would fail here.
    EXPECT_GT(motion::ease(motion::Curve::easeOutQuart, 0.5), 0.85);
    EXPECT_LT(motion::ease(motion::Curve::easeIn, 0.5), 0.35);
}

TEST(Motion, ParallaxAndAurora)
{
    // The shift opposes the pointer: none at the centre, the full 10 at a corner, with the sign
    // reversed.
    EXPECT_EQ(motion::parallaxOffset(50, 40, 100, 80, 10), QPointF(0, 0));
    EXPECT_EQ(motion::parallaxOffset(0, 0, 100, 80, 10), QPointF(10, 10));
    EXPECT_EQ(motion::parallaxOffset(100, 80, 100, 80, 10), QPointF(-10, -10));
    // A zero or NaN width cannot be divided by, so both axes must stay at 0.
    EXPECT_EQ(motion::parallaxOffset(3, 3, 0, 80, 10), QPointF(0, 0));
    EXPECT_EQ(motion::parallaxOffset(3, 3, std::nan(""), 80, 10), QPointF(0, 0));
    EXPECT_EQ(motion::auroraRadius(0, 100), 0);
    const QPointF c = motion::auroraCentre(0, 1000, 1000, 0);
    EXPECT_NEAR(c.x(), 500, 1e-9);
    EXPECT_NEAR(c.y(), 700, 1e-9);
    // The first glow swings with a period of 19 s.
    EXPECT_NEAR(motion::auroraCentre(0, 1000, 1000, 19).x(), c.x(), 1e-6);
}

TEST(Motion, LiveDotRingAndIdleMoves)
{
    auto r0 = motion::liveDotRing(0);
    ASSERT_TRUE(r0);
    EXPECT_DOUBLE_EQ(r0->scale, 1.0);
    EXPECT_DOUBLE_EQ(r0->alpha, 0.35);
    // The ring fills the first 0.7 of a cycle; from 0.7 on the result is empty, with the bound
    // itself excluded.
    EXPECT_TRUE(motion::liveDotRing(0.69));
    EXPECT_FALSE(motion::liveDotRing(0.7));
    EXPECT_FALSE(motion::liveDotRing(0.95));
    EXPECT_NEAR(motion::floatingOffset(0.25, 3), 3, 1e-9);
    EXPECT_NEAR(motion::floatingOffset(0.75, 3), -3, 1e-9);
    EXPECT_NEAR(motion::nudgeOffset(0.1, -3), -3, 1e-9);
    EXPECT_EQ(motion::nudgeOffset(0.5, -3), motion::nudgeOffset(0.2, -3));
}

TEST(Motion, WholeNumbersForCountUp)
{
    EXPECT_EQ(motion::parseWholeNumber("12"), 12);
    EXPECT_EQ(motion::parseWholeNumber("-4"), -4);
    EXPECT_EQ(motion::parseWholeNumber("+7"), 7);
    EXPECT_EQ(motion::parseWholeNumber("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(motion::parseWholeNumber("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // The whole text must be an ASCII number. One past the int64 maximum is refused, not wrapped,
    // although the minimum, whose magnitude is that same number, parses.
    for (const char *text : {"", "-", " 12", "3.5", "12 files", "9223372036854775808", "99999999999999999999999", "١٢"})
        EXPECT_FALSE(motion::parseWholeNumber(QString::fromUtf8(text))) << text;
    // Halves go away from zero on both sides, so -2.5 becomes -3 and not -2.
    EXPECT_EQ(motion::roundHalfAway(2.5), 3);
    EXPECT_EQ(motion::roundHalfAway(-2.5), -3);
    EXPECT_EQ(motion::roundHalfAway(std::nan("")), 0);
}
