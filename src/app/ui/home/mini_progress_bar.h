#pragma once

#include "app/data/models/transfer_job.h"
#include "app/ui/widgets/painted.h"

#include <functional>
#include <memory>

namespace mv {

class IconButton;

// The compact bar of the running transfer job: its progress line, the destination's
// name, "Sending" or "Paused" with the count and bytes sent, a pause or resume
// button and, unless narrow (below 260 wide), a cancel button. A tap anywhere else
// opens the Activity tab.
class MiniProgressBar : public InkView {
    Q_OBJECT
public:
    struct Controls {
        std::function<void()> pause, resume, cancel;
    };
    static constexpr int kNarrowBelow = 260;
    static constexpr std::chrono::milliseconds kProgressMove{260};

    MiniProgressBar(std::shared_ptr<const TransferJob> job, std::function<void()> onOpen, Controls controls,
                    QWidget *parent = nullptr);
    void setJob(std::shared_ptr<const TransferJob> job);
    const std::shared_ptr<const TransferJob> &job() const { return m_job; }

    bool narrow() const { return width() < kNarrowBelow; }
    bool paused() const;
    // What the line reads now: "Sending"/"Paused" (none when narrow) and the figures.
    QString stateLabel() const;
    QString figures() const;
    // The figures as last drawn: shortened where the bar is short of room.
    QString shownFigures() const { return m_shownFigures; }
    // The progress line's value now, and where it is going.
    double shownProgress() const { return m_progress.value(now()); }
    double targetProgress() const { return m_progress.target(); }
    IconButton *toggleButton() const { return m_toggle; }
    IconButton *cancelButton() const { return m_cancel; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void place();
    QColor stateColor() const;
    double jobProgress() const;

    std::shared_ptr<const TransferJob> m_job;
    Controls m_controls;
    IconButton *m_toggle;
    IconButton *m_cancel;
    bool m_shownOnce = false;
    QString m_shownFigures;
    Tween m_progress{0, kProgressMove, motion::Curve::easeOut};
    FrameRequest m_frames;
};

} // namespace mv
