#pragma once

#include "app/state/shell/shell_job.h"
#include "app/ui/widgets/painted.h"

namespace mv {

// The line along the bottom of the shell: a status dot, "Transferring · n/m" while a
// job runs (else "Idle"), cross-fading as it changes, and the product name.
class StatusStrip : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kHeight = 26;
    static constexpr std::chrono::milliseconds kTextFade{240};

    explicit StatusStrip(QWidget *parent = nullptr);
    void setJob(const ShellJob &job);
    QString text() const { return m_text; }
    bool running() const { return m_running; }
    bool fading() const { return m_fade.running(now()); }
    QSize sizeHint() const override { return {200, kHeight}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text = QStringLiteral("Idle");
    QString m_oldText;
    bool m_running = false, m_oldRunning = false;
    Tween m_fade{1, kTextFade, motion::Curve::linear};
    FrameRequest m_frames;
};

} // namespace mv
