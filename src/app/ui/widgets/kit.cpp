/*
 * Builds the small widgets that screens are put together from: text and icon views that paint
 * themselves, and headers, cards, rows and status marks that arrange them in layouts. The painted
 * views hold a palette role or a fixed colour and resolve it while painting, so a change of
 * palette needs a repaint and no new widgets. Text and tiles cache their costly drawing and redo
 * it when an input of that drawing changes. In the headers and rows, an optional part that is not
 * given leaves out its spacing too.
 */
#include "app/ui/widgets/kit.h"

#include "app/ui/widgets/kit_boxes.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/painted_icons.h"
#include "app/ui/widgets/stock.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

#include <cmath>

namespace mv {

using kit::column;
using kit::row;

// ---- TextLabel ----

TextLabel::TextLabel(const QString &text, TextStyle style, ColorRole role, QWidget *parent)
    : PaintedView(parent), m_text(text), m_style(std::move(style)), m_role(role)
{
    // The height stays at what the label asks for, while the width may give way, since the text
    // can be cut or wrapped.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Clicks pass to the view beneath, so a label on a tappable row or card does not swallow the
    // tap.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TextLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // paintEvent checks the cached layout against size and text scale only. A change of text,
    // style, line limit or alignment therefore has to drop it here, or the old text would stay on
    // screen.
    m_laid.reset();
    updateGeometry();
    update();
}

void TextLabel::setStyle(const TextStyle &style)
{
    m_style = style;
    m_laid.reset();
    updateGeometry();
    update();
}

void TextLabel::setRole(ColorRole role)
{
    m_role = role;
    update();
}

void TextLabel::setColor(std::optional<Argb> color)
{
    m_color = color;
    update();
}

void TextLabel::setAlpha(double a)
{
    m_alpha = a;
    update();
}

void TextLabel::setMaxLines(int lines)
{
    // Negative limits become 0, which means no limit.
    m_maxLines = std::max(0, lines);
    m_laid.reset();
    // Keeps the policy's flag in step with hasHeightForWidth(): with any limit but 1 the text may
    // wrap, so its height depends on its width.
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(m_maxLines != 1);
    setSizePolicy(sp);
    updateGeometry();
}

void TextLabel::setAlign(Qt::Alignment align)
{
    m_align = align;
    // Alignment moves the text within the same box and is no input to the measuring, so no
    // updateGeometry is needed.
    m_laid.reset();
    update();
}

Argb TextLabel::resolvedColor() const
{
    const Argb c = m_color ? *m_color : colors().*m_role;
    // The initial alpha of -1 means none was set, and the colour keeps its own.
    if (m_alpha < 0)
        return c;
    return withAlpha(c, m_alpha).rgba();
}

QSize TextLabel::sizeHint() const
{
    // A label that may wrap is measured at 360 px, so a long text does not ask for one very wide
    // line. Fractions round up and the width gets a pixel of slack: 87.2 by 15.4 gives 89 by 16.
    const QSizeF s = measureText(m_text, m_style, m_maxLines == 1 ? 0 : 360, m_maxLines);
    return {static_cast<int>(std::ceil(s.width())) + 1, static_cast<int>(std::ceil(s.height()))};
}

double TextLabel::naturalWidth() const
{
    return measureText(m_text, m_style).width();
}

QSize TextLabel::minimumSizeHint() const
{
    // One line cuts with an ellipsis, so it may shrink to a few characters.
    return {std::min(sizeHint().width(), 24), static_cast<int>(std::ceil(lineHeight(m_style)))};
}

int TextLabel::heightForWidth(int w) const
{
    // Widths below 1 are raised to 1, because 0 is what sizeHint passes for a single line and must
    // not stand for a real width.
    return static_cast<int>(std::ceil(measureText(m_text, m_style, std::max(1, w), m_maxLines).height()));
}

void TextLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Repainted with whatever moves around it; shaping the text each time is most of it.
    if (!m_laid || m_laidSize != size() || m_laidScale != textScale()) {
        m_laid = layText(QRectF(rect()), m_text, m_style, m_maxLines, m_align);
        keepShaped(*m_laid);
        m_laidSize = size();
        m_laidScale = textScale();
    }
    // The colour is applied only now and is no part of the cached layout, so a new colour, alpha
    // or theme reuses the shaped text.
    drawLaidText(p, *m_laid, argb(resolvedColor()));
}

