#include "app/ui/widgets/app_theme.h"

#include "app/core/log.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/enter_presses.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/theme_style.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QHash>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <cmath>

namespace mv {

namespace {
const char *kBrightnessProperty = "mvAppBrightness";

// Each themed root and its palette. Every paint asks for its colours, and reading a
// property by name compares it with every meta-property of each ancestor on the way up.
QHash<const QObject *, const AppPalette *> &themedRoots()
{
    // Never destroyed: a root may outlive static destruction.
    static auto *roots = new QHash<const QObject *, const AppPalette *>;
    return *roots;
}

QString css(Argb c)
{
    const QColor q = argb(c);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(q.red()).arg(q.green()).arg(q.blue()).arg(q.alpha());
}

} // namespace

QString fontCss(const TextStyle &s)
{
    return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
        .arg(AppText::realFamily(s.family))
        .arg(std::round(scaledSize(s)))
        .arg(s.weight);
}

QColor withAlpha(Argb c, double alpha)
{
    QColor q = argb(c);
    q.setAlphaF(std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 0.0);
    return q;
}

QColor blend(const QColor &a, const QColor &b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

AppTheme AppTheme::light(AppLook look)
{
    return build(AppPalette::of(look, Brightness::light), Brightness::light);
}

AppTheme AppTheme::dark(AppLook look)
{
    return build(AppPalette::of(look, Brightness::dark), Brightness::dark);
}

AppTheme AppTheme::build(const AppPalette &palette, Brightness brightness)
{
    return AppTheme(palette, brightness);
}

QPalette AppTheme::qpalette() const
{
    const AppPalette &p = *m_palette;
    QPalette q;
    q.setColor(QPalette::Window, argb(p.background));
    q.setColor(QPalette::WindowText, argb(p.text));
    q.setColor(QPalette::Base, argb(p.raised));
    q.setColor(QPalette::AlternateBase, argb(p.surface));
    q.setColor(QPalette::Text, argb(p.text));
    q.setColor(QPalette::PlaceholderText, argb(p.faint));
    q.setColor(QPalette::Button, argb(p.raised));
    q.setColor(QPalette::ButtonText, argb(p.text));
    q.setColor(QPalette::BrightText, argb(onErrorColor(m_brightness)));
    q.setColor(QPalette::Highlight, argb(p.accent));
    q.setColor(QPalette::HighlightedText, argb(p.onAccent));
    q.setColor(QPalette::ToolTipBase, argb(p.raised));
    q.setColor(QPalette::ToolTipText, argb(p.muted));
    q.setColor(QPalette::Link, argb(p.accent));
    q.setColor(QPalette::Mid, argb(p.divider));
    q.setColor(QPalette::Dark, argb(p.outline));
    q.setColor(QPalette::Shadow, QColor(0, 0, 0));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        q.setColor(QPalette::Disabled, role, argb(p.faint));
    return q;
}

QString AppTheme::styleSheet() const
{
    const AppPalette &p = *m_palette;
    QString s;
    s += QStringLiteral("QWidget { color: %1; %2 }\n").arg(css(p.text), fontCss(AppText::body));
    // A style sheet gives widgets the application's palette, not their parent's, so
    // backgrounds come from here: the themed root, and scroll areas see through.
    s += QStringLiteral("*[mvThemeRoot=\"true\"] { background-color: %1; }\n"
                        "QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport,"
                        " QScrollArea > QWidget#qt_scrollarea_viewport > QWidget { background: transparent; }\n"
                        // Lists painted row by row draw over the view behind them.
                        "QListView { background: transparent; border: none; }\n")
             .arg(css(p.background));
    // Buttons by variant: filled (default), outlined, text.
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 12px; min-height: 50px;"
             " padding: 0 20px; %3 }\n"
             "QPushButton:disabled { background: %4; color: %5; }\n"
             "QPushButton[variant=\"outlined\"] { background: transparent; color: %6; border: 1px solid %7; }\n"
             "QPushButton[variant=\"text\"] { background: transparent; color: %1; min-height: 40px;"
             " padding: 0 12px; border-radius: 8px; }\n"
             "QPushButton[variant=\"text\"]:hover, QPushButton[variant=\"outlined\"]:hover { background: %8; }\n"
             // After the variants, which would otherwise keep their colour when disabled.
             "QPushButton[variant=\"text\"]:disabled, QPushButton[variant=\"outlined\"]:disabled {"
             " background: transparent; color: %5; }\n"
             "QToolButton { background: transparent; color: %9; border: none; border-radius: 8px; }\n"
             "QToolButton:pressed { background: %10; }\n"
             // The filled action that destroys something: the danger colour, its text on it.
             "QPushButton[variant=\"danger\"] { background: %11; color: %12; }\n"
             "QPushButton[variant=\"danger\"]:disabled { background: %4; color: %5; }\n")
             .arg(css(p.accent), css(p.onAccent), fontCss(AppText::button), css(p.raised), css(p.faint), css(p.text),
                  css(p.outline), css(p.accentTint), css(p.muted))
             .arg(css(p.highest), css(p.danger), css(onErrorColor(m_brightness)));
    // Fields inset their text 16 from the outer edge: the border, the padding and
    // Qt's own inner margin (2 across and 1 down a line edit, 4 around a document).
    // Combo boxes are drawn whole by ThemeStyle, in the same measures.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox { background: %1; color: %2;"
             " border: 1px solid %3; border-radius: 12px; padding: 14px 13px; selection-background-color: %4;"
             // Selected text keeps the text colour: the tint under it is pale in light.
             " selection-color: %2; }\n"
             "QPlainTextEdit, QTextEdit { padding: 11px; }\n"
             "QSpinBox QLineEdit, QComboBox QLineEdit { background: transparent; border: none; padding: 0; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 1.5px solid %5; }\n"
             "QMenu, QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
             " border-radius: 12px; padding: 4px; }\n"
             "QMenu::item { padding: 8px 16px; border-radius: 8px; }\n"
             "QMenu::item:selected { background: %6; }\n")
             .arg(css(p.raised), css(p.text), css(p.divider), css(p.accentTint), css(p.accent), css(p.highest));
    // Qt's own file dialog, opened over the window when no portal gives the desktop's:
    // its lists on the raised surface (not see-through as the program's own lists are).
    s += QStringLiteral(
             "QFileDialog QTreeView, QFileDialog QListView { background: %1; color: %2; border: 1px solid %3;"
             " border-radius: 8px; selection-background-color: %4; selection-color: %2; }\n"
             "QFileDialog QHeaderView::section { background: %1; color: %5; border: none;"
             " border-bottom: 1px solid %3; padding: 4px 8px; }\n")
             .arg(css(p.raised), css(p.text), css(p.divider), css(p.accentTint), css(p.muted));
    s += QStringLiteral(
             "QSlider::groove:horizontal { height: 3px; background: %1; border-radius: 1px; }\n"
             "QSlider::sub-page:horizontal { background: %2; border-radius: 1px; }\n"
             "QSlider::handle:horizontal { background: %2; width: 14px; height: 14px; margin: -6px 0;"
             " border-radius: 7px; }\n"
             "QProgressBar { background: %1; border: none; min-height: 3px; max-height: 3px; }\n"
             "QProgressBar::chunk { background: %2; }\n")
             .arg(css(p.raised), css(p.accent));
    // Check boxes, radio buttons, the drop-down chevron and scroll bars are drawn by
    // ThemeStyle: a style sheet can give them neither a tick nor a bare thumb.
    s += QStringLiteral(
             "QScrollArea { background: transparent; border: none; }\n"
             "QToolTip { background: %2; color: %3; border: 1px solid %1; border-radius: 8px; padding: 6px 8px; }\n")
             .arg(css(p.outline), css(p.raised), css(p.muted));
    return s;
}

