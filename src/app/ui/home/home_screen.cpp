/*
 * Builds the Home page: a greeting, a status column beside a pitch column, and the glance cards,
 * in a scroll view over moving glows. Provider changes reach the columns and cards, which update
 * themselves and then have the screen renew its greeting. Width travels the other way: the scroll
 * view sizes Page, Page tells the content column its width, and the callback set by HomeScreen
 * picks the arrangement before the height is measured. Texts drawn here by hand go through paint
 * caches, and the accessors at the end read from the parts collected in one struct.
 */
#include "app/ui/home/home_screen.h"

#include "app/core/platform_texts.h"
#include "app/state/home/home_summary.h"
#include "app/state/shell/shell_job.h"
#include "app/ui/home/click_tracker.h"
#include "app/ui/home/fade_text.h"
#include "app/ui/home/home_destination_rows.h"
#include "app/ui/home/home_glance.h"
#include "app/ui/home/paint_cache.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/velle_scene.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>

#include <cmath>

namespace mv {

using std::chrono::milliseconds;

namespace {

// kWide is compared with the column's width, without the page's padding: the columns stand side by
// side from a page width of 900 + 2 * 28 = 956.
constexpr int kColumnMax = 1180, kWide = 900, kPagePad = 28;

// Text that runs an action when clicked.
class ClickText : public TextLabel {
public:
    ClickText(const QString &text, TextStyle style, ColorRole role, std::function<void()> onTap)
        : TextLabel(text, std::move(style), role), m_onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent *e) override { m_click.press(e); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (m_click.release(e, this) && m_onTap)
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
    ClickTracker m_click;
};

// A short rule before the greeting.
class Rule : public PaintedView {
public:
    Rule() { setFixedSize(28, 12); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRectF(0, height() / 2.0 - 0.5, width(), 1), argb(colors().divider));
    }
};

// A thin line between the two columns.
class Divider : public PaintedView {
public:
    Divider() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), argb(colors().divider)); }
};

