#pragma once

#include "app/services/explorer/copy_state.h"
#include "app/ui/widgets/painted.h"

#include <QPointer>

#include <functional>
#include <optional>

class QPushButton;

namespace mv {

class IconButton;
class IconView;
class TextLabel;

// A thin bar at a fraction, or a travelling highlight while there is none.
class ThinProgress : public PaintedView {
    Q_OBJECT
public:
    explicit ThinProgress(QWidget *parent = nullptr);
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }
    QSize sizeHint() const override { return {120, 4}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void sync();
    std::optional<double> m_fraction;
    Loop m_loop{std::chrono::milliseconds(1400)};
    FrameRequest m_frames;
};

// The bar of the copy that runs or last ran from a device: what it does, how far it
// is, and Cancel, or once finished "Show in Files" and Dismiss.
class CopyBar : public PaintedView {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> cancel;
        std::function<void()> dismiss;
        std::function<void(const QString &folder)> reveal;
    };
    explicit CopyBar(Actions actions, QWidget *parent = nullptr);
    void setState(const CopyState &state);

    QString headline() const;
    QString detailLine() const; // bytes, the AirDrop line or the footnote
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *revealButton() const { return m_reveal; }
    IconButton *dismissButton() const { return m_dismiss; }
    ThinProgress *progress() const { return m_progress; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Actions m_actions;
    std::optional<CopyState> m_state;
    IconView *m_icon;
    TextLabel *m_headline;
    TextLabel *m_detail;
    ThinProgress *m_progress;
    QPushButton *m_cancel;
    QPushButton *m_reveal;
    IconButton *m_dismiss;
};

} // namespace mv
