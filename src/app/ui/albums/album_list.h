#pragma once

#include "photolib/photo_library.h"

#include <QScrollArea>

#include <functional>
#include <memory>

namespace mv {

class AlbumRow;
class LimitedAccessBanner;
class PullToRefresh;
class ThumbnailCache;

// The Library tab's list: the limited-access banner when access is limited, the
// "Albums" header with their number, one row per album in the given order. Pulling
// it (or F5) refreshes.
class AlbumList : public QScrollArea {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const photolib::Album &)> open;
        std::function<void()> manage;
        std::function<void()> refresh;
    };
    AlbumList(QList<photolib::Album> albums, bool limited, std::shared_ptr<photolib::PhotoLibrary> library,
              Actions actions, ThumbnailCache *cache = nullptr, QWidget *parent = nullptr);

    static constexpr int kContentWidth = 880;
    // "1 album", "<n> albums".
    static QString albumsText(qsizetype count);
    const QList<AlbumRow *> &rows() const { return m_rows; }
    LimitedAccessBanner *banner() const { return m_banner; }
    PullToRefresh *pull() const { return m_pull; }
    QString headerNote() const { return m_note; }

private:
    QList<AlbumRow *> m_rows;
    LimitedAccessBanner *m_banner = nullptr;
    PullToRefresh *m_pull;
    QString m_note;
};

} // namespace mv
