#pragma once

#include "app/services/explorer/explorer_backend.h"
#include "app/state/devices/scan_mosaic.h"
#include "app/ui/widgets/painted.h"

#include <QBrush>

#include <optional>

namespace mv {

// What shows while a browser reads its source: a mosaic of tiles with a sweeping
// highlight, and at the bottom what is read, how far a phone scan has got and for
// how long. Frames run only while it is shown; a paint allocates nothing.
class ScanCurtain : public PaintedView {
    Q_OBJECT
public:
    ScanCurtain(QString sourceName, QString label, std::optional<ScanProgress> progress = {},
                QWidget *parent = nullptr);
    void setProgress(std::optional<ScanProgress> progress);
    void setLabel(const QString &label);

    QString caption() const { return scanCaption(m_progress, m_label); }
    std::optional<double> fraction() const { return scanFraction(m_progress); }
    // The large line: the source's name, or the count while a fraction is known.
    bool showsCount() const { return fraction().has_value(); }
    int shownCount() const;
    QString elapsedText() const;
    const MosaicLayout &layout() const { return m_layout; }
    bool animating() const { return m_frames.active(); }
    // Frame ticks received since it was made.
    std::uint64_t framesTaken() const { return m_framesTaken; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void relayout();
    void paintMosaic(QPainter &p, double t, int filled) const;

    QString m_name, m_label, m_upperCaption;
    std::optional<ScanProgress> m_progress;
    std::int64_t m_started;
    Loop m_sweep{std::chrono::milliseconds(2400)};
    Tween m_count{0, std::chrono::milliseconds(220), motion::Curve::easeOut};
    Tween m_rule{0, std::chrono::milliseconds(220), motion::Curve::easeOut};
    Tween m_swap{0, std::chrono::milliseconds(240), motion::Curve::easeOut};
    MosaicLayout m_layout;
    QBrush m_fade;
    std::uint64_t m_framesTaken = 0;
    FrameRequest m_frames;
};

} // namespace mv
