/*
 * Lays out the strip of labels, buttons and the column toggle, and keeps it in step with the pager
 * and the selection. Both report changes to refresh(), which reads their current state afresh and
 * updates every label and button that depends on it, so no counts are stored here. Clicks go the
 * other way, out through the callbacks in Actions.
 */
#include "app/ui/albums/grid_toolbar.h"

#include "app/state/albums/album_pager.h"
#include "app/state/albums/selection_controller.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include <iterator>

namespace mv {
namespace {

// A small text button; without an action it is drawn at 40 % and does nothing.
QPushButton *smallButton(const QString &label, std::function<void()> action)
{
    auto *button = new QPushButton(label);
    button->setProperty("variant", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(appFont(AppText::labelStrong));
    button->setStyleSheet(QStringLiteral("QPushButton { min-height: 30px; padding: 0 10px; }"));
    // The button is also the connection's context, so the connection ends with it. The check
    // matters because calling an empty std::function throws.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    // Fully opaque until it has nothing to do (the effect's own default is 70 %).
    auto *fade = new QGraphicsOpacityEffect(button);
    fade->setOpacity(1.0);
    button->setGraphicsEffect(fade);
    return button;
}

// Only for buttons made by smallButton(): the cast is unchecked and relies on the opacity effect
// installed there.
void setActive(QPushButton *button, bool active)
{
    button->setEnabled(active);
    static_cast<QGraphicsOpacityEffect *>(button->graphicsEffect())->setOpacity(active ? 1.0 : 0.4);
}

// A short vertical line between the total and the selection.
class ShortDivider : public PaintedView {
public:
    // The 1 px line sits at x = 8 of 17, which leaves 8 px on either side.
    ShortDivider()
    {
        setFixedSize(17, 18);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRectF(8, 0, 1, height()), argb(colors().divider));
    }
};

} // namespace

GridToolbar::GridToolbar(AlbumPager *pager, SelectionController *selection, int density, Actions actions,
                         QWidget *parent)
    : PaintedView(parent), m_pager(pager), m_selection(selection)
{
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the children off the line that paintEvent() draws on the last
    // pixel row.
    row->setContentsMargins(16, 0, 12, 1);
    row->setSpacing(6);
    // The figure in the text colour: it is what the line says, "items" names it.
    m_total = new MonoLabel(QStringLiteral("0"));
    m_total->strong(true).role(&AppPalette::text);
    row->addWidget(m_total);
    m_items = new TextLabel(QStringLiteral("items"), AppText::label, &AppPalette::muted);
    row->addWidget(m_items);
    m_separator = new ShortDivider;
    row->addWidget(m_separator);
    m_selected = new TextLabel(QString(), AppText::labelStrong, &AppPalette::accent);
    row->addWidget(m_selected);
    row->addStretch(1);
    m_all = smallButton(QStringLiteral("All"), std::move(actions.all));
    m_new = smallButton(QStringLiteral("New"), std::move(actions.fresh));
    m_clear = smallButton(QStringLiteral("Clear"), std::move(actions.clear));
    row->addWidget(m_all);
    row->addWidget(m_new);
    row->addWidget(m_clear);
    row->addSpacing(8);
    // Index 1, four columns, is the fallback for a density that is not in the list; a density of 6
    // gives index 2.
    int selected = 1;
    for (int i = 0; i < static_cast<int>(std::size(kDensities)); ++i) {
        if (kDensities[i] == density)
            selected = i;
    }
    // The labels have to keep the order of kDensities, since one index serves both.
    m_density = new SegmentedButton({QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("6")}, selected,
                                    [this, onDensity = std::move(actions.density)](int index) {
                                        // The toggle is moved here, before the callback hears of
                                        // it; picking index 2 then reports a density of 6.
                                        m_density->setSelected(index);
                                        if (onDensity)
                                            onDensity(kDensities[index]);
                                    });
    m_density->setToolTip(QStringLiteral("Columns"));
    row->addWidget(m_density);

    connect(m_pager, &AlbumPager::changed, this, &GridToolbar::refresh);
    connect(m_selection, &ProviderBase::changed, this, &GridToolbar::refresh);
    // The signals announce only later changes, so the first state is filled in by hand.
    refresh();
}

// Defined here because turning a MonoLabel pointer into a TextLabel pointer needs the full class,
// which the header only declares.
TextLabel *GridToolbar::totalLabel() const
{
    return m_total;
}

// Put together from the labels themselves, so it matches what is on screen, such as "1 item" or
// "12 items".
QString GridToolbar::totalText() const
{
    return m_total->text() + QLatin1Char(' ') + m_items->text();
}

QString GridToolbar::selectedText() const
{
    return m_selected->text();
}

void GridToolbar::refresh()
{
    const qint64 total = m_pager->total();
    m_total->setText(QString::number(total));
    m_items->setText(total == 1 ? QStringLiteral("item") : QStringLiteral("items"));
    const qsizetype selected = m_selection->state().size();
    QString selectedLabel;
    if (selected > 0)
        selectedLabel = QStringLiteral("%1 selected").arg(selected);
    m_selected->setText(selectedLabel);
    // The selection's label, its divider and "Clear" come and go together; hidden widgets take no
    // room in the layout.
    m_selected->setVisible(selected > 0);
    m_separator->setVisible(selected > 0);
    // Depends on the assets loaded so far, not on the total: with a total of 50 and nothing
    // loaded, "All" and "New" stay dimmed.
    const bool loaded = !m_pager->assets().isEmpty();
    setActive(m_all, loaded);
    setActive(m_new, loaded);
    m_clear->setVisible(selected > 0);
}

void GridToolbar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Draws the bottom edge on the last pixel row, the one the layout's margin leaves free.
    p.fillRect(QRect(0, height() - 1, width(), 1), argb(colors().divider));
}

} // namespace mv
