#pragma once

#include "app/ui/widgets/tinted_panel.h"

#include <functional>

class QPushButton;

namespace mv {

// The note that the database was found damaged and replaced: the text on a panel
// tinted with the warning colour, and "Dismiss". `onShown` runs each time the panel
// comes in front of the user with a text.
class DatabaseNoticePanel : public TintedPanel {
    Q_OBJECT
public:
    DatabaseNoticePanel(std::function<void()> onShown, std::function<void()> onDismiss, QWidget *parent = nullptr);

    // Shows `text`, or hides the panel when there is none.
    void setText(const std::optional<QString> &text);
    QString text() const;
    QPushButton *dismissButton() const { return m_dismiss; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::function<void()> m_onShown;
    TextLabel *m_text;
    QPushButton *m_dismiss;
};

} // namespace mv