// ---- MonoLabel and MonoValue ----

MonoLabel::MonoLabel(const QString &text, QWidget *parent) : TextLabel(text, AppText::label, &AppPalette::faint, parent)
{
    // Applies the default size and colour at once, for labels on which no setter is called.
    restyle();
}

// These setters return the label so that calls chain. Apart from align, each stores its choice and
// restyle() derives the whole look from the stored fields, so the order of the calls does not
// matter.
MonoLabel &MonoLabel::color(std::optional<Argb> c)
{
    m_fixed = c;
    restyle();
    return *this;
}

MonoLabel &MonoLabel::strong(bool on)
{
    m_strong = on;
    restyle();
    return *this;
}

MonoLabel &MonoLabel::size(std::optional<double> s)
{
    m_size = s;
    restyle();
    return *this;
}

MonoLabel &MonoLabel::align(Qt::Alignment a)
{
    setAlign(a);
    return *this;
}

MonoLabel &MonoLabel::accent(bool on)
{
    m_accent = on;
    restyle();
    return *this;
}

MonoLabel &MonoLabel::role(ColorRole r)
{
    m_roleSet = r;
    restyle();
    return *this;
}

void MonoLabel::restyle()
{
    // Colour: a given colour, else the accent when asked for, else faint.
    setColor(m_fixed);
    // A role given through role() comes before the accent. Neither shows while a fixed colour is
    // set, since resolvedColor() looks at that first.
    setRole(m_roleSet ? *m_roleSet : (m_accent ? &AppPalette::accent : &AppPalette::faint));
    setStyle((m_strong ? AppText::labelStrong : AppText::label).withSize(m_size.value_or(11.5)));
}

MonoValue::MonoValue(const QString &text, std::optional<Argb> color, std::optional<double> size,
                     std::optional<int> weight, QWidget *parent)
    : TextLabel(text, AppText::mono.withSize(size.value_or(12.5)).withWeight(weight.value_or(500)), &AppPalette::text,
                parent)
{
    // With no colour given, the value is drawn in the text role passed to the base.
    setColor(color);
}

// ---- Icons ----

IconView::IconView(KitIcon icon, double size, ColorRole role, QWidget *parent)
    : PaintedView(parent), m_icon(std::move(icon)), m_size(size), m_role(role)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setColor(std::optional<Argb> c)
{
    m_color = c;
    update();
}

void IconView::setRole(ColorRole r)
{
    m_role = r;
    update();
}

void IconView::setIcon(KitIcon icon)
{
    if (icon == m_icon)
        return;
    m_icon = std::move(icon);
    update();
}

QSize IconView::sizeHint() const
{
    // The box is rounded up to whole pixels while the icon is painted at its exact size: 11.5
    // gives a 12 px square.
    const int s = static_cast<int>(std::ceil(m_size));
    return {s, s};
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintKitIcon(p, QRectF(rect()), m_icon, m_size, argb(m_color ? *m_color : colors().*m_role));
}

RowChevron::RowChevron(double size, QWidget *parent) : IconView(Icons::chevronRight, size, &AppPalette::faint, parent) {}

// ---- Headers ----

SectionHeader::SectionHeader(const QString &title, const QString &note, QWidget *trailing, QWidget *icon,
                             std::function<void()> onTap, QWidget *parent)
    : InkView(parent)
{
    // The divider line takes the bottom pixel.
    auto *lay = row(this, 20, 16, 20, 13);
    if (icon) {
        lay->addWidget(icon);
        lay->addSpacing(12);
    }
    auto *t = new MonoLabel(title);
    t->strong(true).role(&AppPalette::muted);
    lay->addWidget(t);
    // The note is centred in the spare width. Without one, an empty stretch takes that width and
    // still pushes the trailing widget to the right edge.
    if (!note.isEmpty()) {
        lay->addSpacing(16);
        auto *n = new MonoLabel(note);
        n->align(Qt::AlignHCenter);
        lay->addWidget(n, 1);
    } else {
        lay->addStretch(1);
    }
    if (trailing) {
        lay->addSpacing(16);
        lay->addWidget(trailing);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setOnTap(std::move(onTap));
}

void SectionHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Drawn before the ink, so the ink of a press lies over the rule. At a height of 50 it covers
    // the row from 49 to 50.
    p.fillRect(QRectF(0, height() - 1, width(), 1), argb(colors().divider));
    paintInk(p);
}

