/*
 * Draws the rows that lead to the destination editor and pushes the editor's page when one is
 * activated. A click or an activation key ends in open(), which asks the shared slot for a page
 * and hands it to the root navigator. Enter and leave events move one hover amount between 0 and
 * 1, and paintRow derives its colours and the arrow's place from that amount.
 */
#include "app/ui/home/home_destination_rows.h"

#include "app/core/log.h"
#include "app/ui/widgets/stock.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace mv {

namespace {

constexpr double kTile = 38, kArrow = 16;

} // namespace

TargetEditorPage &targetEditorPageSlot()
{
    // One slot serves the whole process. It is handed out by reference, so assigning to the result
    // fills it for later calls.
    static TargetEditorPage slot;
    return slot;
}

DestinationRow::DestinationRow(AppIcon icon, const QString &title, const QString &subtitle, TargetKind kind, bool last,
                               QWidget *parent)
    : PaintedView(parent), m_icon(icon), m_title(title), m_subtitle(subtitle), m_kind(kind), m_last(last),
      m_frames(this, [this](std::int64_t now) {
          if (!m_hover.running(now))
              m_frames.stop();
          update();
      })
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize DestinationRow::sizeHint() const
{
    return {360, kHeight};
}

QSize DestinationRow::minimumSizeHint() const
{
    return {160, kHeight};
}

void DestinationRow::open()
{
    const TargetEditorPage &makePage = targetEditorPageSlot();
    Navigator *navigator = rootNavigator(this);
    QWidget *page = nullptr;
    const TransferTarget blank = TransferTarget::blank(m_kind);
    if (makePage && navigator)
        page = makePage(blank);
    // Three cases end here: the slot is empty, the row has no root navigator, or the slot's
    // function returned null. Nothing has been pushed in any of them.
    if (!page) {
        Log::w(QStringLiteral("home"), QStringLiteral("destination editor not available"));
        SnackBarHost::of(this)->show(QStringLiteral("The destination editor isn\u2019t available yet"));
        return;
    }
    // The editor saves or drops the destination itself; its answer is not needed here.
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page, QStringLiteral("New route"));
    Q_UNUSED(pushed);
}

void DestinationRow::paintEvent(QPaintEvent *)
{
    const double h = m_hover.value(now());
    QPainter p(this);
    // At rest (either end of the hover) the row is a picture kept from before.
    if (h == 0 || h == 1)
        m_cache.draw(p, this, QString::number(h), [&](QPainter &q) { paintRow(q, h); });
    else
        paintRow(p, h);
}

void DestinationRow::paintRow(QPainter &p, double h)
{
    const AppPalette &c = colors();
    p.setRenderHint(QPainter::Antialiasing);

    // The tile: raised without an edge at rest, the highest colour with an outline
    // edge while hovered.
    const QRectF tile(0.5, (height() - kTile) / 2 + 0.5, kTile - 1, kTile - 1);
    QColor edge = argb(c.outline);
    // The edge fades in with the hover: at 0.5 it has half of the outline colour's own alpha.
    edge.setAlphaF(edge.alphaF() * h);
    p.setPen(h > 0 ? QPen(edge, 1) : Qt::NoPen);
    p.setBrush(blend(argb(c.raised), argb(c.highest), h));
    p.drawRoundedRect(tile, 0.3 * kTile, 0.3 * kTile);
    paintAppIcon(p, QRectF(0, (height() - kTile) / 2, kTile, kTile), m_icon, 0.46 * kTile,
                 blend(argb(c.muted), argb(c.text), h));

    // The arrow slides a quarter of its width to the right.
    const double arrowX = width() - kArrow - 4 + h * kArrow / 4;
    paintAppIcon(p, QRectF(arrowX, (height() - kArrow) / 2, kArrow, kArrow), AppIcons::arrowRight, kArrow,
                 blend(argb(c.faint), argb(c.text), h));

    // In a row 360 wide the text starts at 52. The arrow stands at 340 at rest and at 344 when
    // hovered, so the text gets 278 and then 282 pixels. In a very narrow row the width stops at 0
    // instead of turning negative.
    const double textX = kTile + 14, textW = std::max(0.0, arrowX - 10 - textX);
    const double titleH = lineHeight(AppText::rowTitle), subH = lineHeight(AppText::small);
    // Title, a gap of 2 and subtitle are centred as one block.
    const double top = (height() - titleH - subH - 2) / 2;
    drawText(p, QRectF(textX, top, textW, titleH), m_title, AppText::rowTitle, argb(c.text));
    drawText(p, QRectF(textX, top + titleH + 2, textW, subH), m_subtitle, AppText::small, argb(c.muted));

    if (!m_last) {
        // The divider is one pixel high; without antialiasing it is not spread over two rows of
        // pixels.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(argb(c.divider), 1));
        p.drawLine(QPointF(textX, height() - 0.5), QPointF(width(), height() - 0.5));
    }
}

void DestinationRow::setHovered(bool on)
{
    // A repeated enter or leave must not start the animation anew.
    if (on == m_hovered)
        return;
    m_hovered = on;
    m_hover.animateTo(on ? 1 : 0, now());
    m_frames.start();
    update();
}

void DestinationRow::enterEvent(QEnterEvent *)
{
    setHovered(true);
}

void DestinationRow::leaveEvent(QEvent *)
{
    // A press does not outlast the pointer's leaving, so a release that comes after it opens
    // nothing.
    m_click.cancel();
    setHovered(false);
}

void DestinationRow::mousePressEvent(QMouseEvent *e)
{
    m_click.press(e);
}

void DestinationRow::mouseReleaseEvent(QMouseEvent *e)
{
    if (m_click.release(e, this))
        open();
}

void DestinationRow::keyPressEvent(QKeyEvent *e)
{
    if (isActivationKey(e))
        open();
    else
        PaintedView::keyPressEvent(e);
}

void DestinationRow::hideEvent(QHideEvent *)
{
    // Hidden under the pointer, the row leaves its hover state at once.
    m_hovered = false;
    // Set without animation, since the frames stop here and would not carry the hover back to 0.
    m_hover.set(0);
    m_frames.stop();
}

QList<DestinationRow *> makeDestinationRows()
{
    // The rows are made without a parent, so the caller has to place them in a layout. Only the
    // last one passes true for `last`, which leaves out the divider beneath it. Each row stands
    // for several services but opens the editor on a single kind, such as s3 for cloud storage.
    QList<DestinationRow *> rows{
        new DestinationRow(AppIcons::cloud, QStringLiteral("Cloud storage"), QStringLiteral("S3 \u00B7 Dropbox \u00B7 WebDAV"),
                           TargetKind::s3, false),
        new DestinationRow(AppIcons::hddStack, QStringLiteral("Network storage"), QStringLiteral("NAS \u00B7 SFTP \u00B7 FTP"),
                           TargetKind::sftp, false),
        new DestinationRow(AppIcons::phone, QStringLiteral("Another phone"), QStringLiteral("Murnavelle \u00B7 Wi-Fi"),
                           TargetKind::peer, true)};
    return rows;
}

} // namespace mv
