#pragma once

// The rows of the Library tab's album list, for a list view and its delegate: the
// limited-access banner (while access is limited), the "Albums" header, one row per
// album in the library's order, and the space at the end. Each album's count and
// cover (its first item) are read once, in the background, and announced with
// dataChanged as they arrive.

#include "photolib/photo_library.h"

#include <QAbstractListModel>

#include <memory>
#include <optional>

namespace mv {

class AlbumRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { banner, header, album, end };
    enum Role { KindRole = Qt::UserRole + 1, CountTextRole, CoverIdRole };

    AlbumRowsModel(QList<photolib::Album> albums, bool limited, std::shared_ptr<photolib::PhotoLibrary> library,
                   QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    Kind kind(int row) const;
    // The album shown at a row, and the row of an album (by position in the list).
    int albumAt(int row) const;
    int rowOfAlbum(int album) const;
    qsizetype albumCount() const { return m_albums.size(); }
    const photolib::Album &album(int album) const { return m_albums[album].album; }
    // "<n> items", or "—" until the count is read (and when it cannot be).
    QString countText(int album) const;
    // The first item, once read; none for an empty album or one that cannot be read.
    const std::optional<photolib::Asset> &cover(int album) const { return m_albums[album].cover; }

    // "1 album", "<n> albums"; "1 item", "<n> items".
    static QString albumsText(qsizetype count);
    static QString itemsText(qint64 count);

private:
    struct Entry {
        photolib::Album album;
        std::optional<qint64> count;
        std::optional<photolib::Asset> cover;
    };
    QCoro::Task<> read(std::shared_ptr<photolib::PhotoLibrary> library, int album);
    void announce(int album);

    QList<Entry> m_albums;
    bool m_limited;
};

} // namespace mv
