#include "app/ui/widgets/background_source.h"

#include <QHash>
#include <QWidget>

namespace mv {

namespace {
// Holders and the source registered on each. Looked up by every opaque view on every
// paint, up its ancestors: a lookup in a small table, not a property by name per
// ancestor.
QHash<const QWidget *, QPointer<QWidget>> &holders()
{
    static QHash<const QWidget *, QPointer<QWidget>> table;
    return table;
}
} // namespace

BackgroundSource::~BackgroundSource() = default;

BackgroundSource *BackgroundSource::of(const QWidget *view)
{
    const auto &table = holders();
    if (table.isEmpty())
        return nullptr;
    for (const QWidget *w = view ? view->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (const auto it = table.constFind(w); it != table.constEnd() && *it)
            return dynamic_cast<BackgroundSource *>(it->data());
        if (w->isWindow())
            break;
    }
    return nullptr;
}

void BackgroundSource::set(QWidget *holder, QWidget *source)
{
    if (!holder)
        return;
    if (!dynamic_cast<BackgroundSource *>(source))
        source = nullptr;
    auto &table = holders();
    if (!source) {
        table.remove(holder);
        return;
    }
    const bool known = table.contains(holder);
    table.insert(holder, source);
    if (!known) // a holder that goes takes its entry with it
        QObject::connect(holder, &QObject::destroyed, [holder](QObject *) { holders().remove(holder); });
    // A source that goes first leaves a null entry, which answers none.
}

BackgroundSource *opaqueOverBackground(QWidget *view)
{
    BackgroundSource *source = BackgroundSource::of(view);
    if (source && !source->covers(view))
        source = nullptr;
    if (view->testAttribute(Qt::WA_OpaquePaintEvent) != (source != nullptr))
        view->setAttribute(Qt::WA_OpaquePaintEvent, source != nullptr);
    if (source)
        source->noteOpaqueView(view);
    return source;
}

void BackgroundSource::noteOpaqueView(QWidget *view)
{
    for (const QPointer<QWidget> &known : m_opaqueViews)
        if (known == view)
            return;
    // Views gone since are dropped here: only a few are ever over one background.
    std::erase_if(m_opaqueViews, [](const QPointer<QWidget> &v) { return v.isNull(); });
    m_opaqueViews.emplace_back(view);
}

void BackgroundSource::updateWithOpaqueViews(QWidget *self, const QRegion &region)
{
    if (region.isEmpty())
        return;
    self->update(region);
    for (const QPointer<QWidget> &view : m_opaqueViews) {
        // Only a view that is still opaque over this background, and shown.
        if (!view || !view->isVisible() || !view->testAttribute(Qt::WA_OpaquePaintEvent) ||
            BackgroundSource::of(view) != this)
            continue;
        const QPoint at = view->mapTo(self->window(), QPoint()) - self->mapTo(self->window(), QPoint());
        if (const QRegion part = region.translated(-at) & view->rect(); !part.isEmpty())
            view->update(part);
    }
}

} // namespace mv
