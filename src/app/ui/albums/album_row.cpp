/*
 * Builds an album row whose count is filled in later. The constructor shows a dash and launches a
 * coroutine that asks the library for the number and then replaces the text. Without a library, or
 * when the read throws, the dash stays.
 */
#include "app/ui/albums/album_row.h"

#include "app/core/launch.h"
#include "app/ui/albums/album_cover.h"
#include "app/ui/albums/album_grid_screen.h"

#include <QPointer>

namespace mv {
namespace {

MonoLabel *countLabel()
{
    auto *label = new MonoLabel(QStringLiteral("\u2014"));
    label->role(&AppPalette::faint).size(11.5);
    return label;
}

} // namespace

// Creates the cover and the count label first, so that the private constructor can both hand them
// to the base class and keep pointers to them.
AlbumRow::AlbumRow(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, std::function<void()> onTap,
                   ThumbnailCache *cache, QWidget *parent)
    : AlbumRow(library, album, std::move(onTap), new AlbumCover(library, album, cache), countLabel(), parent)
{
}

AlbumRow::AlbumRow(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, std::function<void()> onTap,
                   AlbumCover *cover, MonoLabel *count, QWidget *parent)
    : AppRow(cover, AlbumGridScreen::titleFor(album), {}, count, new RowChevron, std::move(onTap), false, parent),
      m_count(count), m_cover(cover)
{
    if (library)
        launch(readCount(std::move(library), std::move(album)), QStringLiteral("media"));
}

// Zero takes the plural too: "0 items".
QString AlbumRow::itemsText(qint64 count)
{
    if (count == 1)
        return QStringLiteral("1 item");
    return QStringLiteral("%1 items").arg(count);
}

QString AlbumRow::countText() const
{
    return m_count->text();
}

QCoro::Task<> AlbumRow::readCount(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album)
{
    // The row may be destroyed while the count is awaited, so this weak pointer is checked before
    // m_count is touched.
    QPointer<AlbumRow> self(this);
    qint64 count = 0;
    try {
        QCoro::Task<qint64> counting = library->assetCount(album);
        count = co_await std::move(counting);
    } catch (...) {
        co_return; // stays "—"
    }
    if (self)
        m_count->setText(itemsText(count));
}

} // namespace mv
