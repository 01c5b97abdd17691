#pragma once

#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

namespace mv {

// A row that a drag from its trailing edge towards its leading edge takes away. The
// strip it uncovers is the danger colour at 18 % with the label and a bin icon at its
// end. Let go past 40 % of the width, it leaves (after `confirm`, when given, answers
// yes); otherwise, or on a no, it springs back. The other direction does nothing.
// From the keyboard, Delete on the focused row does the same as a full swipe.
class SwipeToDismissRow : public PaintedView {
    Q_OBJECT
public:
    using Confirm = std::function<QCoro::Task<bool>()>;
    static constexpr double kThreshold = 0.4;
    static constexpr double kStripAlpha = 0.18;

    SwipeToDismissRow(QWidget *child, const QString &label, std::function<void()> onDismissed, Confirm confirm = {},
                      QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    QString label() const { return m_label; }
    // How far the row is moved now: 0 at rest, negative towards the leading edge.
    double offset() const;
    bool dragging() const { return m_dragging; }
    // Waiting for the confirm's answer.
    bool asking() const { return m_asking; }
    bool gone() const { return m_gone; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QObject *object);
    void moveTo(double offset);
    void animateTo(double offset);
    void release();
    QCoro::Task<> settle();
    void placeChild();

    QWidget *m_child;
    QString m_label;
    std::function<void()> m_onDismissed;
    Confirm m_confirm;
    bool m_pressed = false, m_dragging = false, m_asking = false, m_gone = false;
    QPointF m_pressAt;
    double m_dragOffset = 0;
    Tween m_offset{0, std::chrono::milliseconds(220), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
};

} // namespace mv
