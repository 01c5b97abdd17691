#pragma once

#include "app/services/transport/file_ops.h"

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace mv::localcopy {

// Shared by the coroutine that waits for a copy and the worker thread that runs it.
struct CopyControl {
    std::atomic<bool> cancelled{false};
    // Test hook, called on the worker after each chunk with the bytes written so
    // far; a text it answers fails the copy with that error.
    std::function<QString(qint64 written)> afterChunk;
    // Called on the worker after each chunk with the bytes written so far and the
    // source's size.
    std::function<void(qint64 written, qint64 total)> onProgress;
    // Called on the worker once every byte is written and the source is checked,
    // before the syncs: what is left only waits on the disk.
    std::function<void()> onWritten;
};

struct CopyOutcome {
    bool ok = false;
    QString error;   // why the copy failed, one line
    QString path;    // the file the failure was about
    int osCode = 0;  // errno of the failure; ECANCELED when cancelled
    qint64 size = 0; // bytes copied (or of the file adopted)
    QString name;    // the name in the folder that holds the copy
    bool adopted = false; // an identical file had the name already: nothing was copied
};

// Chunks of this size go from source to copy; cancellation is seen between them.
inline constexpr qint64 kChunkSize = 4 * 1024 * 1024;

// Picks the name of a copy in its folder. `identical(name)` tells whether the entry
// of that name is a regular file with exactly the source's bytes (same size, same
// BLAKE3 digest; the source is hashed at most once). The answer is the name to
// write, or the name of an identical file to adopt, or none when no name is left.
struct NameChoice {
    QString name;
    bool adopt = false;
};
using NameChooser = std::function<std::optional<NameChoice>(const std::function<bool(const QString &)> &identical)>;

struct CopyRequest {
    QString source;
    QString folder; // exists
    // false: a name is only ever claimed without replacing; when something takes the
    // chosen name during the copy, `choose` is asked again. true: the copy replaces
    // whatever has the name (the user's choice to overwrite).
    bool replace = false;
    NameChooser choose;
    // Remove the partials of writers that are gone from the folder first (once per
    // folder and connection is enough).
    bool sweepPartials = false;
    // The partial's name for a target name; none: the hidden ".<name>.<random>" partial
    // of no_replace.h. A partial of that name left by a writer that is gone is removed
    // first; one a live writer holds fails the copy.
    std::function<QByteArray(const QByteArray &name)> partialName;
    // Drop the copy's cached pages once it is named and synced, so that a check
    // reading it back reads the drive.
    bool dropCache = false;
    // The calls that make the copy durable.
    std::shared_ptr<durable::FileOps> ops = durable::FileOps::real();
};

// Copies `source` into `folder` so that a name only ever shows a complete, synced
// copy. Where the file system offers unnamed files (and neither `replace` nor
// `partialName` is asked for): an unnamed file in the folder, the data in chunks,
// fdatasync, a link to the chosen name (which never replaces), an fsync of the file
// for its link count. Elsewhere: a locked hidden partial beside the target made with
// O_EXCL, the data, fdatasync, the rename onto the chosen name (without replacing,
// unless `replace`). Then either way an fsync of the folder, shared with the copies
// that placed names in the same folder meanwhile (see syncFolderAfterPlacing). A
// source whose size, modification or change time moved during the copy fails it.
// Partials left in the folder by writers that are gone are removed first. On failure
// or cancellation the partial is removed (an unnamed one goes by itself) and no name
// is touched. Blocking: runs on a worker thread.
CopyOutcome copyDurably(const CopyRequest &request, const CopyControl &control);

// Answers once an fsync of `dirFd`'s folder that began after this call has ended:
// 0, or the error of this caller's own sync. Copies that placed names in one folder
// at about the same time share one fsync: while one runs, the others wait and the
// next one covers them all. `sync` makes the call (FileOps::syncFolder).
int syncFolderAfterPlacing(int dirFd, const std::function<int()> &sync);

// Workers for copies: they wait on the disk, not the CPU, so there is room for every
// upload the engine runs at once and for the copies still syncing behind them.
QThreadPool &copyPool();

} // namespace mv::localcopy
