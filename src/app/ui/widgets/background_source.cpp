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
    return source;
}

} // namespace mv
