/*
 * Keeps a list of pages whose last entry is the one on show, under a bar with a title and a back
 * button. push() appends an entry and pop() takes it off; both then call showTop(), which brings
 * the stack, title, button and bar in line with the list, and fadeInTop(), which starts the fade
 * that the frame callback carries on. The caller of push() awaits a slot that pop() or the
 * destructor resolves.
 */
#include "app/ui/widgets/navigator.h"

#include "app/ui/widgets/motion_views.h"

#include <QBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>

namespace mv {

// ---- Navigator ----

Navigator::Navigator(QWidget *root, const QString &title, QWidget *parent)
    : PaintedView(parent), m_bar(new QWidget), m_stack(new QStackedWidget),
      m_title(new TextLabel(title, AppText::headline)),
      m_back(new QToolButton), m_frames(this, [this](std::int64_t now) {
          if (!m_entries.isEmpty() && m_entries.last().holder)
              m_entries.last().fade->set(m_fade.value(now), {}, 1, 1);
          // Checked after the value is applied, so the last frame leaves the page at its end
          // opacity before frames stop.
          if (!m_fade.running(now))
              m_frames.stop();
      })
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    QWidget *bar = m_bar;
    bar->setFixedHeight(60);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 0, 20, 0);
    m_back->setText(QString(QChar(0xe5c4))); // arrow_back
    m_back->setFont(iconFont(21));
    m_back->setFixedSize(40, 40);
    connect(m_back, &QToolButton::clicked, this, [this] { pop(); });
    row->addWidget(m_back);
    row->addSpacing(12);
    row->addWidget(m_title, 1);
    col->addWidget(bar);
    col->addWidget(m_stack, 1);
    m_entries.append(makeEntry(root, title));
    showTop();
}

Navigator::~Navigator()
{
    // Pages still open answer none, so no caller waits for ever.
    for (Entry &e : m_entries)
        e.slot.resolve(std::nullopt);
}

Navigator::Entry Navigator::makeEntry(QWidget *page, const QString &title)
{
    Entry e;
    e.page = page;
    e.title = title;
    e.holder = new QWidget;
    auto *fill = new QVBoxLayout(e.holder);
    fill->setContentsMargins(0, 0, 0, 0);
    if (page)
        fill->addWidget(page);
    // The holder owns the effect, so this raw pointer is good only while `holder` is non-null;
    // check that before using it.
    e.fade = new TransformEffect(e.holder);
    e.holder->setGraphicsEffect(e.fade);
    m_stack->addWidget(e.holder);
    return e;
}

QCoro::Task<std::optional<QVariant>> Navigator::push(QWidget *page, const QString &title)
{
    m_entries.append(makeEntry(page, title));
    // The copy shares its state with the entry's slot, so the awaiting task still gets its answer
    // once pop() has taken the entry away.
    ResultSlot slot = m_entries.last().slot;
    showTop();
    fadeInTop();
    return awaitResult(slot);
}

void Navigator::pop(std::optional<QVariant> result)
{
    // The first page stays: with one entry left, the call does nothing and its result is dropped.
    if (m_entries.size() <= 1)
        return;
    Entry e = m_entries.takeLast();
    if (e.holder) {
        m_stack->removeWidget(e.holder);
        // Deferred because pop() may be called from a handler inside the page being removed.
        e.holder->deleteLater();
    }
    showTop();
    // The page below fades back in.
    fadeInTop();
    e.slot.resolve(std::move(result));
}

void Navigator::fadeInTop()
{
    if (m_entries.isEmpty() || !m_entries.last().holder)
        return;
    // Starting from 0 also restarts a fade under way. A page covered while half faded gets back to
    // full opacity here when it is on top again.
    m_fade.set(0);
    m_fade.animateTo(1, now());
    m_entries.last().fade->set(0, {}, 1, 1);
    m_frames.start();
}

int Navigator::depth() const
{
    return static_cast<int>(m_entries.size());
}

QWidget *Navigator::top() const
{
    return m_entries.isEmpty() ? nullptr : m_entries.last().page.data();
}

void Navigator::setPageTitle(const QWidget *page, const QString &title)
{
    for (Entry &e : m_entries)
        if (e.page == page)
            e.title = title;
    if (!m_entries.isEmpty() && m_entries.last().page == page)
        m_title->setText(title);
}

QString Navigator::title() const
{
    return m_title->text();
}

void Navigator::showTop()
{
    if (!m_entries.isEmpty() && m_entries.last().holder)
        m_stack->setCurrentWidget(m_entries.last().holder);
    m_title->setText(m_entries.isEmpty() ? QString() : m_entries.last().title);
    m_back->setVisible(m_entries.size() > 1);
    // Read only when showTop() runs: a page should have the property set before it is pushed.
    const bool ownBar = !m_entries.isEmpty() && m_entries.last().page &&
                        m_entries.last().page->property(kOwnBar).toBool();
    m_bar->setVisible(!ownBar && (m_barAtRoot || m_entries.size() > 1));
}

void Navigator::setBarAtRoot(bool shown)
{
    m_barAtRoot = shown;
    showTop();
}

bool Navigator::barShown() const
{
    // Asks for the bar's own flag, so the answer holds even while the window is not shown.
    return !m_bar->isHidden();
}

void Navigator::setWindowRoot(bool on)
{
    m_windowRoot = on;
}

Navigator *rootNavigator(const QWidget *w)
{
    Navigator *outermost = nullptr;
    // Starts at `w` itself, so a navigator passed in can be the answer.
    for (const QWidget *p = w; p; p = p->parentWidget()) {
        auto *nav = qobject_cast<Navigator *>(const_cast<QWidget *>(p));
        if (!nav)
            continue;
        if (nav->isWindowRoot())
            return nav;
        outermost = nav;
    }
    return outermost;
}

void Navigator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().background));
}

} // namespace mv
