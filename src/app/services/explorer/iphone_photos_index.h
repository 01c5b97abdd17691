#pragma once

#include "clock/timestamp.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace mv {

// What a phone's photo database says about one asset.
struct PhotosAssetInfo {
    std::optional<Timestamp> created;
    std::optional<Timestamp> added;
    bool edited = false;
    bool live = false;
    bool trashed = false;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<double> duration; // seconds

    friend bool operator==(const PhotosAssetInfo &, const PhotosAssetInfo &) = default;
};

// Roll path (folder under DCIM, "/", file name) to what the database says of it.
using PhotosIndex = QHash<QString, PhotosAssetInfo>;

// Reads the local copy of a phone's photo database, with its write-ahead log beside it:
// read-only (the log stays as it is), waiting a while for the copy's lock, and one
// reading of a copy at a time.
class IPhonePhotosIndex {
public:
    // Rows read when the caller gives no bound: far past any phone's roll.
    static constexpr qsizetype kDefaultMaxRows = 1'000'000;
    // The rows read for a roll of `photos` files: the database also holds a few assets
    // that are not files of the roll.
    static qsizetype maxRowsFor(qsizetype photos) { return photos * 2 + 10'000; }

    // The index, or none after one warning (tag "iphone"). Never throws; waits for the
    // readings of the same copy before it, then runs on QThreadPool::globalInstance()
    // and keeps nothing open afterwards. At most `maxRows` rows are read (one warning
    // past them), within a fixed time.
    static QCoro::Task<std::optional<PhotosIndex>> read(QString path, qsizetype maxRows = kDefaultMaxRows);
    // The same, on the calling thread.
    static std::optional<PhotosIndex> readBlocking(const QString &path, qsizetype maxRows = kDefaultMaxRows);

    // "DCIM/100APPLE", "IMG_1.HEIC" -> "100APPLE/IMG_1.HEIC"; "DCIM", "IMG_1.HEIC" -> "IMG_1.HEIC".
    static QString rollPath(const QString &directory, const QString &filename);
};

} // namespace mv
