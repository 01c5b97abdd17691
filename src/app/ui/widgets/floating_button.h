#pragma once

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/painted.h"

#include <QPointer>

#include <functional>

class QScrollArea;

namespace mv {

// The extended floating button: a pill in the accent colour with an icon and a label,
// kept over the bottom trailing corner of the view it floats over. A list under it
// ends with `kClearance` of room, so that the button never covers its last row.
class FloatingButton : public InkView {
    Q_OBJECT
public:
    static constexpr int kHeight = 52;
    static constexpr int kMargin = 20;
    static constexpr int kClearance = kHeight + 2 * kMargin;

    FloatingButton(IconGlyph icon, const QString &label, std::function<void()> onTap, QWidget *over);
    // `column` (laid out top to bottom) as a scrolling list at most the list width,
    // ended with the room the button needs.
    static QScrollArea *scrollingList(QWidget *column);
    QString label() const { return m_label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    IconGlyph m_icon;
    QString m_label;
};

} // namespace mv
