/*
 * Draws the glance cards and keeps them in step with the application's state. GlanceCards watches
 * four providers; a change in one of them recomputes the four cards together and hands each its
 * new content through setCard. A Glance paints its frame, glyph and title itself and leaves
 * figure, caption and dot to child widgets, which place() moves along with the hover rise. A click
 * or an activation key runs the card's action, here a switch to its tab.
 */
#include "app/ui/home/home_glance.h"

#include "app/ui/home/fade_text.h"
#include "app/ui/widgets/motion_views.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>

namespace mv {

using std::chrono::milliseconds;

namespace {

// Padding: 16 above and below, 14 at the sides, so the longest fixed caption ("Other
// devices can't send here") stays whole in the narrowest cards, four to a 900 row.
constexpr int kPad = 16, kPadX = 14, kIcon = 16, kHeight = 124;

const TextStyle &titleStyle()
{
    static const TextStyle style = AppText::labelStrong;
    return style;
}

} // namespace

// ---- Glance ----

Glance::Glance(const QString &title, AppIcon icon, std::function<void()> onTap, QWidget *parent)
    : PaintedView(parent), m_title(title), m_icon(icon), m_onTap(std::move(onTap)),
      m_figure(new CountUp(QStringLiteral("0"), AppText::monoLarge, this)),
      m_caption(new FadeText(QString(), AppText::small, &AppPalette::muted, 1, this)),
      m_frames(this, [this](std::int64_t now) {
          // Stopping first is fine: place() and update() still run for this frame and bring
          // children and frame to the final position.
          if (!m_rise.running(now))
              m_frames.stop();
          place();
          update();
      })
{
    setCursor(Qt::PointingHandCursor);
    // A card without an action is skipped by the Tab key.
    setFocusPolicy(m_onTap ? Qt::TabFocus : Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Figure and caption cover part of the card; letting the mouse through makes clicks on them
    // reach the card itself.
    m_figure->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Glance::setCard(const GlanceCard &card)
{
    m_figure->setText(card.figure);
    m_caption->setText(card.caption);
    // The dot is made or deleted only when the live state flips, so an ordinary refresh leaves a
    // running dot alone.
    if (card.live != m_live) {
        m_live = card.live;
        if (m_live)
            makeDot();
        else {
            delete m_dot;
            m_dot = nullptr;
        }
    }
    place();
}

void Glance::makeDot()
{
    delete m_dot;
    const AppPalette &c = colors();
    m_dot = new LiveDot(true, argb(c.success), argb(c.faint), argb(c.surface), 8, this);
    m_dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A child added to a parent that is already visible stays hidden until it is shown.
    m_dot->show();
}

QRectF Glance::cardRect() const
{
    // The half pixels centre the 1 px pen on whole pixels. At rest the top lies at 2.5 and at full
    // rise at 0.5, while the height stays the same.
    return QRectF(0.5, kLift - lift() + 0.5, width() - 1, height() - kLift - 1);
}

QSize Glance::sizeHint() const
{
    return {220, kHeight + kLift};
}

QSize Glance::minimumSizeHint() const
{
    return {120, kHeight + kLift};
}

// Places the children from the bottom up for the current rise. At rest `top` is 2, so a caption 16
// high starts at 2 + 124 - 16 - 16 = 94, and the figure ends 4 above it, at 90.
void Glance::place()
{
    const double top = kLift - lift();
    const int w = width();
    const QSize fig = m_figure->sizeHint();
    const int captionH = m_caption->heightForWidth(w - 2 * kPadX);
    const int captionY = static_cast<int>(std::lround(top + kHeight - kPad - captionH));
    m_caption->setGeometry(kPadX, captionY, std::max(0, w - 2 * kPadX), captionH);
    m_figure->setGeometry(kPadX, captionY - 4 - fig.height(), std::max(0, w - 2 * kPadX), fig.height());
    if (m_dot) {
        const QSize d = m_dot->sizeHint();
        const double rowMid = top + kPad + kIcon / 2.0;
        // What the dot's widget has beyond 8 px is split evenly between its sides, and the right
        // half may reach into the padding. For a widget 20 wide, x is w - 28, so its middle 8 px
        // end at w - 14, level with the side padding.
        m_dot->setGeometry(w - kPadX - d.width() + (d.width() - 8) / 2, static_cast<int>(std::lround(rowMid - d.height() / 2.0)),
                           d.width(), d.height());
    }
}

void Glance::resizeEvent(QResizeEvent *)
{
    place();
}

void Glance::paintEvent(QPaintEvent *)
{
    const double h = m_rise.value(now());
    QPainter p(this);
    // At rest the card's own drawing is a picture kept from before.
    if (h == 0 || h == 1)
        m_cache.draw(p, this, QStringLiteral("%1/%2").arg(h).arg(m_dot ? m_dot->x() : -1),
                     [&](QPainter &q) { paintCard(q, h); });
    else
        paintCard(p, h);
}

void Glance::paintCard(QPainter &p, double h)
{
    const AppPalette &c = colors();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card(0.5, kLift - h * kLift + 0.5, width() - 1, height() - kLift - 1);
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(blend(argb(c.surface), argb(c.raised), h));
    p.drawRoundedRect(card, 14, 14);
    // Taking off the pen's half pixel gives the same `top` that place() uses, so the glyph and
    // title rise together with the children.
    const double top = card.top() - 0.5;
    paintAppIcon(p, QRectF(kPadX, top + kPad, kIcon, kIcon), m_icon, kIcon, argb(c.muted));
    const double titleH = lineHeight(titleStyle());
    // The title's room ends 8 px before the dot, which is why paintEvent puts the dot's x into the
    // cache key.
    const double right = m_dot ? m_dot->geometry().left() - 8 : width() - kPadX;
    drawText(p, QRectF(kPadX + kIcon + 8, top + kPad + (kIcon - titleH) / 2, std::max(0.0, right - kPadX - kIcon - 8), titleH),
             m_title, titleStyle(), argb(c.muted));
}

void Glance::setHovered(bool on)
{
    if (on == m_hovered)
        return;
    m_hovered = on;
    m_rise.animateTo(on ? 1 : 0, now());
    m_frames.start();
}

void Glance::enterEvent(QEnterEvent *)
{
    setHovered(true);
}

void Glance::leaveEvent(QEvent *)
{
    m_click.cancel();
    setHovered(false);
}

void Glance::mousePressEvent(QMouseEvent *e)
{
    m_click.press(e);
}

void Glance::mouseReleaseEvent(QMouseEvent *e)
{
    if (m_click.release(e, this) && m_onTap)
        m_onTap();
}

void Glance::keyPressEvent(QKeyEvent *e)
{
    if (isActivationKey(e) && m_onTap)
        m_onTap();
    else
        PaintedView::keyPressEvent(e);
}

void Glance::hideEvent(QHideEvent *)
{
    m_hovered = false;
    m_rise.set(0);
    m_frames.stop();
    // The rise has just dropped to 0 and no further frame will come, so the children are moved
    // back here.
    place();
}

void Glance::changeEvent(QEvent *e)
{
    // The dot holds its colours; a new theme gives it new ones.
    if (e->type() == QEvent::PaletteChange && m_dot)
        makeDot(), place();
    PaintedView::changeEvent(e);
}

// ---- GlanceCards ----

GlanceCards::GlanceCards(ProviderContainer &container, QWidget *parent)
    : QWidget(parent), m_container(container), m_grid(new QGridLayout(this))
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(14);
    m_grid->setVerticalSpacing(14);
    struct Spec {
        const char *title;
        AppIcon icon;
        ShellTab tab;
    };
    // refresh() pairs cards with contents by index, so this order has to match the order of the
    // glanceCards() result.
    const Spec specs[] = {{"Devices", AppIcons::camera, ShellTab::devices},
                          {"Routes", AppIcons::hddStack, ShellTab::routes},
                          {"Receive", AppIcons::inbox, ShellTab::receive},
                          {"Last transfer", AppIcons::send, ShellTab::activity}};
    for (int i = 0; i < 4; ++i) {
        // Copied for the lambda, which outlives both the loop and the table.
        const ShellTab tab = specs[i].tab;
        auto *card = new Glance(QString::fromLatin1(specs[i].title), specs[i].icon,
                                [this, tab] { goToTab(m_container, tab); });
        card->setObjectName(QStringLiteral("glance%1").arg(i));
        m_cards[static_cast<std::size_t>(i)] = card;
        // The last duration grows by 60 ms from card to card: 480, 540, 600 and 660.
        m_reveals[static_cast<std::size_t>(i)] = new Reveal(card, {}, milliseconds(240), 10, milliseconds(480 + 60 * i));
    }
    // Needs the entrances made above. m_perRow starts at 0, so this first call is not taken for a
    // repetition.
    setPerRow(4);

    m_sources = container.watch(explorerSourcesProvider);
    m_targets = container.watch(targetsProvider);
    m_server = container.watch(serverProvider);
    m_history = container.watch(historyProvider);
    for (ProviderBase *p : std::initializer_list<ProviderBase *>{m_sources.get(), m_targets.get(), m_server.get(),
                                                                 m_history.get()})
        connect(p, &ProviderBase::changed, this, &GlanceCards::refresh);
    // All four watches must be set by now, because refresh() reads each of them.
    refresh();
}

void GlanceCards::setPerRow(int perRow)
{
    if (perRow == m_perRow)
        return;
    m_perRow = perRow;
    // Removing a widget from the grid neither deletes nor hides it; it is added again below.
    for (Reveal *r : m_reveals)
        m_grid->removeWidget(r);
    // Columns beyond the row length lose their stretch. Otherwise columns 2 and 3 would still
    // claim width after a change from four cards to two.
    for (int c = 0; c < 4; ++c)
        m_grid->setColumnStretch(c, c < perRow ? 1 : 0);
    // The last card, index 3, goes to row 0, column 3 with four to a row, and to row 1, column 1
    // with two.
    for (int i = 0; i < 4; ++i)
        m_grid->addWidget(m_reveals[static_cast<std::size_t>(i)], i / perRow, i % perRow);
}

void GlanceCards::refresh()
{
    const auto cards =
        glanceCards(m_sources->state(), m_targets->state(), m_server->state(), m_history->state());
    for (int i = 0; i < 4; ++i)
        m_cards[static_cast<std::size_t>(i)]->setCard(cards[static_cast<std::size_t>(i)]);
    Q_EMIT refreshed();
}

} // namespace mv
