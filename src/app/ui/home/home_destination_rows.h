#pragma once

// The Home screen's rows that start a new destination of one kind in the destination
// editor, and the slot through which the editor makes its page.

#include "app/data/models/transfer_target.h"
#include "app/ui/home/click_tracker.h"
#include "app/ui/home/paint_cache.h"
#include "app/ui/widgets/kit.h"

#include <functional>
#include <optional>

namespace mv {

// The destination editor's page for a destination, or for a new route without one;
// the app's root fills it (empty outside the app, where a click only says the editor
// is missing).
using TargetEditorPage = std::function<QWidget *(const std::optional<TransferTarget> &)>;
TargetEditorPage &targetEditorPageSlot();

// One add-destination row: a glyph in a tile, a title with a subtitle under it and a
// forward arrow. A click pushes the editor on a blank destination of the row's kind,
// on the window's root navigator; the row does not wait for the editor's answer.
class DestinationRow : public PaintedView {
    Q_OBJECT
public:
    DestinationRow(AppIcon icon, const QString &title, const QString &subtitle, TargetKind kind, bool last,
                   QWidget *parent = nullptr);
    TargetKind kind() const { return m_kind; }
    QString title() const { return m_title; }
    bool hovered() const { return m_hovered; }
    // 0 at rest, 1 hovered; in between while changing.
    double hoverAmount() const { return m_hover.value(now()); }
    // Opens the editor, as a click does.
    void open();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    static constexpr int kHeight = 62;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void setHovered(bool on);
    void paintRow(QPainter &p, double hover);
    AppIcon m_icon;
    QString m_title, m_subtitle;
    TargetKind m_kind;
    bool m_last;
    bool m_hovered = false;
    ClickTracker m_click;
    Tween m_hover{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
    PaintCache m_cache;
};

// The three rows in their order: cloud storage, network storage, another phone.
QList<DestinationRow *> makeDestinationRows();

} // namespace mv
