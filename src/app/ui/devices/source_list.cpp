/*
 * Builds the list of sources a user can open and keeps it current as new lists arrive.
 * SourceList::set sorts sources into titled groups, reuses the rows and labels that still fit,
 * creates what is missing and retires the rest. Reuse hinges on SourceRow::shape: a row with an
 * unchanged shape goes through showSource, a changed one is replaced. Taps come back by source id
 * and are looked up in m_sources at that moment. The refresh button works apart from this: press
 * starts a coroutine, and a timer set once that has finished calls settle.
 */
#include "app/ui/devices/source_list.h"

#include "app/core/launch.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kSourceListTag = QStringLiteral("devices");

// Small and faint, under the list.
class Hint : public TextLabel {
public:
    explicit Hint(const QString &text) : TextLabel(text, AppText::small, &AppPalette::faint) {
        setMaxLines(0);
        // As tall as its wrapped lines at the column's width: a fixed height would be
        // the one line it takes at the label's natural width.
        QSizePolicy policy = sizePolicy();
        // Edits a copy of the label's own policy, so its horizontal part and height-for-width flag
        // stay as they were.
        policy.setVerticalPolicy(QSizePolicy::Preferred);
        setSizePolicy(policy);
        setObjectName(QStringLiteral("sourceHint"));
    }
};

struct Group {
    QString title;
    QList<ExplorerSource> sources;
};

} // namespace

// For a volume the order of the tests matters: a remote one gets the network icon even if its
// detail starts with "Card". Whatever is read here must also be covered by SourceRow::shape,
// because a kept row never changes its icon.
KitIcon sourceIcon(const ExplorerSource &s) {
    switch (s.kind) {
    case SourceKind::camera:
        return s.isPhone ? AppIcons::phone : AppIcons::camera;
    case SourceKind::volume:
        if (s.remote)
            return AppIcons::hddNetwork;
        if (s.id == QLatin1String("vol:~"))
            return AppIcons::pcDisplay;
        if (s.detail.startsWith(QLatin1String("Card")))
            return AppIcons::sdCard;
        return AppIcons::deviceHdd;
    case SourceKind::peer:
        return AppIcons::phone;
    case SourceKind::server:
        return AppIcons::hddStack;
    case SourceKind::wifiOnly:
        return AppIcons::wifi;
    }
    return AppIcons::deviceHdd;
}

// Holds what the constructor bakes into a row: icon, readability, which button or lock it has,
// whether a detail label exists, and the note. Name, detail text and selection are left out
// because showSource can change them. A detail going from "Card A" to "Card B" keeps the row; one
// going from "Card A" to empty does not. The last flag tells an empty note from no note at all.
QStringList SourceRow::shape(const ExplorerSource &source) {
    const bool readable = source.backend && !source.note;
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    return {source.id,
            QString::number(int(source.kind)),
            flag(source.isPhone),
            flag(source.remote),
            flag(readable),
            flag(source.isSaved()),
            flag(source.ejectable),
            flag(source.detail.isEmpty()),
            flag(source.detail.startsWith(QLatin1String("Card"))),
            source.note.value_or(QString()),
            flag(source.note.has_value())};
}

// The early return compares UTF-16 units, which is enough because a text has at most as many
// graphemes as units. Past that, graphemes are counted: 40 emoji of two units each make 80 units
// but reach the end after 40 steps and come back whole, while 70 plain letters become 64 and an
// ellipsis.
QString SourceRow::shortened(const QString &text) {
    if (text.size() <= kShownChars)
        return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    qsizetype cut = 0;
    while (count < kShownChars) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0)
            return text;
        cut = next;
        ++count;
    }
    // Exactly kShownChars graphemes: the cut falls at the end, so nothing is lost and no ellipsis
    // is due.
    if (cut >= text.size())
        return text;
    return text.left(cut) + QChar(0x2026);
}

// The source must have this row's shape and therefore its id. m_detail is null when the row was
// built without a detail, and shape makes sure such a row only receives sources that have none
// either.
void SourceRow::showSource(const ExplorerSource &source, bool selected) {
    m_name->setText(shortened(source.name));
    if (m_detail)
        m_detail->setText(shortened(source.detail));
    if (m_selected != selected) {
        m_selected = selected;
        update();
    }
}

