/*
 * Serves folder listings, media, thumbnails and copies for one camera by sending "camera.*" calls
 * to the host through MacSystem. Each request packs the camera id, mostly with an item path, into
 * a map; the answer is awaited and turned into entries or bytes. For a copy the host writes the
 * file itself, and a settle step is handed along that brings the file named in the reply to the
 * wanted path. The only state is the camera id and an optional MacSystem pointer.
 */
#include "app/services/explorer/camera_backend.h"

#include "app/core/errors.h"
#include "app/services/explorer/host_download.h"
#include "app/services/explorer/host_item.h"
#include "app/services/explorer/host_thumbnail.h"
#include "app/services/platform/apple_device.h"
#include "app/services/platform/mac_system.h"
#include "engine/method_channel.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

namespace mv {

namespace {

QList<ExplorerEntry> entriesOf(const ValueList &items)
{
    QList<ExplorerEntry> entries;
    entries.reserve(static_cast<qsizetype>(items.size()));
    for (const Value &item : items)
        entries << entryFromHostItem(item, true);
    return entries;
}

// Filters, sorts, then cuts. The sort has to come before the cut: cutting first would keep
// whatever the host happened to list first, not what the date order puts in front.
QList<ExplorerEntry> newestMedia(const ValueList &items)
{
    QList<ExplorerEntry> entries;
    for (const Value &item : items) {
        ExplorerEntry e = entryFromHostItem(item, true);
        if (isMediaKind(e.kind))
            entries << std::move(e);
    }
    entries = sortByDate(std::move(entries));
    if (entries.size() > ExplorerBackend::kMediaLimit)
        entries.resize(ExplorerBackend::kMediaLimit);
    return entries;
}

Value idArgument(const QString &id) { return Value(ValueMap{{"id", id}}); }

Value childrenArguments(const QString &id, const QString &path) { return Value(ValueMap{{"id", id}, {"path", path}}); }

Value thumbnailArguments(const QString &id, const QString &path, int px)
{
    return Value(ValueMap{{"id", id}, {"path", path}, {"px", px}});
}

HostDownloadCall downloadCall(const QString &id, const QString &entryPath, const QString &target)
{
    const QFileInfo info(target);
    HostDownloadCall call;
    call.method = QStringLiteral("camera.download");
    // The host takes folder and file name apart: a target "/Pics/a.jpg" goes out as dir "/Pics"
    // and name "a.jpg".
    call.arguments = ValueMap{{"id", id}, {"path", entryPath}, {"dir", info.path()}, {"name", info.fileName()}};
    call.cancelMethod = QStringLiteral("camera.cancel");
    call.failureText = QStringLiteral("Download failed");
    call.entryPath = entryPath;
    return call;
}

// The host picks another name when the target's is taken; the target is this copy's
// own file, so the download takes its place.
void moveToTarget(const Value &reply, const QString &target)
{
    // A null reply names no file, so there is nothing to move; any other reply that is not a text
    // throws below.
    if (reply.isNull())
        return;
    const QString *written = reply.string();
    if (!written)
        throw BadHostValue("camera.download answered " + reply.debugString().toStdString() + ", not a path");
    // Either the host used the target's own name, or there is no file at the reported path to
    // move.
    if (*written == target || !QFileInfo::exists(*written))
        return;
    // rename replaces a file already at `target` in one step, but only within one file system. The
    // host was given the target's own folder to write to, so no copying is needed here.
    if (::rename(QFile::encodeName(*written).constData(), QFile::encodeName(target).constData()) != 0)
        throw FileSystemError(QStringLiteral("Could not move the download to its place"), target, errno);
}

// Captures the target by value, so the closure stays usable after the caller's string is gone.
std::function<void(const Value &)> settleAt(const QString &target)
{
    return [target](const Value &reply) { moveToTarget(reply, target); };
}

} // namespace

CameraBackend::CameraBackend(QString id) : m_id(std::move(id)) {}

// Keeps only the address of `system`, which therefore has to outlive this backend.
CameraBackend::CameraBackend(QString id, MacSystem &system) : m_id(std::move(id)), m_system(&system) {}

// Resolved on each call, so the shared instance is touched only when no system was passed in.
MacSystem &CameraBackend::system() const { return m_system ? *m_system : MacSystem::instance(); }

QCoro::Task<QList<ExplorerEntry>> CameraBackend::list(QString path, std::shared_ptr<CancelToken>)
{
    QCoro::Task<ValueList> call = system().invokeList(QStringLiteral("camera.children"), childrenArguments(m_id, path));
    const ValueList items = co_await std::move(call);
    co_return sortEntries(entriesOf(items));
}

QCoro::Task<QList<ExplorerEntry>> CameraBackend::media(std::shared_ptr<CancelToken> token)
{
    QCoro::Task<ValueList> call = system().invokeList(QStringLiteral("camera.media"), idArgument(m_id));
    const ValueList items = co_await std::move(call);
    // One host call: a caller that stopped waiting gets no list, not a stale one.
    if (token && token->cancelled())
        throw CopyCancelled();
    co_return newestMedia(items);
}

QCoro::Task<std::optional<QByteArray>> CameraBackend::thumbnail(ExplorerEntry entry, int px)
{
    QCoro::Task<std::optional<QByteArray>> call =
        hostThumbnail(system(), QStringLiteral("camera.thumbnail"), thumbnailArguments(m_id, entry.path, px));
    std::optional<QByteArray> bytes = co_await std::move(call);
    co_return bytes;
}

QCoro::Task<> CameraBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                      std::shared_ptr<CancelToken> token, CopyTap, SourceDigest onSourceDigest)
{
    QCoro::Task<> download = runHostDownload(system(), downloadCall(m_id, entry.path, target), progress, token,
                                             onSourceDigest, settleAt(target));
    co_await std::move(download);
}

} // namespace mv
