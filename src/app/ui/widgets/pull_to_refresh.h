#pragma once

#include "app/ui/widgets/painted.h"

#include <functional>

class QAbstractScrollArea;

namespace mv {

class Spinner;

// Refresh by pulling a list past its top: a drag down, or the wheel turned on upward
// while the list is at its top, by `kThreshold` pixels; or F5 while the list has the
// focus. A spinner (accent on surface) shows at the top from the pull until
// `setRefreshing(false)`; one refresh runs at a time.
class PullToRefresh : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kThreshold = 64;
    PullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh);

    // Lets a drag that starts on `content` or any of its children pull (the viewport
    // alone sees only presses on empty space).
    void track(QWidget *content);
    void setRefreshing(bool on);
    bool refreshing() const { return m_refreshing; }
    // How far the current pull has gone, 0 to 1.
    double pull() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    bool atTop() const;
    void pullBy(double dy);
    void release();
    void place();
    void trigger();

    QAbstractScrollArea *m_area;
    std::function<void()> m_onRefresh;
    Spinner *m_spinner;
    double m_pulled = 0;
    bool m_refreshing = false;
    bool m_dragging = false;
    double m_dragFrom = 0;
    std::shared_ptr<TimerHandle> m_wheelRest;
};

} // namespace mv