// The link line: an arrow nudged to the left now and then, the link word in bold
// and the rest faint, wrapping as one paragraph. A click anywhere on it runs it.
class LinkLine : public PaintedView {
public:
    explicit LinkLine(std::function<void()> onTap) : m_onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
        m_icon = new IconView(AppIcons::arrowLeft, kArrow, &AppPalette::faint);
        m_icon->setFixedSize(kArrow, kArrow);
        m_arrow = new Nudge(m_icon, -3, milliseconds(2800), this);
        // A click on the arrow has to reach the line, which handles the whole area as one target.
        m_arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Nothing of the line is drawn under the arrow: its steps repaint it alone.
        m_arrow->setOpaqueOverBackground(true);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void set(const QString &word, const QString &rest, bool chosen)
    {
        // Set ahead of the early return, because the choice can change while both texts stay the
        // same.
        m_icon->setRole(chosen ? &AppPalette::success : &AppPalette::faint);
        if (word == m_word && rest == m_rest)
            return;
        m_word = word;
        m_rest = rest;
        // The new words may wrap to another number of lines, so the layout has to ask for the
        // height again.
        updateGeometry();
        update();
    }
    QString text() const { return m_word + m_rest; }
    QWidget *arrow() const { return m_arrow; }
    QSize sizeHint() const override { return {380, heightForWidth(380)}; }
    QSize minimumSizeHint() const override { return {120, heightForWidth(120)}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        QTextLayout layout;
        // Measured without a palette, since colours do not affect the height. The bold weight is
        // still applied because it changes where lines break.
        const double h = lay(layout, textWidth(w));
        return static_cast<int>(std::ceil(std::max<double>(h, kArrow + 2)));
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const int pad = 6; // room for the nudge
        // The arrow's widget is 22 wide and so ends 6 px before the text, which starts at kTextX.
        m_arrow->setGeometry(0, 1, kArrow + pad, kArrow);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The null character marks where the bold part ends. Without it "ab" + "c" and "a" + "bc"
        // would share a key although they are painted differently.
        m_cache.draw(p, this, m_word + QChar(0) + m_rest, [&](QPainter &q) {
            QTextLayout layout;
            // This is the same width heightForWidth() uses, so the painted lines break as they did
            // when the height was measured.
            lay(layout, textWidth(width()), &colors());
            q.setPen(argb(colors().faint));
            layout.draw(&q, QPointF(kTextX, 0));
        });
    }
    void mousePressEvent(QMouseEvent *e) override { m_click.press(e); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (m_click.release(e, this) && m_onTap)
            m_onTap();
    }

private:
    static constexpr int kArrow = 16, kTextX = 28;
    static double textWidth(int w) { return std::max(40, w - kTextX); }
    // Lays out the paragraph at `width`, coloured from `palette` when given; answers its
    // height.
    double lay(QTextLayout &layout, double width, const AppPalette *palette = nullptr) const
    {
        layout.setText(m_word + m_rest);
        layout.setFont(appFont(AppText::body));
        QTextOption option;
        // Breaks between words where possible, and inside a word only when it does not fit on a
        // line by itself.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QTextCharFormat word, rest;
        word.setFontWeight(QFont::Bold);
        if (palette) {
            word.setForeground(argb(palette->text));
            rest.setForeground(argb(palette->faint));
        }
        // Each range is a start and a length. With a word of 5 characters and a rest of 12, bold
        // covers 0 to 4 and the other format 5 to 16.
        layout.setFormats({{0, static_cast<int>(m_word.size()), word},
                           {static_cast<int>(m_word.size()), static_cast<int>(m_rest.size()), rest}});
        const double lh = lineHeight(AppText::body);
        double y = 0;
        layout.beginLayout();
        // createLine() gives an invalid line once the text is used up, which ends the loop.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides how much text the line takes, so it must be set before the height
            // is read and the next line is made.
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y + (lh - line.height()) / 2));
            y += lh;
        }
        layout.endLayout();
        return y;
    }
    std::function<void()> m_onTap;
    IconView *m_icon;
    Nudge *m_arrow;
    QString m_word, m_rest;
    ClickTracker m_click;
    PaintCache m_cache;
};