SourceRow::SourceRow(const ExplorerSource &source, bool selected, Actions actions, QWidget *parent)
    : InkView(parent), m_id(source.id), m_shape(shape(source)), m_selected(selected),
      m_readable(source.backend && !source.note) {
    setObjectName(QStringLiteral("sourceRow"));
    setOnTap(std::move(actions.onTap));
    setInkRadius(10);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 6, 8);
    row->setSpacing(10);

    auto *iconBox = new QWidget;
    iconBox->setFixedSize(24, 24);
    auto *icon = new IconView(sourceIcon(source), 20, m_readable ? &AppPalette::text : &AppPalette::faint, iconBox);
    icon->setGeometry(0, 0, 24, 24);
    const AppPalette &c = colors();
    m_dot = new LiveDot(m_readable, argb(c.success), argb(c.faint), argb(c.background), 7, iconBox);
    const QSize dot = m_dot->sizeHint();
    // Sits at the box's lower right corner, reaching 2 px past it: a dot widget 11 px wide would
    // start at 24 - 11 + 2 = 15. Created after the icon, it is stacked above it.
    m_dot->setGeometry(24 - dot.width() + 2, 24 - dot.height() + 2, dot.width(), dot.height());
    row->addWidget(iconBox, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    m_name = new TextLabel(shortened(source.name), AppText::rowTitle.withWeight(600),
                           m_readable ? &AppPalette::text : &AppPalette::muted);
    m_name->setObjectName(QStringLiteral("sourceName"));
    texts->addWidget(m_name);
    if (!source.detail.isEmpty()) {
        m_detail = new TextLabel(shortened(source.detail), AppText::small, &AppPalette::faint);
        m_detail->setObjectName(QStringLiteral("sourceDetail"));
        texts->addWidget(m_detail);
    }
    row->addLayout(texts, 1);

    // The first match wins, so a saved source with a note gets the forget button and no lock; its
    // note still shows in the tooltip below. An ejectable source with a note is not readable and
    // gets the lock.
    if (source.isSaved()) {
        m_forget = new IconButton(AppIcons::close, QStringLiteral("Forget this device"), std::move(actions.onForget),
                                  14, 28);
        row->addWidget(m_forget, 0, Qt::AlignVCenter);
    } else if (source.ejectable && m_readable) {
        m_eject = new IconButton(AppIcons::eject, QStringLiteral("Eject"), std::move(actions.onEject), 16, 28);
        row->addWidget(m_eject, 0, Qt::AlignVCenter);
    } else if (source.note) {
        m_lock = new IconView(AppIcons::lockFill, 13, &AppPalette::faint);
        m_lock->setObjectName(QStringLiteral("sourceLock"));
        row->addWidget(m_lock, 0, Qt::AlignVCenter);
    }
    if (source.note)
        m_tooltip = Tooltip::attach(this, *source.note);
}

QSize SourceRow::sizeHint() const { return {220, std::max(52, layout()->sizeHint().height())}; }

void SourceRow::paintEvent(QPaintEvent *e) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(colors().highest));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
    paintInk(p);
    Q_UNUSED(e);
}

RefreshDevicesButton::RefreshDevicesButton(std::function<QCoro::Task<>()> refresh, QWidget *parent)
    : InkView(parent), m_refresh(std::move(refresh)), m_frames(this, [this](std::int64_t) { update(); }) {
    setObjectName(QStringLiteral("refreshDevices"));
    setInkRadius(16);
    setOnTap([this] { press(); });
    m_tooltip = Tooltip::attach(this, QStringLiteral("Look for devices again"));
}

// Reached from the tap handler, from tapped() and from outside, so the busy check turns a repeated
// call into nothing until settle has run.
void RefreshDevicesButton::press() {
    if (m_busy)
        return;
    m_busy = true;
    setEnabled(false);
    m_spin.start(now());
    m_frames.start();
    update();
    launch(run(QPointer<RefreshDevicesButton>(this), m_refresh), kSourceListTag);
}

