#pragma once

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/asset_thumb.h"

#include <QHash>
#include <QSet>
#include <QStyledItemDelegate>

#include <vector>

class QListView;

namespace mv {

class JobItemsModel;

// Paints one file of the current job: its thumbnail, its title and a status line in
// the state's colour, and a progress ring while it uploads. No widget per row:
// thumbnails are asked for only for rows on screen, and a row scrolled away gives its
// request up. Each row enters once per job (240 ms, 10 px, staggered), played from
// the clock as it paints; later updates of the row do not replay it.
class ItemRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 62, kThumb = 38, kRing = 16;
    static constexpr std::chrono::milliseconds kEntrance{240};
    static constexpr double kEntranceOffset = 10;

    ItemRowDelegate(QListView *view, JobItemsModel *model, ThumbnailCache *cache = nullptr);
    ~ItemRowDelegate() override;

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Gives up the requests of rows no longer on screen.
    void cancelOffscreen();
    int pendingThumbnails() const { return int(m_tickets.size()); }
    // The entrance of a row now, 0..1 (1 also for a row not painted yet).
    double entrance(int row) const;

    // The state's glyph and colour.
    static IconGlyph stateGlyph(int state);
    static Argb stateColor(const AppPalette &palette, int state);

private:
    struct Ticket {
        int row;
        std::shared_ptr<ThumbnailRequest> request;
    };
    void onReset();
    void requestThumb(int row, const QString &assetId) const;

    QListView *m_view;
    JobItemsModel *m_model;
    ThumbnailCache *m_cache;
    QString m_jobId;
    mutable QHash<QString, Ticket> m_tickets; // by asset id
    mutable QSet<QString> m_broken;
    mutable QString m_answeredNow;
    mutable std::vector<std::int64_t> m_enterAt; // per row: when its entrance starts; -1 before its first paint
    mutable std::int64_t m_firstPaint = -1;
    mutable std::int64_t m_animatingUntil = 0;
    mutable FrameRequest m_frames;
};

} // namespace mv
