#pragma once

#include "app/ui/widgets/painted.h"

#include <functional>

class QPushButton;

namespace mv {

// What the Library tab shows without albums to list (no access, or nothing in the
// library): asks for access, or leads to the system's settings.
class PermissionPrompt : public PaintedView {
    Q_OBJECT
public:
    PermissionPrompt(std::function<void()> onAllow, std::function<void()> onOpenSettings, QWidget *parent = nullptr);
    QPushButton *allowButton() const { return m_allow; }
    QPushButton *settingsButton() const { return m_settings; }

private:
    QPushButton *m_allow, *m_settings;
};

} // namespace mv
