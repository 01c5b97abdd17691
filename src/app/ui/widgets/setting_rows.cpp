// The kit's settings rows, and the column that limits a page's width.
#include "app/ui/widgets/kit.h"

#include "app/ui/widgets/kit_boxes.h"
#include "app/ui/widgets/stock.h"

#include <QEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace mv {

using kit::column;
using kit::row;

// ---- Settings rows ----

SettingTile::SettingTile(KitIcon icon, const QString &title, const QString &subtitle, std::optional<QString> value,
                         QWidget *trailing, std::function<void()> onTap, bool danger, QWidget *parent)
    : InkView(parent)
{
    // The row reads left to right: icon, text column, then at most one kind of trailing content.
    // Widgets added to the layout become children of the row, which then owns them, `trailing`
    // included.
    auto *lay = row(this, 20, 13, 20, 13);
    lay->addWidget(new IconView(std::move(icon), 18, danger ? &AppPalette::danger : &AppPalette::faint), 0, Qt::AlignVCenter);
    lay->addSpacing(14);
    auto *col = column();
    // Kept before setSubtitle() runs, since that adds the gap and the label to this column.
    m_texts = col;
    col->addWidget(new TextLabel(title, AppText::rowTitle.withWeight(500), danger ? &AppPalette::danger : &AppPalette::text));
    setSubtitle(subtitle);
    lay->addLayout(col, 1);
    // The first that applies: the trailing view; the value (with a chevron when
    // tappable); a chevron alone.
    if (trailing) {
        // With a trailing view the value is ignored and no chevron is drawn, though onTap is still
        // installed below.
        m_trailing = trailing;
        lay->addWidget(trailing, 0, Qt::AlignVCenter);
    } else if (value) {
        lay->addSpacing(12);
        auto *v = new MonoValue(*value, std::nullopt, 11.5);
        v->setRole(&AppPalette::muted);
        m_value = v;
        lay->addWidget(v, 0, Qt::AlignVCenter);
        if (onTap) {
            lay->addSpacing(6);
            m_chevron = new IconView(Icons::chevronRight, 17, &AppPalette::faint);
            lay->addWidget(m_chevron, 0, Qt::AlignVCenter);
        }
    } else if (onTap) {
        m_chevron = new IconView(Icons::chevronRight, 17, &AppPalette::faint);
        lay->addWidget(m_chevron, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Moved only at the end: the branches above test onTap to decide on the chevron, and a
    // moved-from function could read as empty.
    setOnTap(std::move(onTap));
}

// The gap and label are made on the first non-empty subtitle and kept from then on. An empty
// subtitle hides the label and closes the gap, so the title stands alone in the column without the
// widgets being rebuilt.
void SettingTile::setSubtitle(const QString &subtitle)
{
    if (subtitle.isEmpty()) {
        if (m_subtitle) {
            m_subtitle->hide();
            m_subtitleGap->changeSize(0, 0);
            // A spacer's changed size is not noticed by its layout until the layout is
            // invalidated.
            m_texts->invalidate();
        }
        return;
    }
    if (!m_subtitle) {
        m_subtitleGap = new QSpacerItem(0, 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_texts->addItem(m_subtitleGap);
        m_subtitle = new TextLabel(subtitle, AppText::small.withSize(12.5), &AppPalette::faint);
        m_subtitle->setMaxLines(0);
        m_texts->addWidget(m_subtitle);
        return;
    }
    // subtitle() gives an empty string while the label is hidden, so setting "A", then nothing,
    // then "A" again gets past this test and shows the label once more.
    if (subtitle == this->subtitle())
        return;
    m_subtitleGap->changeSize(0, 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_subtitle->setText(subtitle);
    if (m_subtitle->isHidden())
        m_subtitle->show();
    m_texts->invalidate();
}

// Reports what is shown, not what the label last held: a hidden label still keeps its old text.
QString SettingTile::subtitle() const { return m_subtitle && !m_subtitle->isHidden() ? m_subtitle->text() : QString(); }

SettingSwitch::SettingSwitch(KitIcon icon, const QString &title, const QString &subtitle, bool value,
                             std::function<void(bool)> onChanged, QWidget *parent)
    : SettingTile(std::move(icon), title, subtitle, std::nullopt, new Switch(value), {}, false, parent), m_on(value),
      m_onChanged(std::move(onChanged))
{
    // The switch was made in the call to the base constructor, which put it in the row's layout,
    // so by now it can be found among the children.
    m_switch = findChild<Switch *>();
    // The row is the control the keyboard reaches; its switch shows the value.
    m_switch->setFocusPolicy(Qt::NoFocus);
    // The switch and the row both ask for the opposite of the value shown.
    m_switch->setOnToggled([this](bool on) {
        if (m_onChanged)
            m_onChanged(on);
    });
    // m_on changes only in setValue(), so a tap is a request. If the owner does not answer with
    // setValue(), the row keeps showing the old value and the next tap asks for the same one.
    setOnTap([this] {
        if (m_onChanged)
            m_onChanged(!m_on);
    });
}

// Updates the row's copy and the switch together; both must agree, since each works out its own
// opposite value. It does not call m_onChanged, so an owner can call it from that handler without
// a loop.
void SettingSwitch::setValue(bool on)
{
    m_on = on;
    m_switch->setOn(on);
}

SettingNote::SettingNote(const QString &text, QWidget *parent) : PaintedView(parent)
{
    auto *lay = row(this, 50, 0, 20, 12);
    auto *t = new TextLabel(text, AppText::small.withSize(12.5), &AppPalette::faint);
    t->setMaxLines(0);
    lay->addWidget(t);
}

// ---- DividerLine ----

DividerLine::DividerLine(Qt::Orientation orientation, QWidget *parent) : PaintedView(parent)
{
    // The line is one pixel thick across its orientation and takes whatever length the layout
    // gives along it.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void DividerLine::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), argb(colors().divider));
}

// ---- ContentWidth ----

ContentWidth::ContentWidth(QWidget *child, int maxWidth, QWidget *parent)
    : QWidget(parent), m_child(child), m_maxWidth(std::max(0, maxWidth))
{
    if (m_child)
        m_child->setParent(this);
    // Its height follows the width it is given (a scroll area asks so).
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

QSize ContentWidth::sizeHint() const
{
    if (!m_child)
        return {0, 0};
    const QSize s = m_child->sizeHint();
    return {std::min(s.width(), m_maxWidth), s.height()};
}

int ContentWidth::heightForWidth(int w) const
{
    if (!m_child)
        return 0;
    // Measures the child at the width place() will give it: with a maximum of 600, a width of 900
    // asks for the height at 600.
    const int cw = std::min(w, m_maxWidth);
    return m_child->hasHeightForWidth() ? m_child->heightForWidth(cw) : m_child->sizeHint().height();
}

bool ContentWidth::event(QEvent *e)
{
    // The child is placed by hand, so its layout's news come here: a field that grows
    // (an error under it, a result shown) makes the column taller.
    if (e->type() == QEvent::LayoutRequest) {
        // Tells the layout above that the wanted height may differ, then places the child at once
        // in the present size, because no resize follows if that size stays the same.
        updateGeometry();
        place();
    }
    return QWidget::event(e);
}

void ContentWidth::resizeEvent(QResizeEvent *)
{
    place();
}

void ContentWidth::place()
{
    if (!m_child)
        return;
    // With 900 available and a maximum of 600 the child is 600 wide and starts at x 150. A
    // narrower column gives it the full width at x 0.
    const int w = std::min(width(), m_maxWidth);
    // A child whose height depends on its width gets no more than it asks for and stays at the
    // top; another child fills the height.
    const int h = m_child->hasHeightForWidth() ? std::min(height(), m_child->heightForWidth(w)) : height();
    // A height of 0 or less, such as the -1 Qt uses for no preference, falls back to the full
    // height.
    m_child->setGeometry((width() - w) / 2, 0, w, std::max(h, 0) ? h : height());
}

} // namespace mv
