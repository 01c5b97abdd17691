/*
 * Holds the app's visual constants and the small rules that choose among them. A look and a
 * brightness together select one of six constant palettes, and the overlay style is derived from a
 * palette. Text styles are shared constants too, varied through copies. The lookup functions keep
 * no state and give a usable answer for odd input: an unmatched look or mode falls back to a
 * default, and a missing or non-finite text scale to 1.0.
 */
#include "app/core/theme.h"

#include <algorithm>
#include <cmath>

namespace mv {

// Darkroom breaks out to the final return, which also serves a value outside the enum. There is no
// default case, so a compiler that checks enum switches can point out a newly added look.
QString lookLabel(AppLook look)
{
    switch (look) {
    case AppLook::paper: return QStringLiteral("Paper & ink");
    case AppLook::graphite: return QStringLiteral("Graphite & electric");
    case AppLook::darkroom: break;
    }
    return QStringLiteral("Darkroom");
}

QString lookDescription(AppLook look)
{
    switch (look) {
    case AppLook::paper: return QStringLiteral("Warm paper, ink type, a deep teal");
    case AppLook::graphite: return QStringLiteral("Cool greys and an electric violet");
    case AppLook::darkroom: break;
    }
    return QStringLiteral("Blue-black ink and one amber safelight");
}

// The identifier that lookFromName matches against, separate from the display label: names must
// stay distinct, and changing one makes strings holding the old name unrecognised.
QString lookName(AppLook look)
{
    switch (look) {
    case AppLook::paper: return QStringLiteral("paper");
    case AppLook::graphite: return QStringLiteral("graphite");
    case AppLook::darkroom: break;
    }
    return QStringLiteral("darkroom");
}

// Inverts lookName by trying each look in kAllLooks, so a look absent from that list is not found.
// The match is exact and case-sensitive: "paper" is found, "Paper" gives nullopt, and the fallback
// is left to the caller.
std::optional<AppLook> lookFromName(const QString &name)
{
    for (AppLook l : kAllLooks)
        if (lookName(l) == name)
            return l;
    return std::nullopt;
}

QString themeModeLabel(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::light: return QStringLiteral("Light");
    case AppThemeMode::dark: return QStringLiteral("Dark");
    case AppThemeMode::system: break;
    }
    return QStringLiteral("Auto");
}

// clang-format off
const AppPalette AppPalette::darkroomDark{0xFF0D1017, 0xFF0A0D13, 0xFF141922, 0xFF1B2130, 0xFF232B3C, 0xFF1F2634,
    0xFF313C52, 0xFFF4EFE6, 0xFFA9A69E, 0xFF6D7080, 0xFFF5A524, 0xFF1A1200, 0x26F5A524, 0xFFFF5F57, 0xFFFFB454,
    0xFF3DDC84, 0xCC000000};
// Values are positional and must follow the field order of AppPalette. In all six palettes the
// thirteenth value repeats the eleventh with a lower alpha, here 0xFFC97A00 and 0x1FC97A00, so
// change the two together.
const AppPalette AppPalette::darkroomLight{0xFFF7F3EC, 0xFFFBF8F3, 0xFFFFFDF9, 0xFFF0EBE2, 0xFFE8E1D5, 0xFFE3DCD0,
    0xFFCCC2B2, 0xFF1A1611, 0xFF5D5750, 0xFF938B80, 0xFFC97A00, 0xFFFFFFFF, 0x1FC97A00, 0xFFD03232, 0xFFB4700A,
    0xFF1F9D55, 0x99000000};
const AppPalette AppPalette::paperDark{0xFF17150F, 0xFF13110C, 0xFF1F1C15, 0xFF28241B, 0xFF322D22, 0xFF2C2820,
    0xFF443E31, 0xFFF1ECE2, 0xFFA9A398, 0xFF6F6A60, 0xFF3FB8B0, 0xFF04201F, 0x263FB8B0, 0xFFFF5F57, 0xFFFFB454,
    0xFF3DDC84, 0xCC000000};
const AppPalette AppPalette::paperLight{0xFFF5F1EA, 0xFFFAF7F1, 0xFFFFFFFF, 0xFFF0ECE4, 0xFFE6E1D7, 0xFFE4DFD5,
    0xFFC9C2B5, 0xFF14171A, 0xFF55595E, 0xFF8C9096, 0xFF0E7C7B, 0xFFFFFFFF, 0x1A0E7C7B, 0xFFC8362F, 0xFFA86A00,
    0xFF2A9D5C, 0x99000000};
const AppPalette AppPalette::graphiteDark{0xFF121316, 0xFF0F1013, 0xFF1A1C21, 0xFF23262D, 0xFF2B2F38, 0xFF262A32,
    0xFF3A404C, 0xFFF2F3F7, 0xFFA2A7B3, 0xFF6B7180, 0xFF8B7CFF, 0xFF0B0620, 0x268B7CFF, 0xFFFF5F57, 0xFFFFB454,
    0xFF4ADE80, 0xCC000000};
