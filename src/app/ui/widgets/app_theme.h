#pragma once

// The painted side of the theme: a QPalette and one style sheet for the stock Qt
// widgets, and the lookup of the current palette from any widget.

#include "app/core/theme.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QDBusVariant>

#include <optional>

class QWidget;

namespace mv {

inline QColor argb(Argb c)
{
    return QColor::fromRgba(c);
}
// The colour at another alpha (0..1); the given alpha replaces the colour's own.
QColor withAlpha(Argb c, double alpha);
// The colour `t` (clamped to 0..1) of the way from `a` to `b`, alpha included.
QColor blend(const QColor &a, const QColor &b, double t);

class AppTheme {
public:
    static AppTheme light(AppLook look);
    static AppTheme dark(AppLook look);
    static AppTheme build(const AppPalette &palette, Brightness brightness);

    const AppPalette &palette() const { return *m_palette; }
    Brightness brightness() const { return m_brightness; }
    QPalette qpalette() const;
    QString styleSheet() const;

    // Puts the theme on `root`: its palette, style sheet and, for every view below
    // it, the palette AppColors::of answers. Everything below repaints at once.
    void apply(QWidget *root) const;

private:
    AppTheme(const AppPalette &p, Brightness b) : m_palette(&p), m_brightness(b) {}
    const AppPalette *m_palette;
    Brightness m_brightness;
};

struct AppColors {
    // The palette of the nearest themed ancestor (the widget itself included), else
    // darkroom dark.
    static const AppPalette &of(const QWidget *widget);
    static std::optional<Brightness> brightnessOf(const QWidget *widget);
};

// The system's light or dark preference: the desktop portal's
// org.freedesktop.appearance color-scheme, followed as it changes; without a portal,
// the lightness of the platform palette.
class SystemAppearance : public QObject {
    Q_OBJECT
public:
    explicit SystemAppearance(QObject *parent = nullptr);
    Brightness brightness() const { return m_brightness; }
    // 0 no preference, 1 dark, 2 light, as the portal answers; none without a portal.
    static Brightness fromPortalValue(std::optional<uint> value, const QPalette &fallback);
Q_SIGNALS:
    void changed(mv::Brightness brightness);
private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void set(Brightness b);
    std::optional<uint> m_portal;
    Brightness m_brightness;
};

// The width class of `widget`'s window.
Breakpoint breakpointOf(const QWidget *widget);

// The brightness a theme mode asks for.
Brightness brightnessFor(AppThemeMode mode, const SystemAppearance &system);

} // namespace mv