// Static, with a guarded pointer, because the button may be destroyed while the refresh is
// awaited; self must be checked before use after that point. The callable is taken by value, so
// that it lives in the coroutine's frame while its task runs.
QCoro::Task<> RefreshDevicesButton::run(QPointer<RefreshDevicesButton> self, std::function<QCoro::Task<>()> refresh) {
    if (refresh) {
        QCoro::Task<> refreshing = refresh();
        co_await std::move(refreshing);
    }
    if (!self)
        co_return;
    // The cooldown counts from the end of the refresh, not from the press: a refresh of 400 ms
    // keeps the button busy for about 1900 ms.
    self->m_timer = UiClock::current().singleShot(kCooldown, self.data(), [s = self.data()] { s->settle(); });
}

void RefreshDevicesButton::settle() {
    m_busy = false;
    setEnabled(true);
    m_spin.reset();
    m_frames.stop();
    update();
}

void RefreshDevicesButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Moving the origin to the centre and back makes the icon turn in place instead of swinging
    // round the top left corner. The transform is reset before the ink, which must not turn.
    p.translate(centre);
    p.rotate(360 * m_spin.value(now()));
    p.translate(-centre);
    paintAppIcon(p, QRectF(rect()), AppIcons::arrowRepeat, 16, argb(m_busy ? colors().faint : colors().muted));
    p.resetTransform();
    paintInk(p);
}

SourceList::SourceList(Actions actions, QWidget *parent) : PaintedView(parent), m_actions(std::move(actions)) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 10, 10, 4);
    header->addWidget(new TextLabel(QStringLiteral("Connection"), AppText::label, &AppPalette::muted), 1);
    m_refresh = new RefreshDevicesButton(m_actions.refresh);
    header->addWidget(m_refresh);
    col->addLayout(header);
    // Stays empty until the first call of set, which creates the content and its column.
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    col->addWidget(m_scroll, 1);
}

SourceRow *SourceList::row(const QString &id) const {
    for (SourceRow *r : m_rows)
        if (r->sourceId() == id)
            return r;
    return nullptr;
}

// Returns a copy, or nothing once the source has left the list. With an id in both lists the
// connected source is found before the remembered one, since set puts the remembered ones last.
std::optional<ExplorerSource> SourceList::source(const QString &id) const {
    for (const ExplorerSource &s : m_sources)
        if (s.id == id)
            return s;
    return std::nullopt;
}

// Moves a label from `before` to `after`, so what remains in `before` at the end of set is what no
// longer shows. The pointer is also null if the widget was destroyed meanwhile, and then a new one
// is made. Keys must be distinct within one list.
QWidget *SourceList::label(QHash<QString, QPointer<QWidget>> &before, QHash<QString, QPointer<QWidget>> &after,
                           const QString &key, const std::function<QWidget *()> &make) {
    QPointer<QWidget> kept = before.take(key);
    if (!kept)
        kept = make();
    after.insert(key, kept);
    return kept;
}