const AppPalette AppPalette::graphiteLight{0xFFF3F4F7, 0xFFF8F9FB, 0xFFFFFFFF, 0xFFEBEDF2, 0xFFE1E4EB, 0xFFDFE2E8,
    0xFFC3C8D2, 0xFF121418, 0xFF565B66, 0xFF8C919C, 0xFF5B4BE0, 0xFFFFFFFF, 0x1A5B4BE0, 0xFFD03232, 0xFFB4700A,
    0xFF1F9D55, 0x99000000};
// clang-format on

const AppPalette &AppPalette::of(AppLook look, Brightness brightness)
{
    const bool dark = brightness == Brightness::dark;
    switch (look) {
    case AppLook::graphite: return dark ? graphiteDark : graphiteLight;
    case AppLook::paper: return dark ? paperDark : paperLight;
    case AppLook::darkroom: break;
    }
    // Reached for darkroom and for any unmatched look, so the returned reference is bound to a
    // static palette in every case.
    return dark ? darkroomDark : darkroomLight;
}

// The brightness is that of the theme, not of the colour returned: dark gives a very dark red,
// light gives white.
Argb onErrorColor(Brightness brightness)
{
    return brightness == Brightness::dark ? 0xFF2A0606 : 0xFFFFFFFF;
}

OverlayStyle overlayStyle(Brightness brightness, const AppPalette *palette)
{
    // A null palette means darkroom in the given brightness. A palette passed in is used as it is,
    // without checking that it suits the brightness, so the caller must pair them.
    const AppPalette &p = palette ? *palette : AppPalette::of(AppLook::darkroom, brightness);
    const bool dark = brightness == Brightness::dark;
    return OverlayStyle{p.sidebar, p.divider, dark, 0x00000000, brightness, dark};
}

double clampTextScale(std::optional<double> system)
{
    // Tested before clamping because NaN fails both comparisons in std::clamp and would pass
    // through. Infinity also gives 1.0, not the upper limit; finite values are limited, so 2.0
    // becomes 1.3 and 0.5 becomes 0.9.
    if (!system || !std::isfinite(*system))
        return 1.0;
    return std::clamp(*system, 0.9, 1.3);
}

Breakpoint breakpointForWidth(double width)
{
    // NaN needs its own test, since it fails both width comparisons and would end up as medium.
    // Lower bounds are inclusive: 640 is medium and 960 is expanded.
    if (std::isnan(width) || width < 640.0)
        return Breakpoint::compact;
    return width >= 960.0 ? Breakpoint::expanded : Breakpoint::medium;
}

// Changes a copy, so the shared AppText constants stay intact and calls can be chained, as in
// AppText::body.withSize(16).withWeight(600).
TextStyle TextStyle::withSize(double s) const
{
    TextStyle t = *this;
    t.size = s;
    return t;
}

TextStyle TextStyle::withWeight(int w) const
{
    TextStyle t = *this;
    t.weight = w;
    return t;
}

TextStyle TextStyle::withLetterSpacing(double ls) const
{
    TextStyle t = *this;
    t.letterSpacing = ls;
    return t;
}

namespace {
// Defined ahead of the AppText styles on purpose: globals in one source file are initialised in
// order, and the styles copy these strings.
const QString kGrotesk = QStringLiteral("SpaceGrotesk");
const QString kInter = QStringLiteral("Inter");
const QString kMono = QStringLiteral("JetBrainsMono");
} // namespace

const TextStyle AppText::display{kGrotesk, 30, 700, -0.8, 1.12};
const TextStyle AppText::headline{kGrotesk, 21, 700, -0.4, 1.2};
const TextStyle AppText::title{kGrotesk, 16, 700, -0.2, 1.25};
const TextStyle AppText::rowTitle{kInter, 15, 600, -0.1, 1.3};
const TextStyle AppText::button{kInter, 15, 600, -0.1, 1.2};
const TextStyle AppText::body{kInter, 14, 400, 0, 1.45};
const TextStyle AppText::small{kInter, 13, 400, 0, 1.4};
const TextStyle AppText::label{kInter, 11.5, 500, 0.1, 1.2};
const TextStyle AppText::labelStrong{kInter, 11.5, 600, 0.1, 1.2};
const TextStyle AppText::mono{kMono, 12.5, 500, 0.2, 1.2};
const TextStyle AppText::monoLarge{kMono, 26, 700, -0.5, 1.1};

// Translates the short keys held in the styles to the spaced family names. Inter needs no entry
// because its key is already the name; any other string, including an already translated one,
// comes back unchanged.
QString AppText::realFamily(const QString &family)
{
    if (family == kGrotesk)
        return QStringLiteral("Space Grotesk");
    if (family == kMono)
        return QStringLiteral("JetBrains Mono");
    return family;
}

} // namespace mv
