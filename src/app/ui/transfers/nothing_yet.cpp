/*
 * Builds the page that stands in for an empty activity list: a scene, texts, four step cards and
 * two buttons in one centred column. Heights come from the bottom up: EmptyColumn asks its
 * children how tall they are at a width, StepGrid answers from its cards, and StepContent measures
 * its wrapped text. EmptyColumn and StepGrid use no layout; in both, one place() function walks
 * the children and moves them only when apply is set, so the same arithmetic serves measuring and
 * placing. A click on a button passes a tab to the caller's goToTab.
 */
#include "app/ui/transfers/nothing_yet.h"

#include "app/core/platform_texts.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/painted_icons.h"
#include "app/ui/widgets/velle_scene.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

constexpr char16_t kUsbStep = 0xe1e0, kChecklist = 0xe065, kMoveDown = 0xe5db, kVerified = 0xe8e8, kDevices = 0xe1b1,
                   kGrid = 0xe8f0;

// A step card's content, painted: the tile and number, the title, and the text wrapped
// to the card's width.
class StepContent : public PaintedView {
public:
    StepContent(QString number, KitIcon icon, QString title, QString text)
        : m_number(std::move(number)), m_icon(std::move(icon)), m_title(std::move(title)), m_text(std::move(text))
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The policy flag and hasHeightForWidth() say the same thing, so code that asks either one
        // learns that the height follows from the width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        // Adds up the parts that paintEvent() stacks, rounded up so that a fraction does not cut
        // the last line. With a title 20 high and a text 51.2 high: 42 + 20 + 6 + 51.2 = 119.2, so
        // 120. An offset changed here has to change in paintEvent() too.
        return int(std::ceil(kTextTop + lineHeight(titleStyle()) + kGap + bodyHeight(w)));
    }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppPalette &c = colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintIconTile(p, QRectF(0, 0, kTile, kTile), m_icon, c.accent, c);
        const TextStyle number = AppText::label.withSize(9);
        // The number sits at the right edge because its box starts nw before it; the 1 is slack
        // over the measured width.
        const double nw = measureText(m_number, number).width() + 1;
        drawText(p, QRectF(width() - nw, 0, nw, lineHeight(number)), m_number, number, argb(c.faint));
        const double th = lineHeight(titleStyle());
        drawText(p, QRectF(0, kTextTop, width(), th), m_title, titleStyle(), argb(c.text));
        drawText(p, QRectF(0, kTextTop + th + kGap, width(), bodyHeight(width())), m_text, bodyStyle(), argb(c.faint),
                 0);
    }

private:
    static constexpr double kTile = 30, kTextTop = kTile + 12, kGap = 6;
    static TextStyle titleStyle() { return AppText::title.withSize(15).withWeight(600); }
    static TextStyle bodyStyle() { return AppText::body.withSize(13); }
    // Serves both the height the content asks for and the box its text is painted in, so the two
    // agree. A width of 0 or less is measured as 1.
    double bodyHeight(int w) const { return measureText(m_text, bodyStyle(), std::max(1, w), 0).height(); }
    QString m_number;
    KitIcon m_icon;
    QString m_title, m_text;
};

// The column of the introduction: centred, at most 760 wide, its children one under
// another, each as tall as it needs at that width.
class EmptyColumn : public QWidget {
public:
    // Becomes the children's parent, so they are deleted with the column. Entry i of gaps is the
    // space below child i.
    EmptyColumn(const QList<QWidget *> &children, QList<int> gaps) : m_children(children), m_gaps(std::move(gaps))
    {
        for (QWidget *c : m_children)
            c->setParent(this);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return place(w, 0, false) + 2 * kPad; }
    QSize sizeHint() const override { return {760, heightForWidth(760)}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // Measures first, since the top depends on the total height, then places. In a height of
        // 800, children 600 high start at (800 − 600) / 2 = 100; in 620 the half is only 10, so
        // they start at kPad, 28.
        const int w = inner(width());
        const int h = place(w, 0, false);
        place(w, std::max(kPad, (height() - h) / 2), true);
    }

private:
    static constexpr int kPad = 28;
    // A column widget 900 wide gives 760, which place() starts at x = (900 − 760) / 2 = 70; one
    // 400 wide gives 344 at x = 28. The lower bound of 1 keeps the width positive when the padding
    // takes up everything.
    static int inner(int w) { return std::clamp(w - 2 * kPad, 1, 760); }
    int place(int w, int top, bool apply) const
    {
        const int x = (width() - w) / 2;
        int y = top;
        for (int i = 0; i < m_children.size(); ++i) {
            QWidget *c = m_children[i];
            const int h = c->hasHeightForWidth() ? c->heightForWidth(w) : c->sizeHint().height();
            if (apply)
                c->setGeometry(x, y, w, h);
            // value() answers 0 past the end of the list, so a missing gap means no space. The gap
            // after the last child counts towards the height too.
            y += h + m_gaps.value(i);
        }
        return y - top;
    }
    QList<QWidget *> m_children;
    QList<int> m_gaps;
};

} // namespace