CardHeader::CardHeader(const QString &title, QWidget *parent) : PaintedView(parent)
{
    auto *lay = row(this, 16, 16, 16, 8);
    auto *t = new MonoLabel(title);
    t->strong(true).role(&AppPalette::muted);
    lay->addWidget(t);
    lay->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// ---- AppCard ----

AppCard::AppCard(QWidget *child, std::optional<QMargins> padding, std::function<void()> onTap, bool raised,
                 bool selected, QWidget *parent)
    : InkView(parent), m_raised(raised), m_selected(selected), m_frames(this, [this](std::int64_t now) {
          // Once the blend has ended the frames stop, but the update below still runs, so the last
          // paint shows the settled colours.
          if (!m_blend.running(now))
              m_frames.stop();
          update();
      })
{
    const QMargins m = padding.value_or(QMargins(16, 16, 16, 16));
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(m);
    if (child)
        lay->addWidget(child);
    // The same radius as the rounded rectangle in paintEvent; change both together, or the ink
    // will not match the card's corners.
    setInkRadius(16);
    setOnTap(std::move(onTap));
}

QColor AppCard::fillColor() const
{
    const AppPalette &c = colors();
    // Selection wins over raised, here and in borderColor(), so a card that is both looks
    // selected.
    if (m_selected)
        return argb(c.accentTint);
    return argb(m_raised ? c.highest : c.surface);
}

QColor AppCard::borderColor() const
{
    const AppPalette &c = colors();
    if (m_selected)
        return withAlpha(c.accent, 0.45);
    return argb(m_raised ? c.outline : c.divider);
}

void AppCard::setRaised(bool on)
{
    changeState(on, m_selected);
}

void AppCard::setSelected(bool on)
{
    changeState(m_raised, on);
}

void AppCard::changeState(bool raised, bool selected)
{
    // Setting the state the card already has must not restart a running blend.
    if (raised == m_raised && selected == m_selected)
        return;
    if (!isVisible()) {
        // Nothing is on screen to blend from: the view shows the new state when it is shown.
        m_raised = raised;
        m_selected = selected;
        // Invalid start colours tell paintEvent to use the settled colours directly, with no
        // blend.
        m_fromFill = m_fromBorder = QColor();
        m_blend.set(1);
        m_frames.stop();
        update();
        return;
    }
    // Blend from what is on screen now.
    const double t = m_blend.value(now());
    // Both start colours must be taken before the flags change, while fillColor() and
    // borderColor() still give the old target. If a blend is half-way (t = 0.5), the mixed colour
    // becomes the new start, so a quick reversal does not jump.
    m_fromFill = blend(m_fromFill.isValid() ? m_fromFill : fillColor(), fillColor(), t);
    m_fromBorder = blend(m_fromBorder.isValid() ? m_fromBorder : borderColor(), borderColor(), t);
    m_raised = raised;
    m_selected = selected;
    // Back to 0 so that the next paint begins at the start colours just stored, then on to 1, the
    // new state's colours.
    m_blend.set(0);
    m_blend.animateTo(1, now());
    m_frames.start();
    update();
}

void AppCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = m_blend.value(now());
    const QColor fill = m_fromFill.isValid() ? blend(m_fromFill, fillColor(), t) : fillColor();
    const QColor border = m_fromBorder.isValid() ? blend(m_fromBorder, borderColor(), t) : borderColor();
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    // The half-pixel inset puts the 1 px border on whole pixels: on a card 100 px wide its centre
    // runs from 0.5 to 99.5, filling the first and last pixel columns instead of blurring over
    // two.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    paintInk(p);
}

// ---- AppRow ----

