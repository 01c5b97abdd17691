#include "app/ui/widgets/background_source.h"

#include <QVariant>
#include <QWidget>

namespace mv {

namespace {
constexpr char kBackgroundSource[] = "mvBackgroundSource";
} // namespace

BackgroundSource::~BackgroundSource() = default;

BackgroundSource *BackgroundSource::of(const QWidget *view)
{
    for (const QWidget *w = view ? view->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *source = w->property(kBackgroundSource).value<QObject *>())
            return dynamic_cast<BackgroundSource *>(source);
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
    holder->setProperty(kBackgroundSource, source ? QVariant::fromValue(static_cast<QObject *>(source)) : QVariant());
    if (source) // a source that goes first takes itself away
        QObject::connect(source, &QObject::destroyed, holder, [holder, source](QObject *) {
            if (holder->property(kBackgroundSource).value<QObject *>() == source)
                holder->setProperty(kBackgroundSource, QVariant());
        });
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
