#pragma once

#include "app/state/common/app_providers.h"
#include "app/ui/widgets/app_icon.h"

#include <QString>

#include <functional>

class QWidget;

namespace mv {

// The view of one tab, made once by the shell. Each tab's screen fills its slot;
// a slot left empty shows a placeholder saying the tab is not in this build.
using ShellTabView = std::function<QWidget *()>;
ShellTabView &shellTabViewSlot(ShellTab tab);

QString shellTabLabel(ShellTab tab);
// The outlined icon shown while the tab is not selected, and its solid twin.
AppIconPair shellTabIcons(ShellTab tab);

// The tab's view from `factory`, or the placeholder when there is none (logged once
// per tab and process as "<label> tab not available").
QWidget *buildShellTabView(ShellTab tab, const ShellTabView &factory);

} // namespace mv