AppRow::AppRow(QWidget *leading, const QString &title, const QString &subtitle, QWidget *meta, QWidget *trailing,
               std::function<void()> onTap, bool dense, QWidget *parent)
    : InkView(parent)
{
    const int v = dense ? 12 : 14;
    auto *lay = row(this, 20, v, 20, v);
    if (leading) {
        lay->addWidget(leading);
        lay->addSpacing(14);
    }
    auto *col = column();
    col->addWidget(new TextLabel(title, AppText::rowTitle, &AppPalette::text));
    if (!subtitle.isEmpty()) {
        col->addSpacing(3);
        col->addWidget(new TextLabel(subtitle, AppText::small, &AppPalette::muted));
    }
    if (meta) {
        col->addSpacing(5);
        col->addWidget(meta);
    }
    // The texts take the spare width, which keeps the trailing widget at the right edge.
    lay->addLayout(col, 1);
    if (trailing) {
        lay->addSpacing(12);
        lay->addWidget(trailing);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setOnTap(std::move(onTap));
}

// ---- IconTile ----

IconTile::IconTile(KitIcon icon, std::optional<Argb> tint, double size, QWidget *parent)
    : PaintedView(parent), m_icon(std::move(icon)), m_tint(tint), m_size(std::isfinite(size) && size > 0 ? size : 40)
{
    // A size that is zero, negative, infinite or NaN has become 40 by now, so the rounding in
    // sizeHint() and paintEvent works on a finite, positive number.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

IconTile::IconTile(KitIcon icon, ColorRole tint, double size, QWidget *parent)
    : IconTile(std::move(icon), std::optional<Argb>(), size, parent)
{
    // The delegated constructor left the fixed tint empty; currentTint() reads this role from the
    // palette at each call.
    m_tintRole = tint;
}

QSize IconTile::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(m_size));
    return {s, s};
}

std::optional<Argb> IconTile::currentTint() const
{
    if (m_tintRole)
        return colors().*(*m_tintRole);
    return m_tint;
}

void IconTile::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    // Gathers what the picture depends on and can change. The icon and the size are set only at
    // construction, so they need no place in it. A new tint, theme or screen ratio makes the
    // comparison fail and the tile is drawn afresh.
    const Drawn now{currentTint(), c.raised, c.divider, c.muted, devicePixelRatioF()};
    if (m_cache.isNull() || !(now == m_drawn)) {
        const int side = static_cast<int>(std::ceil(m_size));
        // The image is sized in device pixels: a 40 px tile at a ratio of 1.5 gets 60 by 60.
        // Setting the ratio before the painter opens lets the drawing below keep to logical
        // pixels.
        QImage image(QSize(side, side) * now.dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(now.dpr);
        image.fill(Qt::transparent);
        QPainter ip(&image);
        paintIconTile(ip, QRectF(0, 0, m_size, m_size), m_icon, now.tint, c);
        // The painter has to let go of the image before it is moved into the pixmap.
        ip.end();
        m_cache = QPixmap::fromImage(std::move(image));
        m_drawn = now;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, m_cache);
}

void paintIconTile(QPainter &p, const QRectF &box, const KitIcon &icon, std::optional<Argb> tint, const AppPalette &c)
{
    // Saved and restored so that the caller's pen, brush and render hints survive.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = argb(c.raised), border = argb(c.divider), ink = argb(c.muted);
    // With a tint, the icon takes it in full, while the fill and the border are faint washes of
    // the same colour.
    if (tint) {
        ink = argb(*tint);
        fill = withAlpha(*tint, 0.12);
        border = withAlpha(*tint, 0.28);
    }
    const double size = box.width();
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    // Corner and icon scale with the box: at 52 px the radius is 15.6 and the icon 23.92.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 0.3 * size, 0.3 * size);
    paintKitIcon(p, box, icon, 0.46 * size, ink);
    p.restore();
}

// ---- EmptyState ----

namespace {
// The empty state's column: as wide as its widest line would be uncut, so short texts
// give a narrow column and long ones wrap at the width the view has.
class NaturalColumn : public QWidget {
public:
    QSize sizeHint() const override
    {
        int w = 0;
        // Direct children only, so a label nested inside the action widget does not widen the
        // column by itself.
        for (QWidget *c : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            // A label's own sizeHint() measures wrapping text at 360 px, so its uncut width is
            // asked for instead.
            const auto *label = qobject_cast<const TextLabel *>(c);
            w = std::max(w, label ? static_cast<int>(std::ceil(label->naturalWidth())) + 1 : c->sizeHint().width());
        }
        // Needs the layout to be installed already, as the constructor below does before anything
        // asks for a size.
        return {w, layout()->heightForWidth(w)};
    }
};
} // namespace

