/*
 * Builds the view that stands in for the album list: an EmptyState whose action area holds two
 * buttons side by side. Each button runs the callback passed to the constructor, so the owner
 * decides what a click does.
 */
#include "app/ui/albums/permission_prompt.h"

#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

PermissionPrompt::PermissionPrompt(std::function<void()> onAllow, std::function<void()> onOpenSettings,
                                   QWidget *parent)
    : PaintedView(parent)
{
    auto *actions = new QWidget;
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_allow = new QPushButton(QStringLiteral("Allow access"));
    m_settings = new QPushButton(QStringLiteral("Open system settings"));
    m_settings->setProperty("variant", QStringLiteral("text"));
    row->addWidget(m_allow);
    row->addWidget(m_settings);
    // The callback is moved into the lambda and so lives as long as the connection. Calling an
    // empty std::function would throw std::bad_function_call, hence the test; the button then does
    // nothing.
    connect(m_allow, &QPushButton::clicked, this, [onAllow = std::move(onAllow)] {
        if (onAllow)
            onAllow();
    });
    connect(m_settings, &QPushButton::clicked, this, [onOpenSettings = std::move(onOpenSettings)] {
        if (onOpenSettings)
            onOpenSettings();
    });
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    // The actions row was made without a parent and is handed over here as the EmptyState's action
    // widget.
    col->addWidget(new EmptyState(Icons::photoLibrary, QStringLiteral("Murnavelle needs your\nphoto library"),
                                  QStringLiteral("Grant access so the app can list your albums and send the photos "
                                                 "and videos you choose. Nothing leaves the device until you pick a "
                                                 "destination."),
                                  actions, QStringLiteral("Permission needed")));
}

} // namespace mv
