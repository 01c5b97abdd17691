#pragma once

// The widget kit: labels and values, headers, cards and rows, icon tiles, the empty
// state, status marks, the settings rows, the content column and the look swatch.
// Every view reads its colours from AppColors::of at paint time.

#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/painted.h"

#include <QPixmap>
#include <QMargins>
#include <QPointer>

#include <functional>
#include <optional>

class QBoxLayout;
class QHBoxLayout;
class QSpacerItem;
class QVBoxLayout;

namespace mv {

class Reveal;
class Switch;

using ColorRole = Argb AppPalette::*;

// A colour fixed once, or a palette role read where and when it is drawn: a view made
// before it joins its window, or kept across a change of theme, shows the right one.
class Tint {
public:
    Tint(QColor color) : m_color(color) {}
    Tint(ColorRole role) : m_role(role) {}
    QColor resolve(const AppPalette &palette) const { return m_role ? argb(palette.*m_role) : m_color; }
    ColorRole role() const { return m_role; }

private:
    QColor m_color;
    ColorRole m_role = nullptr;
};

// One run of plain text in a shared style: one line with an ellipsis, or wrapped
// over up to `maxLines` (0: no limit) with the last line cut.
class TextLabel : public PaintedView {
    Q_OBJECT
public:
    TextLabel(const QString &text, TextStyle style, ColorRole role = &AppPalette::text, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    void setStyle(const TextStyle &style);
    const TextStyle &style() const { return m_style; }
    void setRole(ColorRole role);
    void setColor(std::optional<Argb> color); // replaces the role when given
    void setAlpha(double a);
    void setMaxLines(int lines);
    void setAlign(Qt::Alignment align);
    Argb resolvedColor() const;
    // The width of the text on one line, uncut.
    double naturalWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maxLines != 1; }
    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text;
    TextStyle m_style;
    ColorRole m_role;
    std::optional<Argb> m_color;
    double m_alpha = -1;
    int m_maxLines = 1;
    Qt::Alignment m_align = Qt::AlignLeft;
    // The text laid out for the last painted size and text scale.
    std::optional<LaidText> m_laid;
    QSize m_laidSize;
    double m_laidScale = 0;
};

class MonoLabel : public TextLabel {
    Q_OBJECT
public:
    explicit MonoLabel(const QString &text, QWidget *parent = nullptr);
    MonoLabel &color(std::optional<Argb> c);
    MonoLabel &strong(bool on);
    MonoLabel &size(std::optional<double> s);
    MonoLabel &align(Qt::Alignment a);
    MonoLabel &accent(bool on);
    // For callers that give a role rather than a fixed colour.
    MonoLabel &role(ColorRole r);

private:
    void restyle();
    bool m_strong = false, m_accent = false;
    std::optional<double> m_size;
    std::optional<Argb> m_fixed;
    std::optional<ColorRole> m_roleSet;
};

class MonoValue : public TextLabel {
    Q_OBJECT
public:
    explicit MonoValue(const QString &text, std::optional<Argb> color = {}, std::optional<double> size = {},
                       std::optional<int> weight = {}, QWidget *parent = nullptr);
};

class IconView : public PaintedView {
    Q_OBJECT
public:
    // A glyph of the icon font or an embedded SVG (AppIcon).
    IconView(KitIcon icon, double size, ColorRole role = &AppPalette::muted, QWidget *parent = nullptr);
    void setColor(std::optional<Argb> c);
    void setRole(ColorRole r);
    void setIcon(KitIcon icon);
    const KitIcon &icon() const { return m_icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    KitIcon m_icon;
    double m_size;
    ColorRole m_role;
    std::optional<Argb> m_color;
};

class RowChevron : public IconView {
    Q_OBJECT
public:
    explicit RowChevron(double size = 19, QWidget *parent = nullptr);
};

class SectionHeader : public InkView {
    Q_OBJECT
public:
    SectionHeader(const QString &title, const QString &note = {}, QWidget *trailing = nullptr, QWidget *icon = nullptr,
                  std::function<void()> onTap = {}, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
};

class CardHeader : public PaintedView {
    Q_OBJECT
public:
    explicit CardHeader(const QString &title, QWidget *parent = nullptr);
};

class AppCard : public InkView {
    Q_OBJECT
public:
    explicit AppCard(QWidget *child, std::optional<QMargins> padding = {}, std::function<void()> onTap = {},
                     bool raised = false, bool selected = false, QWidget *parent = nullptr);
    void setRaised(bool on);
    void setSelected(bool on);
    // The colours the card settles on in its state.
    QColor fillColor() const;
    QColor borderColor() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void changeState(bool raised, bool selected);
    bool m_raised, m_selected;
    QColor m_fromFill, m_fromBorder;
    Tween m_blend{1, std::chrono::milliseconds(140), motion::Curve::easeOut};
    FrameRequest m_frames;
};

class AppRow : public InkView {
    Q_OBJECT
public:
    AppRow(QWidget *leading, const QString &title, const QString &subtitle = {}, QWidget *meta = nullptr,
           QWidget *trailing = nullptr, std::function<void()> onTap = {}, bool dense = false, QWidget *parent = nullptr);
};

class IconTile : public PaintedView {
    Q_OBJECT
public:
    IconTile(KitIcon icon, std::optional<Argb> tint, double size, QWidget *parent = nullptr);
    // Tinted with a palette role, read when painting.
    IconTile(KitIcon icon, ColorRole tint, double size, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // The colour the tile paints in now; none: the untinted look.
    virtual std::optional<Argb> currentTint() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    KitIcon m_icon;
    std::optional<Argb> m_tint;
    std::optional<ColorRole> m_tintRole;
    double m_size;
    // The tile as last drawn, and what it was drawn with: tiles sit under moving
    // drawings (the Home scene's packets) and are repainted with them many times a
    // second.
    struct Drawn {
        std::optional<Argb> tint;
        Argb raised = 0, divider = 0, muted = 0;
        double dpr = 0;
        bool operator==(const Drawn &) const = default;
    };
    Drawn m_drawn;
    QPixmap m_cache;
};

class EmptyState : public PaintedView {
    Q_OBJECT
public:
    EmptyState(KitIcon icon, const QString &title, const QString &body, QWidget *action, const QString &eyebrow,
               QWidget *parent = nullptr);
    // A new title plays the entrance again.
    void setTitle(const QString &title);
    Reveal *reveal() const { return m_reveal; }

private:
    TextLabel *m_title;
    Reveal *m_reveal;
};

class StatusDot : public PaintedView {
    Q_OBJECT
public:
    StatusDot(Tint color, double size, bool glow = false, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    double margin() const;
    QColor color() const { return m_color.resolve(colors()); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Tint m_color;
    double m_size;
    bool m_glow;
};

class StatusPill : public PaintedView {
    Q_OBJECT
public:
    StatusPill(const QString &label, Tint color, std::optional<KitIcon> icon = {}, bool live = false,
               QWidget *parent = nullptr);
    QColor color() const { return m_color.resolve(colors()); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Tint m_color;
};

class StatBlock : public PaintedView {
    Q_OBJECT
public:
    StatBlock(const QString &label, const QString &value, std::optional<Argb> color = {}, QWidget *parent = nullptr);
};

class SettingTile : public InkView {
    Q_OBJECT
public:
    SettingTile(KitIcon icon, const QString &title, const QString &subtitle = {},
                std::optional<QString> value = {}, QWidget *trailing = nullptr, std::function<void()> onTap = {},
                bool danger = false, QWidget *parent = nullptr);
    bool showsValue() const { return m_value != nullptr; }
    bool showsChevron() const { return m_chevron != nullptr; }
    bool showsTrailing() const { return m_trailing != nullptr; }
    // A new subtitle in place (none when empty): the row and its controls stay.
    void setSubtitle(const QString &subtitle);
    QString subtitle() const;

private:
    QWidget *m_value = nullptr, *m_chevron = nullptr, *m_trailing = nullptr;
    QVBoxLayout *m_texts = nullptr;
    QSpacerItem *m_subtitleGap = nullptr;
    TextLabel *m_subtitle = nullptr;
};

class SettingSwitch : public SettingTile {
    Q_OBJECT
public:
    SettingSwitch(KitIcon icon, const QString &title, const QString &subtitle, bool value,
                  std::function<void(bool)> onChanged, QWidget *parent = nullptr);
    void setValue(bool on);
    bool value() const { return m_on; }
    Switch *switchView() const { return m_switch; }

private:
    bool m_on;
    Switch *m_switch = nullptr;
    std::function<void(bool)> m_onChanged;
};

// A 1-px rule in the palette's divider colour, across (horizontal) or down.
class DividerLine : public PaintedView {
    Q_OBJECT
public:
    explicit DividerLine(Qt::Orientation orientation = Qt::Horizontal, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
};

class SettingNote : public PaintedView {
    Q_OBJECT
public:
    explicit SettingNote(const QString &text, QWidget *parent = nullptr);
};

// Places its child at the top centre, no wider than `maxWidth`.
class ContentWidth : public QWidget {
    Q_OBJECT
public:
    ContentWidth(QWidget *child, int maxWidth, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QWidget *child() const { return m_child; }

protected:
    bool event(QEvent *e) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void place();
    QPointer<QWidget> m_child;
    int m_maxWidth;
};

// The preview card of one look, drawn from the palette given, not the theme's.
class LookSwatch : public PaintedView {
    Q_OBJECT
public:
    LookSwatch(AppLook look, const AppPalette &palette, bool selected, QColor selectedColor,
               std::function<void()> onTap, QWidget *parent = nullptr);
    void setPalette(const AppPalette &palette);
    void setSelected(bool on, QColor selectedColor);
    bool hovered() const { return m_hovered; }
    double lift() const { return m_lift.value(now()); }
    // The card's own rectangle now (lifted while hovered).
    QRectF cardRect() const;
    static constexpr int kLiftMargin = 2;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void setHovered(bool on);
    AppLook m_look;
    const AppPalette *m_palette;
    bool m_selected;
    QColor m_selectedColor;
    std::function<void()> m_onTap;
    bool m_hovered = false;
    Tween m_lift{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    Tween m_hover{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
};

} // namespace mv
