#pragma once

#include "app/core/providers.h"
#include "app/ui/widgets/kit.h"

namespace mv {

// The card at the top of a screen that cannot work without one of the program's
// modules, saying which file could not be loaded and why (the module notices of
// app_providers.h). Hidden while the notice is empty: the module is in, or not yet known.
class ModuleNotice : public QWidget {
    Q_OBJECT
public:
    ModuleNotice(ProviderContainer &container, const Provider<StateProvider<QString>> &notice,
                 QWidget *parent = nullptr);
    QString text() const;

private:
    void sync();

    Watch<StateProvider<QString>> m_notice;
    TextLabel *m_text;
};

} // namespace mv