// "Murnavelle" in a gradient from the accent to the muted colour at 35 %, as large as
// fits up to its own size, never larger.
class ProductName : public PaintedView {
public:
    ProductName() { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); }
    QSize sizeHint() const override
    {
        const QSizeF s = measureText(text(), style());
        return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
    }
    QSize minimumSizeHint() const override { return {60, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        m_cache.draw(p, this, {}, [&](QPainter &q) { paintName(q); });
    }

private:
    // Paints the name as white letters on a transparent image, replaces the white with the
    // gradient and draws the result. Filling the gradient straight onto the widget would colour
    // the whole rectangle instead of the letters.
    void paintName(QPainter &out)
    {
        const QSizeF natural = measureText(text(), style());
        // A name 300 wide in a widget of 240 is drawn at 0.8; a wider widget leaves it at 1.
        const double k = natural.width() > 0 ? std::min(1.0, width() / natural.width()) : 1.0;
        const AppPalette &c = colors();
        // The image is sized in device pixels, twice the widget's size at a ratio of 2, so the
        // letters stay sharp. Setting the ratio below lets the painter go on using widget
        // coordinates.
        QImage mask(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        mask.setDevicePixelRatio(devicePixelRatioF());
        // A new QImage holds undefined pixels, and leftovers would show up as coloured spots.
        mask.fill(Qt::transparent);
        {
            // The inner block ends this painter before the image is drawn to the widget.
            QPainter m(&mask);
            m.setRenderHint(QPainter::Antialiasing);
            const double y = (height() - natural.height() * k) / 2;
            m.translate(0, y);
            m.scale(k, k);
            drawText(m, QRectF(QPointF(0, 0), natural), text(), style(), Qt::white);
            // Drops the shift and scale used for the letters, so that the gradient and the filled
            // rectangle are in widget coordinates.
            m.resetTransform();
            // SourceIn keeps the new colour only as far as the image already has alpha, that is,
            // inside the letters and their smoothed edges.
            m.setCompositionMode(QPainter::CompositionMode_SourceIn);
            // The gradient ends where the scaled text ends, so a short name in a wide column still
            // shows all of it.
            QLinearGradient g(0, 0, natural.width() * k, 0);
            QColor end = argb(c.muted);
            end.setAlphaF(0.35);
            g.setColorAt(0, argb(c.accent));
            g.setColorAt(1, end);
            m.fillRect(rect(), g);
        }
        out.drawImage(0, 0, mask);
    }
    static QString text() { return QStringLiteral("Murnavelle"); }
    static const TextStyle &style()
    {
        static const TextStyle s = AppText::display.withSize(46).withLetterSpacing(-1.4);
        return s;
    }
    PaintCache m_cache;
};

// The headline: "Off the card." / "Onto everything" / "you trust" then ".", the words
// muted and the closing "." in the text colour. It shrinks to fit a narrow column.
class Headline : public PaintedView {
public:
    Headline()
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // At 10'000 the scale is 1 as long as the text is narrower than that, which gives the full
    // height of three lines.
    QSize sizeHint() const override { return {static_cast<int>(std::ceil(natural())), heightForWidth(10'000)}; }
    QSize minimumSizeHint() const override { return {60, heightForWidth(60)}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        // Height shrinks along with the text: at half the natural width the three lines take half
        // their height. The 3 has to agree with the number of entries in words().
        return static_cast<int>(std::ceil(3 * lineHeight(style()) * scaleFor(w)));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter out(this);
        m_cache.draw(out, this, {}, [&](QPainter &p) { paintLines(p); });
    }

private:
    void paintLines(QPainter &p)
    {
        const AppPalette &c = colors();
        const double k = scaleFor(width());
        p.scale(k, k);
        const double lh = lineHeight(style());
        const QStringList lines = words();
        // Painted in unscaled coordinates, with rectangles far wider than the text so that no line
        // is cut; the painter's scale does the fitting.
        for (int i = 0; i < lines.size(); ++i)
            drawText(p, QRectF(0, i * lh, 10'000, lh), lines[i], style(), argb(c.muted));
        // The full stop is a separate text so that it can have its own colour. It starts at the
        // measured end of the third line.
        const double x = measureText(lines.last(), style()).width();
        drawText(p, QRectF(x, 2 * lh, 100, lh), QStringLiteral("."), style(), argb(c.text));
    }
    static QStringList words()
    {
        return {QStringLiteral("Off the card."), QStringLiteral("Onto everything"), QStringLiteral("you trust")};
    }
    static const TextStyle &style()
    {
        static const TextStyle s = AppText::display.withSize(34);
        return s;
    }
    static double natural()
    {
        double w = 0;
        for (const QString &line : words())
            w = std::max(w, measureText(line, style()).width());
        // Room for the full stop is added to the widest line, whichever that is, so the last line
        // fits with its stop at any scale.
        return w + measureText(QStringLiteral("."), style()).width();
    }
    static double scaleFor(int w)
    {
        const double n = natural();
        // Without a positive width there is nothing to divide by, and the text keeps its full
        // size.
        return n > 0 && w > 0 ? std::min(1.0, w / n) : 1.0;
    }
    PaintCache m_cache;
};

// The chosen source, the link into Devices and the add-destination rows. The
// entrance plays again whenever the title changes.
class StatusColumn : public QWidget {
public:
    explicit StatusColumn(ProviderContainer &container, std::function<void()> changed)
        : m_container(container), m_changed(std::move(changed))
    {
        m_title = new FadeText({}, AppText::display, &AppPalette::text, 2);
        m_title->setObjectName(QStringLiteral("homeTitle"));
        m_line = new FadeText({}, AppText::display, &AppPalette::muted, 2);
        m_link = new LinkLine([this] { openDevices(); });
        m_link->setObjectName(QStringLiteral("homeLink"));
        auto *label = new MonoLabel(QStringLiteral("Add a destination"));
        m_rows = makeDestinationRows();
        // The positions in this list decide the gaps below: 18 before the link (2), 30 before the
        // label (3) and 8 before the first row (4). Inserting an entry shifts them.
        QList<QWidget *> entries{m_title, m_line, m_link, label};
        for (DestinationRow *row : m_rows)
            entries << row;
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        m_entrances = Stagger::list(entries);
        for (int i = 0; i < m_entrances.size(); ++i) {
            if (i == 2)
                column->addSpacing(18);
            if (i == 3)
                column->addSpacing(30);
            if (i == 4)
                column->addSpacing(8);
            column->addWidget(m_entrances[i]);
        }
        column->addStretch(1);

        m_sources = container.watch(explorerSourcesProvider);
        connect(m_sources.get(), &ProviderBase::changed, this, [this] { refresh(); });
        // This first call also runs `changed`, while the constructor is still at work, so whatever
        // the callback touches has to exist before the column is made.
        refresh();
    }
    FadeText *title() const { return m_title; }
    FadeText *line() const { return m_line; }
    LinkLine *link() const { return m_link; }
    const QList<Reveal *> &entrances() const { return m_entrances; }
    const QList<DestinationRow *> &rows() const { return m_rows; }

private:
    // Chooses a source from the current list and derives the texts from it, also when none is
    // chosen. The choice is kept for openDevices(), so a click opens the source that the texts
    // describe.
    void refresh()
    {
        m_chosen = chooseSource(m_sources->state());
        const StatusTexts texts = statusTexts(m_chosen);
        m_title->setText(texts.title);
        m_line->setText(texts.secondLine);
        m_link->set(texts.linkWord, texts.linkRest, m_chosen.has_value());
        // The title serves as the token, so a refresh that leaves it unchanged does not replay the
        // entrances.
        for (Reveal *r : m_entrances)
            r->setToken(texts.title);
        if (m_changed)
            m_changed();
    }
    void openDevices()
    {
        // The selection is stored before the tab changes, so Devices finds it already in place.
        // Without a chosen source the earlier selection stays as it was.
        if (m_chosen)
            m_container.read(selectedSourceProvider).set(m_chosen->id);
        goToTab(m_container, ShellTab::devices);
    }
    ProviderContainer &m_container;
    std::function<void()> m_changed;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;
    std::optional<ExplorerSource> m_chosen;
    FadeText *m_title, *m_line;
    LinkLine *m_link;
    QList<DestinationRow *> m_rows;
    QList<Reveal *> m_entrances;
};

// The logo and the product's name, the headline, the blurb and the scene; faster
// while a job is active.
class PitchColumn : public QWidget {
public:
    explicit PitchColumn(ProviderContainer &container, std::function<void()> changed) : m_changed(std::move(changed))
    {
        m_job = container.watch(currentJobProvider);
        // The logo and the scene are created with the current state, so unlike the status column
        // this one needs no refresh() at the end of its constructor.
        const bool active = ShellJob::of(m_job->state()).active();
        m_logo = new AppLogo(80, std::nullopt, std::nullopt, true, active);
        m_logo->setFixedSize(80, 80);
        m_logo->setOpaqueOverBackground(true);
        auto *brand = new QWidget;
        auto *brandRow = new QHBoxLayout(brand);
        brandRow->setContentsMargins(0, 0, 0, 0);
        brandRow->setSpacing(18);
        brandRow->addWidget(new ParallaxLayer(m_logo, 1));
        // The stretch gives the name the rest of the row, and ProductName scales itself down if
        // that is too little.
        brandRow->addWidget(new ParallaxLayer(new ProductName, 0.4), 1);

        auto *blurb = new FadeText(
            QStringLiteral("Plug in a phone, a camera or a card. Murnavelle reads it once and copies what you pick to "
                           "your drives, your NAS, your cloud or another phone \u2014 then tells you when it is safe to "
                           "wipe."),
            AppText::body, &AppPalette::faint, 0);

        m_scene = new VelleScene(active, 150);
        m_scene->setMaximumWidth(560);

        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        const QList<Reveal *> entries = Stagger::list({brand, new Headline, blurb, m_scene});
        // Each gap comes before the entry with the same index, so a new entry above needs a gap
        // here too; the loop reads one for each entry.
        const int gaps[] = {0, 22, 14, 22};
        for (int i = 0; i < entries.size(); ++i) {
            column->addSpacing(gaps[i]);
            column->addWidget(entries[i]);
        }
        column->addStretch(1);
        connect(m_job.get(), &ProviderBase::changed, this, [this] { refresh(); });
    }
    VelleScene *scene() const { return m_scene; }
    AppLogo *logo() const { return m_logo; }

private:
    void refresh()
    {
        const bool active = ShellJob::of(m_job->state()).active();
        m_logo->setFast(active);
        m_scene->setActive(active);
        if (m_changed)
            m_changed();
    }
    std::function<void()> m_changed;
    Watch<StreamProvider<std::shared_ptr<const TransferJob>>> m_job;
    AppLogo *m_logo;
    VelleScene *m_scene;
};

// The content column: it lays out the two columns and the cards by its own width.
class Column : public QWidget {
public:
    // Called by Page with the column's new width before the height is measured. It may be empty,
    // in which case the arrangement stays as it is.
    std::function<void(int)> onWidth;
};

// The scroll view's page: the column centred, at most 1180 wide, its layout chosen for
// the width it gets before its height is measured. The page is as tall as the column
// needs, so the scroll view never has to guess a height for a width.
class Page : public QWidget {
public:
    explicit Page(Column *column) : m_column(column) { column->setParent(this); }
    QSize sizeHint() const override { return {kColumnMax + 2 * kPagePad, minimumHeight()}; }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }
    bool event(QEvent *e) override
    {
        // Something in the column changed its height.
        if (e->type() == QEvent::LayoutRequest)
            place();
        return QWidget::event(e);
    }

private:
    // Centres the column and fits the page's height to it. On a page 1500 wide the column is held
    // to 1180 and starts at 160; on one 800 wide it gets 744 and starts at 28.
    void place()
    {
        const int w = std::clamp(width() - 2 * kPagePad, 0, kColumnMax);
        // Has to come before heightForWidth(), because stacking the columns or regrouping the
        // cards changes the height for the same width.
        if (m_column->onWidth)
            m_column->onWidth(w);
        const int h = m_column->heightForWidth(w);
        m_column->setGeometry((width() - w) / 2, kPagePad, w, h);
        const int total = h + 2 * kPagePad + 12;
        // Resizing the page leads back into place() through resizeEvent. The comparison ends that
        // loop as soon as the height agrees.
        if (minimumHeight() != total) {
            setMinimumHeight(total);
            const int viewport = parentWidget() ? parentWidget()->height() : 0;
            // A lower minimum does not shrink a widget, so the page is resized as well. It stays
            // at least as tall as its parent, the scroll view's viewport.
            resize(width(), std::max(total, viewport));
        }
    }
    Column *m_column;
};

// Aurora behind a scroll view, both filling the stage. The scroll view lies inside the
// glows' view: a repaint of an opaque view on the page (see BackgroundSource) then asks
// nothing of the glows either, which a view beside the page would be asked for.
class Stage : public QWidget {
public:
    Stage(Aurora *aurora, QScrollArea *scroll) : m_aurora(aurora), m_scroll(scroll)
    {
        aurora->setParent(this);
        // Its pointer events go to the page over it.
        aurora->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        scroll->setParent(aurora);
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // The glows are sized first, since the scroll view takes its geometry from their
        // rectangle.
        m_aurora->setGeometry(rect());
        m_scroll->setGeometry(m_aurora->rect());
    }

private:
    Aurora *m_aurora;
    QScrollArea *m_scroll;
};

} // namespace

// The widgets here belong to their Qt parents, and these plain pointers free nothing. Container
// and clock are references, so both must outlive the screen.
struct HomeScreen::Parts {
    ProviderContainer &container;
    const Clock &clock;
    Aurora *aurora = nullptr;
    Column *column = nullptr;
    QBoxLayout *columns = nullptr;
    Divider *divider = nullptr;
    StatusColumn *status = nullptr;
    PitchColumn *pitch = nullptr;
    MonoLabel *greeting = nullptr;
    ClickText *allActivity = nullptr;
    GlanceCards *cards = nullptr;
    // Matches the arrangement the constructor builds, left to right with stretches 5 and 7, so the
    // first wide width has nothing to change.
    bool wide = true;
};

HomeScreen::HomeScreen(ProviderContainer &container, const Clock &clock, QWidget *parent)
    : PaintedView(parent), m_ui(new Parts{container, clock})
{
    setObjectName(QStringLiteral("homeScreen"));
    m_ui->aurora = new Aurora({}, 0.07);
    // The glows need their colours now, as a palette change event comes only with a later change.
    recolor();

    auto *scroll = new QScrollArea;
    // The scroll view gives the page its own viewport width, which Page::place() turns into a
    // column width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The glows show through the scroll view.
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // Views on the page that move all the time (the logo, the scene) paint the glows
    // under themselves, so that their frames repaint nothing beneath them.
    BackgroundSource::set(scroll, m_ui->aurora);

    m_ui->column = new Column;
    m_ui->column->setObjectName(QStringLiteral("homeColumn"));
    scroll->setWidget(new Page(m_ui->column));

    auto *body = new QVBoxLayout(m_ui->column);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    // The greeting after a short rule.
    auto *greetingRow = new QWidget;
    auto *greetingLayout = new QHBoxLayout(greetingRow);
    greetingLayout->setContentsMargins(0, 0, 0, 0);
    greetingLayout->setSpacing(10);
    greetingLayout->addWidget(new Rule, 0, Qt::AlignVCenter);
    // Must exist before the status column, whose constructor already calls refreshGreeting()
    // through its callback.
    m_ui->greeting = new MonoLabel(QString());
    greetingLayout->addWidget(m_ui->greeting, 1);
    body->addWidget(new Reveal(greetingRow, {}, milliseconds(240), 10, milliseconds(0)));
    body->addSpacing(22);

    auto *columnsBox = new QWidget;
    m_ui->columns = new QBoxLayout(QBoxLayout::LeftToRight, columnsBox);
    m_ui->columns->setContentsMargins(0, 0, 0, 0);
    m_ui->columns->setSpacing(36);
    m_ui->status = new StatusColumn(container, [this] { refreshGreeting(); });
    m_ui->status->setObjectName(QStringLiteral("homeStatus"));
    m_ui->pitch = new PitchColumn(container, [this] { refreshGreeting(); });
    m_ui->pitch->setObjectName(QStringLiteral("homePitch"));
    m_ui->divider = new Divider;
    m_ui->columns->addWidget(m_ui->status, 5);
    m_ui->columns->addWidget(m_ui->divider);
    m_ui->columns->addWidget(m_ui->pitch, 7);
    body->addWidget(columnsBox);
    body->addSpacing(40);

    // "At a glance", and the way to all activity at the right end.
    auto *header = new QWidget;
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->addWidget(new FadeText(QStringLiteral("At a glance"), AppText::title, &AppPalette::text), 1);
    m_ui->allActivity = new ClickText(QStringLiteral("All activity \u2192"), AppText::labelStrong, &AppPalette::muted,
                                   [this] { goToTab(m_ui->container, ShellTab::activity); });
    m_ui->allActivity->setObjectName(QStringLiteral("homeAllActivity"));
    headerLayout->addWidget(m_ui->allActivity, 0, Qt::AlignRight | Qt::AlignVCenter);
    body->addWidget(new Reveal(header, {}, milliseconds(240), 10, milliseconds(420)));
    body->addSpacing(14);

    m_ui->cards = new GlanceCards(container);
    // The cards' first refresh ran inside their constructor, before this connection, so it does
    // not reach the screen.
    connect(m_ui->cards, &GlanceCards::refreshed, this, &HomeScreen::refreshGreeting);
    body->addWidget(m_ui->cards);
    body->addStretch(1);

    // Runs each time Page places the column. The card grid ignores a repeated row length by
    // itself, and the early return spares the columns the same work. A page 1000 wide gives 944
    // and the wide form; one 950 wide gives 894 and the stacked form.
    m_ui->column->onWidth = [this](int w) {
        const bool wide = w >= kWide;
        m_ui->cards->setPerRow(wide ? 4 : 2);
        if (wide == m_ui->wide)
            return;
        m_ui->wide = wide;
        m_ui->columns->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        m_ui->columns->setSpacing(wide ? 36 : 40);
        // Stretch divides width while the columns stand side by side. Once stacked it would divide
        // the height 5 to 7, so it is set to 0.
        m_ui->columns->setStretchFactor(m_ui->status, wide ? 5 : 0);
        m_ui->columns->setStretchFactor(m_ui->pitch, wide ? 7 : 0);
        m_ui->divider->setVisible(wide);
    };

    auto *stage = new Stage(m_ui->aurora, scroll);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Parallax(stage, 10));
    refreshGreeting();
}

HomeScreen::~HomeScreen() = default;

QString HomeScreen::greeting() const
{
    return m_ui->greeting->text();
}

// Sets the greeting for the clock's present time, converted to local time. No timer runs for it:
// it is renewed when the status, the job or the cards change and when the screen is shown.
void HomeScreen::refreshGreeting()
{
    const QTime local = QDateTime::fromMSecsSinceEpoch(m_ui->clock.now().ms()).time();
    // The qualified name reaches the free function; plain `greeting` would find the member, which
    // takes no argument.
    m_ui->greeting->setText(mv::greeting(local));
}

void HomeScreen::paintEvent(QPaintEvent *e)
{
    // Only the exposed part is filled, which keeps small repaints small.
    QPainter(this).fillRect(e->rect(), argb(colors().background));
}

void HomeScreen::showEvent(QShowEvent *)
{
    // The hour may have moved on while the screen was hidden.
    refreshGreeting();
}

// The glows hold the colours they were given, so a new theme has to be handed to them;
// changeEvent() calls this for that reason.
void HomeScreen::recolor()
{
    const AppPalette &c = colors();
    m_ui->aurora->setColors({argb(c.accent), argb(c.muted)});
    // The glows lie on the page's background and cover the whole screen.
    m_ui->aurora->setBackdrop(argb(c.background));
}

void HomeScreen::changeEvent(QEvent *e)
{
    if (e->type() == QEvent::PaletteChange)
        recolor();
    PaintedView::changeEvent(e);
}

QWidget *HomeScreen::column() const { return m_ui->column; }
// Reports the arrangement last chosen from a width; until a narrow width has come in, this is the
// wide one.
bool HomeScreen::sideBySide() const { return m_ui->wide; }
QWidget *HomeScreen::statusColumn() const { return m_ui->status; }
QWidget *HomeScreen::pitchColumn() const { return m_ui->pitch; }
QString HomeScreen::statusTitle() const { return m_ui->status->title()->text(); }
QString HomeScreen::statusLine() const { return m_ui->status->line()->text(); }
QWidget *HomeScreen::link() const { return m_ui->status->link(); }
QWidget *HomeScreen::linkArrow() const { return m_ui->status->link()->arrow(); }
QString HomeScreen::linkText() const { return m_ui->status->link()->text(); }
QList<Reveal *> HomeScreen::statusEntrances() const { return m_ui->status->entrances(); }
QList<DestinationRow *> HomeScreen::destinationRows() const { return m_ui->status->rows(); }
QWidget *HomeScreen::allActivity() const { return m_ui->allActivity; }
GlanceCards *HomeScreen::glanceCards() const { return m_ui->cards; }
VelleScene *HomeScreen::scene() const { return m_ui->pitch->scene(); }
AppLogo *HomeScreen::logo() const { return m_ui->pitch->logo(); }
Aurora *HomeScreen::aurora() const { return m_ui->aurora; }

} // namespace mv
