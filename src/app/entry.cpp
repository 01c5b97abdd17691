// App's entry point: the host loads this library and calls it once.
#include "engine/app_entry.h"

#include "app/core/channels.h"
#include "app/core/log.h"
#include "app/ui/home/app_root.h"

#include <QVBoxLayout>
#include <QWidget>

extern "C" __attribute__((visibility("default"))) int murnavelle_app_main(const MvAppContext *context) {
    if (!context || context->version != kMvAppContextVersion || !context->messenger || !context->container)
        return 1;
    mv::setAppMessenger(context->messenger);
    mv::Log::i(QStringLiteral("app"), QStringLiteral("App started"));

    QWidget *container = context->container;
    auto *layout = qobject_cast<QVBoxLayout *>(container->layout());
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(new mv::AppRoot(container));
    return 0;
}
