#pragma once

// The larger look at one file of a browsed source: its name and what is known of
// it, over a picture the source renders at 1600 pixels, asked for afresh (not from
// the grid's cache). The picture zooms up to 6 times and pans.

#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "app/ui/widgets/overlays.h"
#include "app/ui/widgets/zoom_pan.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>

namespace mv {

class IconButton;
class Spinner;
class TextLabel;

// The picture area: fitted, zoomed by pinch, Ctrl+wheel or a double click, panned by
// a drag while zoomed.
class PreviewPicture : public PaintedView {
    Q_OBJECT
public:
    static constexpr double kMaxZoom = 6;
    explicit PreviewPicture(QWidget *parent = nullptr);
    void setImage(const QImage &image);
    const QImage &image() const { return m_image; }
    const ZoomPan &view() const { return m_view; }
    void setZoom(double zoom);
    // Where the picture is drawn, in this view's coordinates.
    QRectF pictureRect() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    bool event(QEvent *) override;

private:
    QImage m_image;
    ZoomPan m_view{kMaxZoom};
    bool m_dragging = false;
    QPointF m_lastAt;
};

class PreviewDialog : public ModalLayer {
    Q_OBJECT
public:
    static constexpr int kMargin = 28, kMaxWidth = 1100, kMaxHeight = 820;
    static constexpr int kLoadingHeight = 360, kNoneHeight = 240;
    enum class State { loading, none, picture };

    // Opens over `over`'s window and asks the source for the picture.
    static PreviewDialog *open(QWidget *over, const ExplorerSource &source, const ExplorerEntry &entry);
    // Opens it and waits until it closes.
    static QCoro::Task<> show(QWidget *over, ExplorerSource source, ExplorerEntry entry);

    State state() const { return m_state; }
    QString facts() const;
    PreviewPicture *picture() const { return m_picture; }
    IconButton *closeButton() const { return m_close; }

protected:
    void relayout() override;

private:
    PreviewDialog(QWidget *window, ExplorerSource source, ExplorerEntry entry);
    static QCoro::Task<> load(QPointer<PreviewDialog> self, std::shared_ptr<ExplorerBackend> backend,
                              ExplorerEntry entry);
    void setState(State state, const QImage &image = {});

    ExplorerEntry m_entry;
    State m_state = State::loading;
    TextLabel *m_facts;
    IconButton *m_close;
    QWidget *m_waiting;
    Spinner *m_spinner;
    TextLabel *m_none;
    PreviewPicture *m_picture;
};

} // namespace mv
