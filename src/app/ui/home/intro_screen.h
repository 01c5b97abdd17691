#pragma once

#include "app/ui/widgets/painted.h"

#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>

namespace mv {

// The start-up splash over the whole window: the launch photograph zooming in
// slowly, a shade, the logo and name, the headline with "Click to skip", and a pill
// reading "Starting", then "Ready". One painted view: the photograph is decoded
// once and scaled to the window once per size, and the zoom is only a transform of
// the painter. Every tap on it calls `onDismiss` and nothing beneath sees it. It
// decides no timing: the shell sets `ready` and asks it to fade out, which ends by
// deleting it. Only a tap dismisses it: a press that travels (the launcher window
// dragged by it) does not.
class IntroScreen : public PaintedView {
    Q_OBJECT
public:
    static constexpr Argb kBackdrop = 0xFF0B0A0A;
    static constexpr std::chrono::milliseconds kZoom{14000};
    static constexpr std::chrono::milliseconds kFadeOut{420};
    static constexpr double kZoomFrom = 1.02, kZoomTo = 1.10;
    // The embedded photograph.
    static QString defaultImagePath();

    IntroScreen(bool ready, std::function<void()> onDismiss, QWidget *parent = nullptr,
                const QString &imagePath = defaultImagePath());

    void setReady(bool ready);
    bool ready() const { return m_ready; }
    // Fades out over kFadeOut (ease-in), then deletes itself.
    void fadeOut();
    bool fadingOut() const { return m_fadeStartedAt.has_value(); }
    double opacity() const;

    // The photograph's scale now (1.02 to 1.10 over 14 s from the first show) and the
    // point it scales about: 60 % across, 45 % down.
    double zoom() const;
    QPointF pivot() const;
    bool hasPhoto() const { return !m_photoSize.isEmpty(); }
    // The pill's label and colour as they settle now.
    QString pillLabel() const;
    QColor pillColor() const;
    // Whether the pill's label is cross-fading.
    bool pillChanging() const;

Q_SIGNALS:
    // The first frame was drawn.
    void firstFramePainted();

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool focusNextPrevChild(bool next) override;

private:
    void onFrame(std::int64_t now);
    void prepareScaled();
    // An entrance's eased progress (0..1) `delay` after the first show.
    double entrance(std::int64_t delay) const;
    void paintPhoto(QPainter &p);
    void paintBrand(QPainter &p);
    void paintHeadline(QPainter &p);
    void paintPill(QPainter &p);

    bool m_ready;
    std::function<void()> m_onDismiss;
    // Where the left button went down, in screen coordinates, until it comes up.
    std::optional<QPointF> m_pressGlobal;
    QString m_imagePath;
    QSize m_photoSize; // as stored; empty when it cannot be read
    QImage m_scaled;   // decoded covering the view at the largest zoom
    QSize m_scaledFor;
    std::optional<std::int64_t> m_shownAt;
    std::optional<std::int64_t> m_fadeStartedAt;
    bool m_painted = false;
    // The pill's previous label, fading out since the change.
    std::optional<bool> m_fromReady;
    std::int64_t m_changedAt = 0;
    Loop m_logo;
    Loop m_dot{std::chrono::milliseconds(2600)};
    FrameRequest m_frames;
};

} // namespace mv
