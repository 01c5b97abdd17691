#pragma once

// The records of an ingest job as the ingest store keeps them: immutable values, a
// change makes a new record.
//
// - `DestinationPlan`: one destination of a job (a folder on this computer, or a
//   configured target), stored in the job row as a JSON map.
// - `IngestJobRecord`: one row of ingest_jobs; `IngestFile`: one source file (its
//   index in the job's list is its `idx`); `IngestItemRecord`: one file at one
//   destination.
// - `SavedIngest`: a whole job as `IngestStore::load` answers it.
//
// Times are Timestamps, stored as milliseconds since the epoch.

#include "app/data/models/enum_names.h"
#include "app/data/models/json.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transport/verify.h"
#include "clock/timestamp.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <utility>

namespace mv::ingest {

// What to do when a file of the same name is already at a destination.
enum class ConflictRule { skip, skipIfSame, rename, overwrite };
// The text the ingest dialog shows for a rule.
QString label(ConflictRule rule);

// A file at one destination. done, skipped and failed are final.
enum class ItemState { queued, reading, writing, verifying, done, skipped, failed };
bool isFinal(ItemState state);

} // namespace mv::ingest

namespace mv {
template <> struct EnumNames<ingest::ConflictRule> {
    static constexpr std::array<const char *, 4> names{"skip", "skipIfSame", "rename", "overwrite"};
};
template <> struct EnumNames<ingest::ItemState> {
    static constexpr std::array<const char *, 7> names{"queued", "reading", "writing", "verifying",
                                                       "done",   "skipped", "failed"};
};
} // namespace mv

namespace mv::ingest {

// One destination of an ingest.
class DestinationPlan {
public:
    // A configured destination: id = the target's id; priority = the given one, else
    // defaultPriority of its kind.
    static DestinationPlan forTarget(TransferTarget target, QString root, bool sizeOnly,
                                     std::optional<int> priority = std::nullopt);
    // A folder on this computer: id "dir:<folder>", priority the given one or 0.
    static DestinationPlan forFolder(QString folder, QString root, std::optional<int> priority = std::nullopt);
    // A localFolder target resolved to `folder` on this computer: the same id, target,
    // root, priority and sizeOnly, with the folder.
    DestinationPlan withFolder(QString folder) const;

    // localFolder 2; peer and computer 4; sftp, ftp and webdav 6; s3, dropbox, drive 8.
    static int defaultPriority(TargetKind kind);

    // {"id", "targetId", "folder", "root", "priority", "sizeOnly"}: a resolved
    // localFolder plan is stored as its target.
    Json toJson() const;
    // None when the plan's target is not among `targets` (callers drop such plans).
    // The stored id is not read; values of the wrong type read as missing.
    static std::optional<DestinationPlan> fromJson(const Json &map, const QList<TransferTarget> &targets);

    const QString &id() const { return m_id; }
    const std::optional<TransferTarget> &target() const { return m_target; }
    const std::optional<QString> &folder() const { return m_folder; }
    const QString &root() const { return m_root; }
    int priority() const { return m_priority; }
    bool sizeOnly() const { return m_sizeOnly; }

    friend bool operator==(const DestinationPlan &, const DestinationPlan &) = default;

private:
    DestinationPlan() = default;

    QString m_id;
    std::optional<TransferTarget> m_target;
    std::optional<QString> m_folder;
    QString m_root;
    int m_priority = 0;
    bool m_sizeOnly = false;
};

// One row of ingest_jobs.
// Which drive and folder a folder destination of a job wrote to (see identifyFolder in
// folder_transport.h), kept with the job at its first write there: a resume, a retry
// or a re-check writes and reads only where it still leads to the same.
struct FolderIdentity {
    QString fsUuid;   // the file system's UUID where the system knows one
    QString fsType;   // the file system's type (statfs), hex
    qint64 inode = 0; // the folder's
    QString handle;   // the folder's file handle, hex (its inode's generation in it); empty where none is given

    // Whether `now` is this folder on this drive: the same type of file system, the
    // same UUID where both have one (the device number is not compared: a drive
    // plugged in again may get another, and so does a network share mounted again),
    // and the same inode and handle (where both have one: two blank tmpfs drives hold
    // their first folders under the same inode numbers, not the same generations). A
    // file system that makes its inode numbers up at each mount (FAT, exFAT, FUSE) is
    // told by its UUID alone.
    bool sameAs(const FolderIdentity &now) const;
    Json toJson() const;
    // None for a value that is not such an object.
    static std::optional<FolderIdentity> fromJson(const Json &json);

    friend bool operator==(const FolderIdentity &, const FolderIdentity &) = default;
};

struct IngestJobRecord {
    QString id;
    QString sourceKey;
    QString sourceName;
    Timestamp started;
    ConflictRule conflict = ConflictRule::skipIfSame;
    bool keepStructure = false;
    bool verify = true;
    Json destinations = Json::array(); // plan maps (DestinationPlan::toJson)
    QString status = QStringLiteral("running"); // "running", "finished" or "cancelled"
    std::optional<Timestamp> finishedAt;
    std::optional<QString> layout;
    QMap<QString, QString> sourceInfo; // "camera", "card"
    std::optional<int> reverifyDays;   // none: never
    std::optional<Timestamp> reverifiedAt;
    // Per folder destination id, the folder its first write went to.
    QMap<QString, FolderIdentity> folders;

    QString destinationsJson() const;
    // A finished job with an interval whose base (the last re-check, else the finish)
    // lies at least reverifyDays × 24 h before `now`.
    bool dueForRecheck(Timestamp now) const;

    friend bool operator==(const IngestJobRecord &, const IngestJobRecord &) = default;
};

// One source file of a job.
struct IngestFile {
    QString path;   // on the source
    QString relDir; // the file's folder relative to the selected entry, "/"-separated
    QString name;
    std::optional<qint64> size;
    std::optional<Timestamp> modified;

    friend bool operator==(const IngestFile &, const IngestFile &) = default;
};

// One file at one destination.
struct IngestItemRecord {
    QString jobId;
    int idx = 0;
    QString destId;
    ItemState state = ItemState::queued;
    std::optional<QString> writtenPath; // relative, at the destination
    std::optional<QString> error;
    int attempts = 0;
    std::optional<VerifyMethod> verification;
    std::optional<QString> found; // what the last verification found
    std::optional<Timestamp> verifiedAt;
    std::optional<QString> resume; // the transport's resume token
    std::optional<QString> remote; // what the upload answered
    // The file a re-check found changed at a folder destination: its size and inode
    // then, so that a retry rewrites only that very file.
    std::optional<qint64> foundSize;
    std::optional<qint64> foundInode;

    friend bool operator==(const IngestItemRecord &, const IngestItemRecord &) = default;
};

// Where a file's local copy is.
struct LandedCopy {
    QString path;
    bool spooled = false;
    friend bool operator==(const LandedCopy &, const LandedCopy &) = default;
};

// A file's BLAKE3 digest and whether it was taken from the source stream.
struct FileHash {
    QString hex;
    bool fromSource = false;
    friend bool operator==(const FileHash &, const FileHash &) = default;
};

using ItemKey = std::pair<int, QString>; // (idx, destId)

// A loaded job.
struct SavedIngest {
    IngestJobRecord record;
    QList<IngestFile> files;
    QMap<ItemKey, IngestItemRecord> items;
    QMap<int, LandedCopy> landed;
    QMap<int, FileHash> hashes;
};

} // namespace mv::ingest