StepGrid::StepGrid(QWidget *parent) : QWidget(parent)
{
    const struct {
        const char *number;
        IconGlyph icon;
        QString title, text;
    } steps[] = {
        {"01", kUsbStep, QStringLiteral("Plug in"), platform_texts::kStepPlugIn.toString()},
        {"02", kChecklist, QStringLiteral("Pick"), QStringLiteral("Everything, a day, or a handful. Drag a box over the grid.")},
        {"03", kMoveDown, QStringLiteral("Send"),
         QStringLiteral("To a drive, a NAS, the cloud or a phone \u2014 read once, written everywhere.")},
        {"04", kVerified, QStringLiteral("Verified"),
         QStringLiteral("Every copy is read back and hashed. Green means safe to wipe the card.")},
    };
    // m_cards and m_lifts grow together, so an index means the same step in both; place() relies
    // on that.
    for (const auto &s : steps) {
        auto *card = new AppCard(new StepContent(QString::fromLatin1(s.number), s.icon, s.title, s.text),
                                 QMargins(14, 14, 14, 14));
        auto *lift = new HoverLift(card, 1.02, this);
        m_cards << card;
        m_lifts << lift;
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int StepGrid::place(int width, bool apply) const
{
    const int columns = columnsFor(width);
    // Width 600 gives four columns of (600 − 36) / 4 = 141, width 400 two of (400 − 12) / 2 = 194.
    // The fraction is kept for the positions: at 610 a card is 143.5, set 143 wide, and the
    // columns start at 0, 156, 311 and 467, so rounding does not add up along the row.
    const double cardW = (width - (columns - 1) * kGap) / double(columns);
    int y = 0;
    for (int first = 0; first < m_cards.size(); first += columns) {
        int rowH = 0;
        // A row is as high as its tallest card, measured at the same whole width the cards get
        // below. The min() ends a last row that is not full.
        for (int i = first; i < std::min<int>(first + columns, m_cards.size()); ++i)
            rowH = std::max(rowH, m_cards[i]->heightForWidth(int(cardW)));
        if (apply) {
            for (int i = first; i < std::min<int>(first + columns, m_cards.size()); ++i) {
                QWidget *lift = m_lifts[i];
                // The lift keeps room around its card for the growth on hover.
                const QSize room = (lift->sizeHint() - m_cards[i]->sizeHint()) / 2;
                const double x = (i - first) * (cardW + kGap);
                m_cards[i]->setFixedSize(int(cardW), rowH);
                // Moving the lift out by its room on every side puts the card, not the lift, on
                // the grid lines.
                lift->setGeometry(QRect(int(std::lround(x)) - room.width(), y - room.height(),
                                        int(cardW) + 2 * room.width(), rowH + 2 * room.height()));
            }
        }
        y += rowH + kGap;
    }
    // The loop adds a gap after the last row too, which comes off here; without cards, max() turns
    // −12 into 0.
    return std::max(0, y - kGap);
}

int StepGrid::heightForWidth(int w) const { return place(w, false); }

QSize StepGrid::sizeHint() const { return {600, heightForWidth(600)}; }

void StepGrid::resizeEvent(QResizeEvent *e) { place(e->size().width(), true); }

// Both click handlers keep a copy of goToTab. It must not be empty, since calling an empty
// std::function throws.
NothingYet::NothingYet(std::function<void(ShellTab)> goToTab, QWidget *parent) : PaintedView(parent)
{
    auto *eyebrow = new MonoLabel(QStringLiteral("No activity"));
    auto *title = new TextLabel(QStringLiteral("Nothing sent yet"), AppText::display.withSize(30).withWeight(700),
                                &AppPalette::text);
    title->setMaxLines(0);
    auto *body = new TextLabel(QStringLiteral("Every run lands here: what went, what was skipped, how long it took, "
                                              "and the report that proves each copy."),
                               AppText::body, &AppPalette::muted);
    body->setMaxLines(0);
    m_steps = new StepGrid;

    m_devices = new QPushButton(QStringLiteral("Open Devices"));
    m_library = new QPushButton(QStringLiteral("Open Library"));
    m_library->setProperty("variant", QStringLiteral("outlined"));
    // Icons with their gap to the text, in the colours of the theme the buttons stand in.
    setButtonIcon(m_devices, kDevices, &AppPalette::onAccent);
    setButtonIcon(m_library, kGrid, &AppPalette::text);
    connect(m_devices, &QPushButton::clicked, this, [goToTab] { goToTab(ShellTab::devices); });
    connect(m_library, &QPushButton::clicked, this, [goToTab] { goToTab(ShellTab::library); });
    auto *buttons = new QWidget;
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(10);
    buttonRow->addWidget(new PressScale(m_devices, 0.97));
    auto *library = new PressScale(m_library, 0.97);
    // Adding the wrapper to the row gives it a parent before setVisible() below; a widget shown
    // without one would open as a window of its own.
    buttonRow->addWidget(library);
    buttonRow->addStretch(1);
    // The shell leaves the Library tab out for now: a button to it would do nothing.
    library->setVisible(shellTabPosition(ShellTab::library) >= 0);

    const QList<QWidget *> children{new VelleScene(false, 150), eyebrow, title, body, m_steps, buttons};
    QList<QWidget *> reveals;
    for (Reveal *r : Stagger::list(children))
        reveals << r;
    // The gaps go by index: 18 under the scene, 24 above and below the steps, 0 under the buttons.
    // When a child is added or moved, this list has to follow.
    auto *column = new EmptyColumn(reveals, {18, 10, 10, 24, 24, 0});

    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the column follow the viewport's size; the resize is what makes EmptyColumn place its
    // children.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(column);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which turns the widget's background filling on.
    column->setAutoFillBackground(false);
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(scroll);
}

// Asks whether the button would show if this page did, so the answer holds before the page is on
// screen. It takes in the hidden wrapper as well as the button itself.
bool NothingYet::offersLibrary() const { return m_library->isVisibleTo(this); }

} // namespace mv
