#pragma once

#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <vector>

class QPainter;
class QWidget;

namespace mv {

// A background painted under a screen's views (the Home glows). It is registered on
// the widget whose descendants lie over it, so that a small moving view among them can
// paint the part under itself and be opaque: a repaint of that view then stops at it,
// instead of repainting every view beneath as well.
class BackgroundSource {
public:
    virtual ~BackgroundSource();
    // Paints the background under `region` of `view`, in the view's coordinates.
    virtual void paintUnder(QPainter &p, const QWidget *view, const QRegion &region) = 0;
    // Whether it can paint all that lies under `view` now.
    virtual bool covers(const QWidget *view) const = 0;
    // The source `view` lies over: the one registered on its nearest ancestor that has
    // one; none when nothing is registered up to its window.
    static BackgroundSource *of(const QWidget *view);
    // Registers `source` (a widget that is a BackgroundSource) for the views inside
    // `holder`, until either is gone; nullptr takes it away.
    static void set(QWidget *holder, QWidget *source);

    // Views that paint this background under themselves and are opaque over it. Qt
    // does not repaint such a view when the background beneath it changes (it takes
    // the view to cover what lies under it), so a change of the background repaints
    // them too: `region` (in `self`'s coordinates, `self` the source's own widget)
    // is repainted in `self` and in each of them where they lie over it.
    void noteOpaqueView(QWidget *view);
    void updateWithOpaqueViews(QWidget *self, const QRegion &region);

private:
    std::vector<QPointer<QWidget>> m_opaqueViews;
};

// Makes `view` opaque where it lies over a background source (answers that source) and
// see-through elsewhere (answers none). An opaque view paints the source under its
// whole paint region first.
BackgroundSource *opaqueOverBackground(QWidget *view);

} // namespace mv
