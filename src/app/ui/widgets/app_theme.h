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
// A text style as style-sheet declarations (family, size, weight).
QString fontCss(const TextStyle &s);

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
    // Without `followPortal` only the platform palette counts (and set()).
    explicit SystemAppearance(QObject *parent = nullptr, bool followPortal = true);
    Brightness brightness() const { return m_brightness; }
    // 0 no preference, 1 dark, 2 light, as the portal answers; none without a portal.
    static Brightness fromPortalValue(std::optional<uint> value, const QPalette &fallback);
    // Takes `b` as the system's preference, as a portal reading does.
    void set(Brightness b);
Q_SIGNALS:
    void changed(mv::Brightness brightness);
public Q_SLOTS:
    // The portal's SettingChanged (D-Bus connects public slots only).
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    std::optional<uint> m_portal;
    Brightness m_brightness;
};

// The system's text scale: the portal's org.gnome.desktop.interface
// text-scaling-factor, followed as it changes; none without a portal or a value.
class SystemTextScale : public QObject {
    Q_OBJECT
public:
    // Without `followPortal` the factor is whatever setFactor() gives.
    explicit SystemTextScale(QObject *parent = nullptr, bool followPortal = true);
    std::optional<double> factor() const { return m_factor; }
    void setFactor(std::optional<double> factor);
Q_SIGNALS:
    void changed();
public Q_SLOTS:
    // The portal's SettingChanged (D-Bus connects public slots only).
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    std::optional<double> m_factor;
};

// The width class of `widget`'s window.
Breakpoint breakpointOf(const QWidget *widget);

// The brightness a theme mode asks for.
Brightness brightnessFor(AppThemeMode mode, const SystemAppearance &system);

} // namespace mv
