/*
 * Lays albums out as flat rows and fills in two late values for each, its item count and its first
 * item. rowCount, kind, albumAt and rowOfAlbum share one row arithmetic, shifted by one while
 * m_limited is set, so a layout change has to reach all four. data answers from whatever m_albums
 * holds at that moment; read stores its results there and calls announce so that views ask again.
 * The entries keep their number and order after construction, which keeps an album position valid
 * across the waits in read.
 */
#include "app/state/albums/album_rows.h"

#include "app/core/launch.h"

#include <QPointer>

namespace mv {

AlbumRowsModel::AlbumRowsModel(QList<photolib::Album> albums, bool limited,
                               std::shared_ptr<photolib::PhotoLibrary> library, QObject *parent)
    : QAbstractListModel(parent), m_limited(limited)
{
    m_albums.reserve(albums.size());
    for (photolib::Album &album : albums)
        m_albums.append(Entry{std::move(album), std::nullopt, std::nullopt});
    // Every entry is in place before the first read starts, because a QCoro task runs at once up
    // to its first wait and looks into m_albums. Without a library the counts stay at the dash.
    if (library)
        for (int i = 0; i < m_albums.size(); ++i)
            launch(read(library, i), QStringLiteral("media"));
}

int AlbumRowsModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // The 2 stands for the header and the end row: 3 albums with the banner give 6 rows, the
    // albums at rows 2 to 4.
    return static_cast<int>(m_albums.size()) + (m_limited ? 1 : 0) + 2;
}

AlbumRowsModel::Kind AlbumRowsModel::kind(int row) const
{
    int r = row;
    if (m_limited) {
        if (r == 0)
            return Kind::banner;
        --r;
    }
    if (r == 0)
        return Kind::header;
    if (r - 1 < m_albums.size())
        return Kind::album;
    return Kind::end;
}

int AlbumRowsModel::albumAt(int row) const
{
    // The range is tested first because kind does not test it: a negative row would come out as an
    // album.
    if (row < 0 || row >= rowCount() || kind(row) != Kind::album)
        return -1;
    return row - 1 - (m_limited ? 1 : 0);
}

int AlbumRowsModel::rowOfAlbum(int album) const
{
    if (album < 0 || album >= m_albums.size())
        return -1;
    return album + 1 + (m_limited ? 1 : 0);
}

QVariant AlbumRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Kind k = kind(index.row());
    if (role == KindRole)
        return static_cast<int>(k);
    const int a = albumAt(index.row());
    if (role == Qt::DisplayRole) {
        if (k == Kind::header)
            return albumsText(m_albums.size());
        if (a >= 0)
            return m_albums[a].album.name;
        return {};
    }
    if (a < 0)
        return {};
    if (role == CountTextRole)
        return countText(a);
    if (role == CoverIdRole && m_albums[a].cover)
        return m_albums[a].cover->id;
    return {};
}

Qt::ItemFlags AlbumRowsModel::flags(const QModelIndex &index) const
{
    // Only albums take the keyboard's cursor and clicks.
    if (index.isValid() && kind(index.row()) == Kind::album)
        return Qt::ItemIsEnabled;
    return Qt::NoItemFlags;
}

QString AlbumRowsModel::countText(int album) const
{
    const std::optional<qint64> &count = m_albums[album].count;
    return count ? itemsText(*count) : QStringLiteral("\u2014");
}

QString AlbumRowsModel::albumsText(qsizetype count)
{
    if (count == 1)
        return QStringLiteral("1 album");
    return QStringLiteral("%1 albums").arg(count);
}

QString AlbumRowsModel::itemsText(qint64 count)
{
    if (count == 1)
        return QStringLiteral("1 item");
    return QStringLiteral("%1 items").arg(count);
}

QCoro::Task<> AlbumRowsModel::read(std::shared_ptr<photolib::PhotoLibrary> library, int album)
{
    // The model can be destroyed during a wait, so self is tested after each one before a member
    // is touched.
    QPointer<AlbumRowsModel> self(this);
    const photolib::Album which = m_albums[album].album;
    std::optional<qint64> count;
    try {
        QCoro::Task<qint64> counting = library->assetCount(which);
        count = co_await std::move(counting);
    } catch (...) {
        // The row keeps "—".
    }
    if (!self)
        co_return;
    // A failed count is not announced, and the cover is still tried.
    if (count) {
        m_albums[album].count = count;
        announce(album);
    }
    photolib::AssetList first;
    try {
        QCoro::Task<photolib::AssetList> reading = library->assetPage(which, 0, 1);
        first = co_await std::move(reading);
    } catch (...) {
        co_return; // the plain tile stays
    }
    if (!self || first.isEmpty() || !first.first())
        co_return;
    m_albums[album].cover = *first.first();
    announce(album);
}

void AlbumRowsModel::announce(int album)
{
    const QModelIndex at = index(rowOfAlbum(album));
    Q_EMIT dataChanged(at, at);
}

} // namespace mv
