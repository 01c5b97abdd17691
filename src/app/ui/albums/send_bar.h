#pragma once

#include "app/ui/widgets/painted.h"

#include <functional>

class QPushButton;

namespace mv {

class MonoValue;
class SelectionController;

// The bar under the album grid while anything is selected: "Selected" over the size
// of the whole selection, and "Choose destination". It hides itself when the
// selection empties.
class SendBar : public PaintedView {
    Q_OBJECT
public:
    SendBar(SelectionController *selection, std::function<void()> onChoose, QWidget *parent = nullptr);
    QPushButton *chooseButton() const { return m_choose; }
    QString countText() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void refresh();
    SelectionController *m_selection;
    MonoValue *m_count;
    QPushButton *m_choose;
};

} // namespace mv