void AppTheme::apply(QWidget *root) const
{
    auto &roots = themedRoots();
    if (!roots.contains(root))
        QObject::connect(root, &QObject::destroyed, [root] { themedRoots().remove(root); });
    roots.insert(root, m_palette);
    root->setProperty(kBrightnessProperty, static_cast<int>(m_brightness));
    root->setProperty("mvThemeRoot", true);
    root->setAttribute(Qt::WA_StyledBackground);
    // The style goes first: the style sheet then draws over it, here and below.
    if (!root->property("mvThemeStyle").toBool()) {
        root->setStyle(ThemeStyle::instance());
        root->setProperty("mvThemeStyle", true);
    }
    root->setPalette(qpalette());
    root->setStyleSheet(styleSheet());
    root->setAutoFillBackground(true);
    // The keyboard's focus is marked wherever the theme is.
    FocusRing::install();
    installEnterPresses();
    // Painted views read the palette at paint time; ask all of them to paint again.
    root->update();
    for (QWidget *w : root->findChildren<QWidget *>())
        w->update();
}

const AppPalette &AppColors::of(const QWidget *widget)
{
    const auto &roots = themedRoots();
    if (!roots.isEmpty())
        for (const QWidget *w = widget; w; w = w->parentWidget())
            if (const auto it = roots.constFind(w); it != roots.constEnd())
                return **it;
    return AppPalette::darkroomDark;
}

