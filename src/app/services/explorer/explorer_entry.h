#pragma once

#include "clock/timestamp.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace mv {

// The media kinds are image, raw and video.
enum class EntryKind { folder, image, raw, video, sidecar, other };

// The two views of a source: its folder tree, or one roll of all its photos and videos.
enum class ExploreMode { folders, media };

// Kept in this order: the order is shown to the user.
enum class MediaOrder { taken, added };

// "Date taken" or "Date added".
QString label(MediaOrder order);

bool isMediaKind(EntryKind kind);

// The fields a phone's library adds to an entry that a listing already gave.
struct EntryDetails {
    std::optional<Timestamp> added;
    std::optional<Timestamp> created;
    std::optional<double> duration;
    bool edited = false;
    std::optional<int> height;
    bool live = false;
    std::optional<int> width;
};

// One file or folder of a source. Its path is its identity: two entries with the same
// path are equal whatever else differs, so selections and caches keyed by entries
// survive a re-listing.
struct ExplorerEntry {
    // "/"-separated, without a leading "/", relative to the backend's root.
    QString path;
    QString name;
    bool isDir = false;
    EntryKind kind = EntryKind::other;
    std::optional<std::int64_t> size; // none for folders and when unknown
    std::optional<Timestamp> modified;
    std::optional<Timestamp> created; // creation or capture time
    std::optional<Timestamp> added;   // added to a phone's library
    std::optional<int> count;         // items inside a folder, when the source tells
    std::optional<int> width;
    std::optional<int> height;
    std::optional<double> duration; // seconds
    bool edited = false;
    bool live = false;

    // Path, name, isDir, kind, size, modified and count kept; the optional details
    // replaced where given; edited and live always taken from `details`.
    ExplorerEntry copyWith(const EntryDetails &details) const;

    // The date that sorts the entry: for `added` the added date when known; otherwise
    // the creation date, else the modification time.
    std::optional<Timestamp> dateFor(MediaOrder order) const;

    friend bool operator==(const ExplorerEntry &a, const ExplorerEntry &b) { return a.path == b.path; }
};

inline size_t qHash(const ExplorerEntry &entry, size_t seed = 0) { return qHash(entry.path, seed); }

// The kind of a file by its extension (of the last path component; a name whose only
// "." is its first character has none).
EntryKind entryKindFor(const QString &name, bool isDir = false);

// Folders first, then by lower-cased name compared by UTF-16 code unit (not the
// locale); stable.
QList<ExplorerEntry> sortEntries(QList<ExplorerEntry> entries);

// Newest first by dateFor(order), undated entries last; stable.
QList<ExplorerEntry> sortByDate(QList<ExplorerEntry> entries, MediaOrder order = MediaOrder::taken);

} // namespace mv

// Moved in memory as bytes when a list grows: a walk collects twenty thousand.
Q_DECLARE_TYPEINFO(mv::ExplorerEntry, Q_RELOCATABLE_TYPE);