void SourceList::set(QList<ExplorerSource> sources, QList<ExplorerSource> saved, std::optional<QString> markedId) {
    QList<Group> groups{{QStringLiteral("Connected by cable"), {}}, {QStringLiteral("Drives and cards"), {}},
                        {QStringLiteral("Nearby"), {}},             {QStringLiteral("Servers"), {}},
                        {QStringLiteral("Over Wi-Fi"), {}},         {QStringLiteral("Not connected right now"), saved}};
    // Judged from the connected sources alone: a remembered camera does not hide the hint about
    // plugging one in.
    bool camera = false, peer = false;
    for (const ExplorerSource &s : sources) {
        // The kind's integer value is the index, so the order of the titles above must follow the
        // enum. The sixth group has no kind of its own and is filled from `saved`.
        groups[static_cast<int>(s.kind)].sources.append(s);
        camera = camera || s.kind == SourceKind::camera;
        peer = peer || s.kind == SourceKind::peer;
    }
    // Has to come after the sorting, as it shifts the indexes. It also decides the titles: with
    // cameras alone one group is left and no title shows.
    groups.removeIf([](const Group &g) { return g.sources.isEmpty(); });
    m_sources = sources + saved;

    if (!m_content) {
        m_content = new Backdrop;
        m_column = new QVBoxLayout(m_content);
        m_column->setContentsMargins(8, 4, 8, 16);
        m_column->setSpacing(2);
        m_scroll->setWidget(m_content);
    }
    // The column is laid out again from the widgets kept; spacing and stretch are remade.
    while (QLayoutItem *item = m_column->takeAt(0))
        delete item;

    QHash<QString, SourceRow *> rowsBefore;
    for (SourceRow *row : std::as_const(m_rows))
        rowsBefore.insert(row->sourceId(), row);
    QHash<QString, QPointer<QWidget>> titlesBefore = std::exchange(m_titleLabels, {});
    QHash<QString, QPointer<QWidget>> hintsBefore = std::exchange(m_hintLabels, {});
    m_titles.clear();
    m_hints.clear();
    m_rows.clear();
    for (const Group &g : groups) {
        if (groups.size() >= 2) {
            m_column->addWidget(label(titlesBefore, m_titleLabels, g.title, [&g] {
                auto *title = new TextLabel(g.title, AppText::labelStrong, &AppPalette::muted);
                title->setContentsMargins(8, 12, 8, 4);
                return title;
            }));
            m_titles << g.title;
        }
        for (const ExplorerSource &s : g.sources) {
            const bool marked = markedId && *markedId == s.id;
            // Taking the row out of the map marks it as kept. One whose shape has changed is put
            // back, so that the last loops retire it after its replacement is built.
            SourceRow *row = rowsBefore.take(s.id);
            if (row && row->shape() == SourceRow::shape(s)) {
                row->showSource(s, marked);
            } else {
                if (row)
                    rowsBefore.insert(s.id, row); // retired below
                // The actions read the source as it is when they run: a row outlives its list.
                SourceRow::Actions a;
                // Captured by value, as `s` is gone when the tap comes. The handlers pass on their
                // own copy of the source, so a callback that leads to another set does not pull it
                // away from under itself.
                const QString id = s.id;
                a.onTap = [this, id] {
                    if (const std::optional<ExplorerSource> now = source(id); now && m_actions.onSelect)
                        m_actions.onSelect(*now);
                };
                a.onForget = [this, id] {
                    if (const std::optional<ExplorerSource> now = source(id); now && m_actions.onForget)
                        m_actions.onForget(*now);
                };
                a.onEject = [this, id] {
                    if (const std::optional<ExplorerSource> now = source(id); now && m_actions.onEject)
                        m_actions.onEject(*now);
                };
                row = new SourceRow(s, marked, std::move(a), m_content);
            }
            m_column->addWidget(row);
            row->show();
            m_rows << row;
        }
    }
    if (!camera) {
        m_hints << QStringLiteral("Plug in an iPhone or a camera with a USB cable.")
                << QStringLiteral("Android phone? Set its USB mode to \u201cTransfer photos (PTP)\u201d.");
    }
    if (!peer)
        m_hints << QStringLiteral("Phones running Murnavelle with Receive on show up here.");
    if (!m_hints.isEmpty())
        m_column->addSpacing(12);
    for (const QString &hint : std::as_const(m_hints)) {
        m_column->addWidget(label(hintsBefore, m_hintLabels, hint, [&hint] {
            auto *h = new Hint(hint);
            h->setContentsMargins(10, 4, 10, 4);
            return h;
        }));
    }
    m_column->addStretch(1);
    for (QWidget *w : m_titleLabels)
        w->show();
    for (QWidget *w : m_hintLabels)
        w->show();
    // What left goes after the event: one of the rows may be what was just tapped.
    const auto retire = [](QWidget *w) {
        if (!w)
            return;
        w->hide();
        w->deleteLater();
    };
    // These maps now hold just what was not taken over. Such widgets are no longer in the column
    // but are still children of the content, so they must be hidden at once.
    for (SourceRow *row : std::as_const(rowsBefore))
        retire(row);
    for (const QPointer<QWidget> &w : std::as_const(titlesBefore))
        retire(w);
    for (const QPointer<QWidget> &w : std::as_const(hintsBefore))
        retire(w);
}

} // namespace mv