std::optional<Brightness> AppColors::brightnessOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kBrightnessProperty);
        if (v.isValid())
            return static_cast<Brightness>(v.toInt());
    }
    return std::nullopt;
}

namespace {
const char *kAppearanceNs = "org.freedesktop.appearance";
const char *kInterfaceNs = "org.gnome.desktop.interface";

// Reads one setting of the desktop portal once, answering `onValue` (not at all
// without a portal or a value), and connects `slot` of `receiver` to its changes.
void followPortalSetting(QObject *receiver, const char *slot, const QString &ns, const QString &key,
                         std::function<void(const QVariant &)> onValue)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString iface = QStringLiteral("org.freedesktop.portal.Settings");
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("Read"));
    call << ns << key;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), receiver);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver,
                     [receiver, slot, ns, service, path, iface, onValue = std::move(onValue)](QDBusPendingCallWatcher *w) {
                         w->deleteLater();
                         // Followed from the first answer on: before any call has gone
                         // out, QtDBus refuses the slot (its D-Bus types are not set up
                         // yet) and the desktop's changes would never arrive.
                         auto bus = QDBusConnection::sessionBus();
                         if (!bus.connect(service, path, iface, QStringLiteral("SettingChanged"), receiver, slot))
                             Log::w(QStringLiteral("app"), QStringLiteral("the desktop's %1 is read once, not followed").arg(ns));
                         QDBusPendingReply<QDBusVariant> reply = *w;
                         if (reply.isError())
                             return;
                         // Read answers the value wrapped once more in a variant.
                         QVariant v = reply.value().variant();
                         if (v.canConvert<QDBusVariant>())
                             v = v.value<QDBusVariant>().variant();
                         onValue(v);
                     });
}
} // namespace

SystemAppearance::SystemAppearance(QObject *parent, bool followPortal)
    : QObject(parent), m_brightness(fromPortalValue(std::nullopt, QGuiApplication::palette()))
{
    if (!followPortal)
        return;
    followPortalSetting(this, SLOT(onSettingChanged(QString, QString, QDBusVariant)), QLatin1String(kAppearanceNs),
                        QStringLiteral("color-scheme"), [this](const QVariant &v) {
                            bool ok = false;
                            const uint u = v.toUInt(&ok);
                            if (ok) {
                                m_portal = u;
                                set(fromPortalValue(m_portal, QGuiApplication::palette()));
                            }
                        });
}

Brightness SystemAppearance::fromPortalValue(std::optional<uint> value, const QPalette &fallback)
{
    if (value == 1u)
        return Brightness::dark;
    if (value == 2u)
        return Brightness::light;
    return fallback.color(QPalette::Window).lightness() < 128 ? Brightness::dark : Brightness::light;
}

void SystemAppearance::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns != QLatin1String(kAppearanceNs) || key != QLatin1String("color-scheme"))
        return;
    bool ok = false;
    const uint u = value.variant().toUInt(&ok);
    if (!ok)
        return;
    m_portal = u;
    set(fromPortalValue(m_portal, QGuiApplication::palette()));
}

void SystemAppearance::set(Brightness b)
{
    if (b == m_brightness)
        return;
    m_brightness = b;
    Q_EMIT changed(b);
}

namespace {
std::optional<double> scaleFrom(const QVariant &v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d) || d <= 0)
        return std::nullopt;
    return d;
}
} // namespace

SystemTextScale::SystemTextScale(QObject *parent, bool followPortal) : QObject(parent)
{
    if (!followPortal)
        return;
    followPortalSetting(this, SLOT(onSettingChanged(QString, QString, QDBusVariant)), QLatin1String(kInterfaceNs),
                        QStringLiteral("text-scaling-factor"),
                        [this](const QVariant &v) { setFactor(scaleFrom(v)); });
}

void SystemTextScale::setFactor(std::optional<double> factor)
{
    if (factor == m_factor)
        return;
    m_factor = factor;
    Q_EMIT changed();
}

void SystemTextScale::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns != QLatin1String(kInterfaceNs) || key != QLatin1String("text-scaling-factor"))
        return;
    setFactor(scaleFrom(value.variant()));
}

Breakpoint breakpointOf(const QWidget *widget)
{
    return breakpointForWidth(widget ? widget->window()->width() : 0.0);
}

Brightness brightnessFor(AppThemeMode mode, const SystemAppearance &system)
{
    switch (mode) {
    case AppThemeMode::light: return Brightness::light;
    case AppThemeMode::dark: return Brightness::dark;
    case AppThemeMode::system: break;
    }
    return system.brightness();
}

} // namespace mv
