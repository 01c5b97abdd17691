#pragma once

#include "app/ui/widgets/painted.h"
#include "app/ui/widgets/ui_clock.h"

#include <QString>

#include <functional>

namespace mv {

class AppCard;
class TextLabel;

// The round mark at the end of a choice: the accent colour with a check when chosen,
// an outline ring otherwise; the change blends over 140 ms.
class ChoiceMark : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kSize = 18;
    explicit ChoiceMark(bool selected, QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const { return m_selected; }
    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool m_selected;
    Tween m_blend{1, std::chrono::milliseconds(140), motion::Curve::easeOut};
    FrameRequest m_frames;
};

// One option of a list where one is chosen: a card, raised and marked while chosen.
class ChoiceRow : public QWidget {
    Q_OBJECT
public:
    // `subtitle` may be empty and `leading` null.
    ChoiceRow(bool selected, const QString &title, const QString &subtitle, QWidget *leading,
              std::function<void()> onTap, QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const;
    AppCard *card() const { return m_card; }
    ChoiceMark *mark() const { return m_mark; }

private:
    AppCard *m_card;
    TextLabel *m_title;
    ChoiceMark *m_mark;
};

} // namespace mv
