#pragma once

#include "app/ui/widgets/kit.h"
#include "photolib/photo_library.h"

#include <memory>

namespace mv {

class AlbumCover;
class ThumbnailCache;

// One album of the list: its cover, its title, its count ("—" until it arrives or
// when it cannot be read) and a chevron. The count is read once, when the row is made.
class AlbumRow : public AppRow {
    Q_OBJECT
public:
    AlbumRow(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, std::function<void()> onTap,
             ThumbnailCache *cache = nullptr, QWidget *parent = nullptr);
    QString countText() const;
    AlbumCover *cover() const { return m_cover; }
    // "1 item", "<n> items".
    static QString itemsText(qint64 count);

private:
    AlbumRow(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, std::function<void()> onTap,
             AlbumCover *cover, MonoLabel *count, QWidget *parent);
    QCoro::Task<> readCount(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album);
    MonoLabel *m_count;
    AlbumCover *m_cover;
};

} // namespace mv
