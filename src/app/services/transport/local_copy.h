#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

namespace mv::localcopy {

// Shared by the coroutine that waits for a copy and the worker thread that runs it.
struct CopyControl {
    std::atomic<bool> cancelled{false};
    // Test hook, called on the worker after each chunk with the bytes written so
    // far; a text it answers fails the copy with that error.
    std::function<QString(qint64 written)> afterChunk;
};

struct CopyOutcome {
    bool ok = false;
    QString error;   // why the copy failed, one line
    QString path;    // the file the failure was about
    int osCode = 0;  // errno of the failure; ECANCELED when cancelled
    qint64 size = 0; // bytes copied
};

// Chunks of this size go from source to copy; cancellation is seen between them.
inline constexpr qint64 kChunkSize = 4 * 1024 * 1024;

// The hidden partial name ".<name>.<8 hex digits>.murnavelle-partial", with `name`
// cut (at a UTF-8 character boundary) so the whole stays within `nameMax` bytes.
QByteArray partialName(const QByteArray &name, quint32 random, int nameMax = 255);

// Copies `source` to `folder`/`name` so that the name only ever shows a complete,
// synced copy: a hidden partial beside the target made with O_EXCL, the data in
// chunks, fdatasync, a rename onto the target (replacing a file of that name),
// then an fsync of the folder. On failure or cancellation the partial is removed
// and the target is untouched. Blocking: runs on a worker thread.
CopyOutcome copyDurably(const QString &source, const QString &folder, const QString &name,
                        const CopyControl &control);

// Workers for copies: they wait on the disk, not the CPU, so there is room for every
// upload the engine runs at once.
QThreadPool &copyPool();

// Workers for short blocking file-system calls (stat, mkdir, readdir), kept apart
// from the copies so they never queue behind a long copy.
QThreadPool &fileOpsPool();

} // namespace mv::localcopy
