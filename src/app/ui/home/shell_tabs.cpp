/*
 * Maps a shell tab to its label, its icon pair and the slot that holds its view factory. A screen
 * assigns its factory through the reference shellTabViewSlot returns, and buildShellTabView later
 * turns a factory into a widget, falling back on a placeholder made from the same label and icon.
 */
#include "app/ui/home/shell_tabs.h"

#include "app/core/log.h"
#include "app/ui/widgets/kit.h"

#include <array>
#include <set>

namespace mv {

ShellTabView &shellTabViewSlot(ShellTab tab)
{
    // A local static exists from the first call on, even if that comes from another file's static
    // initialisation. The enum value is the index, so the size must grow with the enum.
    static std::array<ShellTabView, 7> slots;
    return slots[static_cast<std::size_t>(tab)];
}

QString shellTabLabel(ShellTab tab)
{
    switch (tab) {
    case ShellTab::home: return QStringLiteral("Home");
    case ShellTab::library: return QStringLiteral("Library");
    case ShellTab::devices: return QStringLiteral("Devices");
    case ShellTab::routes: return QStringLiteral("Routes");
    case ShellTab::activity: return QStringLiteral("Activity");
    case ShellTab::receive: return QStringLiteral("Receive");
    case ShellTab::settings: return QStringLiteral("Settings");
    }
    // With no default label above, a compiler can warn when a new tab lacks its case.
    return {};
}

AppIconPair shellTabIcons(ShellTab tab)
{
    switch (tab) {
    case ShellTab::home: return {AppIcons::grid, AppIcons::gridFill};
    case ShellTab::devices: return {AppIcons::camera, AppIcons::cameraFill};
    case ShellTab::routes: return {AppIcons::hddStack, AppIcons::hddStackFill};
    case ShellTab::activity: return {AppIcons::send, AppIcons::sendFill};
    case ShellTab::receive: return {AppIcons::inbox, AppIcons::inboxFill};
    case ShellTab::settings: return {AppIcons::gear, AppIcons::gearFill};
    case ShellTab::library: break; // never shown
    }
    return {AppIcons::grid, AppIcons::gridFill};
}

// An empty factory and one that returns null both end in the placeholder, so the result is a
// widget either way.
QWidget *buildShellTabView(ShellTab tab, const ShellTabView &factory)
{
    if (factory)
        if (QWidget *view = factory())
            return view;
    static std::set<ShellTab> logged;
    const QString label = shellTabLabel(tab);
    if (logged.insert(tab).second)
        Log::i(QStringLiteral("app"), QStringLiteral("%1 tab not available").arg(label));
    auto *empty = new EmptyState(shellTabIcons(tab).outlined, label, QStringLiteral("Not available in this build yet"),
                                 nullptr, QStringLiteral("Murnavelle"));
    empty->setObjectName(QStringLiteral("tabPlaceholder"));
    return empty;
}

} // namespace mv