EmptyState::EmptyState(KitIcon icon, const QString &title, const QString &body, QWidget *action,
                       const QString &eyebrow, QWidget *parent)
    : PaintedView(parent)
{
    auto *content = new NaturalColumn;
    auto *col = column();
    content->setLayout(col);
    auto *tile = new IconTile(std::move(icon), &AppPalette::muted, 52);
    col->addWidget(new Floating(tile), 0, Qt::AlignLeft);
    col->addSpacing(20);
    col->addWidget(new MonoLabel(eyebrow));
    col->addSpacing(12);
    m_title = new TextLabel(title, AppText::display.withSize(26), &AppPalette::text);
    m_title->setMaxLines(0);
    col->addWidget(m_title);
    col->addSpacing(12);
    auto *b = new TextLabel(body, AppText::body, &AppPalette::muted);
    b->setMaxLines(0);
    col->addWidget(b);
    if (action) {
        col->addSpacing(20);
        col->addWidget(action, 0, Qt::AlignLeft);
    }
    // The title serves as the token of the entrance, which setTitle() later replaces.
    m_reveal = new Reveal(content, title, std::chrono::milliseconds(240), 10);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The inner widget grows to fill the viewport, so the equal stretches above and below centre
    // the content. When the content is taller than the view, it scrolls.
    scroll->setWidgetResizable(true);
    auto *inner = new QWidget;
    auto *centre = new QVBoxLayout(inner);
    centre->setContentsMargins(28, 28, 28, 28);
    centre->addStretch(1);
    centre->addWidget(m_reveal, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    scroll->setWidget(inner);
    // Must follow setWidget(), which turns the widget's background fill on. With it and the
    // viewport's fill off, what lies behind the empty state shows through.
    inner->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

void EmptyState::setTitle(const QString &title)
{
    // The text changes before the token, so the entrance plays with the new title in place.
    m_title->setText(title);
    m_reveal->setToken(title);
}

// ---- Status ----

StatusDot::StatusDot(Tint color, double size, bool glow, QWidget *parent)
    : PaintedView(parent), m_color(color), m_size(std::isfinite(size) && size > 0 ? size : 6), m_glow(glow)
{
    // As with the tile, an unusable size has been replaced by now, here with 6.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

double StatusDot::margin() const
{
    // Room for the glow, so it is not cut by the box.
    return m_glow ? 3 : 0;
}

QSize StatusDot::sizeHint() const
{
    // The margin counts on both sides: a 6 px dot takes 12 px with the glow and 6 px without.
    const int s = static_cast<int>(std::ceil(m_size + 2 * margin()));
    return {s, s};
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintDot(p, QRectF(rect()).center(), color(), m_size, m_glow);
}

StatusPill::StatusPill(const QString &label, Tint color, std::optional<KitIcon> icon, bool live, QWidget *parent)
    : PaintedView(parent), m_color(color)
{
    auto *lay = row(this, 8, 5, 8, 5);
    // A live pill shows the glowing dot and ignores any icon given.
    if (live) {
        lay->addWidget(new StatusDot(color, 6, true), 0, Qt::AlignVCenter);
        lay->addSpacing(6 - 3); // the dot keeps 3 px of its box for the glow
    } else if (icon) {
        auto *iv = new IconView(*icon, 11);
        // A role is handed on as a role, so the icon follows a change of theme. A fixed colour
        // does not depend on the palette and can be resolved once. The label below is treated the
        // same way.
        if (color.role())
            iv->setRole(color.role());
        else
            iv->setColor(color.resolve(colors()).rgba());
        lay->addWidget(iv, 0, Qt::AlignVCenter);
        lay->addSpacing(5);
    }
    auto *l = new MonoLabel(label);
    l->strong(true).size(9.5);
    if (color.role())
        l->role(color.role());
    else
        l->color(color.resolve(colors()).rgba());
    lay->addWidget(l, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = color();
    QColor fill = c, border = c;
    // These alphas replace the one the colour came with, so a translucent tint gives the same
    // strength of fill and border as an opaque one.
    fill.setAlphaF(0.1);
    border.setAlphaF(0.28);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

StatBlock::StatBlock(const QString &label, const QString &value, std::optional<Argb> color, QWidget *parent)
    : PaintedView(parent)
{
    auto *col = column();
    setLayout(col);
    col->addWidget(new MonoLabel(label));
    col->addSpacing(6);
    auto *v = new TextLabel(value, AppText::mono.withSize(17).withWeight(700), &AppPalette::text);
    // An empty colour leaves the value in the text role.
    v->setColor(color);
    col->addWidget(v);
    // The block may stretch sideways but keeps the height its label and value ask for.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

} // namespace mv
