#pragma once

// A page showing every view of the kit, the motion views and the stock components
// with sample data: for looking at a theme, screenshots and the idle benchmark.

#include "app/ui/widgets/asset_thumb.h"

#include <QWidget>

class QScrollArea;

namespace mv {

// Thumbnails painted on the spot: a gradient per asset id, or a failure for ids
// that start with "broken".
class SampleThumbnailSource : public ThumbnailSource {
public:
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &assetId, int size,
                                                       std::function<void(QImage)> done) override;
};

class GalleryPage : public QWidget {
    Q_OBJECT
public:
    explicit GalleryPage(Brightness brightness, AppLook look, QWidget *parent = nullptr);
    ~GalleryPage() override;
    // The whole page, unscrolled (for screenshots).
    QWidget *content() const { return m_content; }
    // Hides or shows the views that move by themselves (glows, live dots, idle moves,
    // the animated logo).
    void setMovingViewsVisible(bool on);

private:
    QScrollArea *m_scroll;
    QWidget *m_content;
    QList<QWidget *> m_moving;
    SampleThumbnailSource m_source;
    ThumbnailCache m_cache{32LL * 1024 * 1024};
};

} // namespace mv
