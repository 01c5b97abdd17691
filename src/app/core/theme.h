#pragma once

// Theme values: looks, palettes, text styles and width classes. Plain values with no
// GUI module, so they are testable anywhere; the painted side lives in ui/widgets.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace mv {

using Argb = std::uint32_t;

enum class AppLook { darkroom, paper, graphite };
enum class AppThemeMode { system, light, dark };
enum class Brightness { light, dark };

inline constexpr std::array<AppLook, 3> kAllLooks{AppLook::darkroom, AppLook::paper, AppLook::graphite};

QString lookLabel(AppLook look);
QString lookDescription(AppLook look);
// Stored names ("darkroom", "paper", "graphite"); an unknown name is none.
QString lookName(AppLook look);
std::optional<AppLook> lookFromName(const QString &name);
QString themeModeLabel(AppThemeMode mode); // "Auto", "Light", "Dark"

// Seventeen colours, in this order.
struct AppPalette {
    Argb background, sidebar, surface, raised, highest, divider, outline, text, muted, faint, accent, onAccent,
        accentTint, danger, warning, success, scrim;

    static const AppPalette darkroomDark, darkroomLight, paperDark, paperLight, graphiteDark, graphiteLight;

    // graphite and paper pick their own; any other look gets darkroom.
    static const AppPalette &of(AppLook look, Brightness brightness);

    bool operator==(const AppPalette &) const = default;
};

// The error role's foreground: dark red on every dark palette, white on every light one.
Argb onErrorColor(Brightness brightness);

// The system bars' style. Linux shows no such bars, but the value is kept for screens
// that pass it around.
struct OverlayStyle {
    Argb navigationBar;
    Argb navigationBarDivider;
    bool navigationIconsLight;
    Argb statusBar; // transparent
    Brightness statusBarBrightness;
    bool statusIconsLight;
    bool operator==(const OverlayStyle &) const = default;
};
// Without a palette the darkroom palette of that brightness stands in, whatever the look.
OverlayStyle overlayStyle(Brightness brightness, const AppPalette *palette = nullptr);

// The system's text scale as App draws it: limited to 0.9–1.3; without one (or with
// one that is not a number), 1.
double clampTextScale(std::optional<double> system);

enum class Breakpoint { compact, medium, expanded };
// 960 and up: expanded; 640 and up: medium; anything else, NaN and negatives included: compact.
Breakpoint breakpointForWidth(double width);

namespace ContentWidths {
inline constexpr int editor = 720; // destination, rule and name-template editors
inline constexpr int list = 880;   // tab and list screens
} // namespace ContentWidths

// One shared text style: no colour, sizes in logical pixels (fractions kept).
struct TextStyle {
    QString family; // the family App registers ("SpaceGrotesk", "Inter", "JetBrainsMono")
    double size;
    int weight;
    double letterSpacing; // pixels
    double lineHeight;    // multiple of the size
    TextStyle withSize(double s) const;
    TextStyle withWeight(int w) const;
    TextStyle withLetterSpacing(double ls) const;
    bool operator==(const TextStyle &) const = default;
};

struct AppText {
    static const TextStyle display, headline, title, rowTitle, button, body, small, label, labelStrong, mono, monoLarge;
    // The installed family a style name resolves to ("SpaceGrotesk" → "Space Grotesk").
    static QString realFamily(const QString &family);
};

} // namespace mv
