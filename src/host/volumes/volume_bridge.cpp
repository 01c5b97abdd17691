#include "host/volumes/volume_bridge.h"

#include "host/volumes/desktop.h"
#include "host/volumes/ejector.h"
#include "host/volumes/mount_table_cache.h"
#include "host/volumes/mount_watcher.h"
#include "mediakit/file_thumbnail.h"
#include "mediakit/media_pool.h"
#include "mediakit/regular_file.h"
#include "photolib/native_name.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <climits>

namespace mv::host::volumes {
namespace {

constexpr int kDefaultPx = 256;
constexpr int kJpegQuality = 80;

// The "path" argument as the file system's bytes; none when absent, not a string or
// no file name maps to it.
std::optional<QByteArray> pathArgument(const MethodCall &call) {
    const QString *path = call.arguments["path"].string();
    if (!path)
        return std::nullopt;
    return photolib::nativeName(*path);
}

std::optional<QByteArray> makeThumbnail(const QByteArray &path, int px) {
    std::optional<mediakit::RegularFile> file = mediakit::RegularFile::open(path);
    if (!file)
        return std::nullopt;
    return mediakit::fileThumbnail(*file, photolib::nameFromNative(path), px, kJpegQuality);
}

QCoro::Task<> ejectAndReply(std::shared_ptr<Ejector> ejector, QByteArray path, MethodResult result) {
    try {
        QCoro::Task<std::optional<QString>> ejecting = ejector->eject(path);
        const std::optional<QString> failure = co_await std::move(ejecting);
        if (failure)
            result.error(QStringLiteral("eject_failed"), *failure);
        else
            result.success();
    } catch (const std::exception &e) {
        result.error(QStringLiteral("eject_failed"), QString::fromUtf8(e.what()));
    } catch (...) {
        result.error(QStringLiteral("eject_failed"), QStringLiteral("The volume could not be ejected."));
    }
}

QCoro::Task<> revealAndReply(QDBusConnection bus, QByteArray path, MethodResult result) {
    try {
        QCoro::Task<> revealing = revealInFileManager(bus, path);
        co_await std::move(revealing);
    } catch (...) {
    }
    result.success();
}

} // namespace

VolumeBridge::Parts VolumeBridge::systemParts() {
    Parts parts;
    parts.system.devices = udevDatabase();
    parts.tools = processToolRunner();
    parts.systemBus = [] { return QDBusConnection::systemBus(); };
    parts.sessionBus = [] { return QDBusConnection::sessionBus(); };
    parts.pool = &mediakit::MediaPool::shared();
    parts.volumesChanged = [] { EventHandler::shared().emit(ValueMap{{"type", "volumes"}}); };
    return parts;
}

VolumeBridge::VolumeBridge(Parts parts) : m_parts(std::move(parts)) {
    m_queries = std::make_shared<const VolumeQueries>(m_parts.system);
    m_mounts = std::make_unique<MountTableCache>(m_parts.system.mountInfoPath);
    m_workers.setMaxThreadCount(4);
    m_workers.setObjectName(QStringLiteral("murnavelle.volumes.queries"));
}

VolumeBridge::~VolumeBridge() {
    m_watcher.reset();
    m_workers.waitForDone();
}

bool VolumeBridge::isVideoExtension(const QString &e) { return mediakit::isVideoExtension(e); }

void VolumeBridge::start() {
    if (m_watcher)
        return;
    m_watcher = std::make_unique<MountWatcher>(m_queries, m_parts.volumesChanged);
    m_watcher->start();
}

void VolumeBridge::onWorker(const MethodResult &result, std::function<Value()> work) {
    m_workers.start([result, work = std::move(work)] {
        Value answer;
        try {
            answer = work();
        } catch (...) {
            // A failed reading answers like an unreadable one.
        }
        onMainThread([result, answer] { result.success(answer); });
    });
}

bool VolumeBridge::handle(const MethodCall &call, const MethodResult &result) {
    const QString &method = call.method;
    const std::shared_ptr<const VolumeQueries> queries = m_queries;
    if (method == QLatin1String("volume.list")) {
        onWorker(result, [queries] { return Value(queries->listVolumes()); });
        return true;
    }
    // The methods on a path: a missing or mistyped one answers null and does nothing.
    const bool onPath = method == QLatin1String("volume.eject") || method == QLatin1String("file.thumbnail") ||
                        method == QLatin1String("file.volumeInfo") || method == QLatin1String("file.freeSpace") ||
                        method == QLatin1String("file.reveal");
    if (onPath) {
        const std::optional<QByteArray> path = pathArgument(call);
        if (!path) {
            result.success();
            return true;
        }
        if (method == QLatin1String("volume.eject")) {
            auto ejector = std::make_shared<Ejector>(m_queries, m_parts.tools, m_parts.systemBus());
            ejectAndReply(ejector, *path, result); // replies when the device is out
        } else if (method == QLatin1String("file.thumbnail")) {
            const std::optional<std::int64_t> px = call.arguments["px"].integer();
            if (px && *px <= 0) {
                result.success();
                return true;
            }
            thumbnail(*path, px ? int(std::min<std::int64_t>(*px, INT_MAX)) : kDefaultPx, result);
        } else if (method == QLatin1String("file.volumeInfo")) {
            onWorker(result, [queries, path = *path] { return Value(queries->volumeInfo(path)); });
        } else if (method == QLatin1String("file.freeSpace")) {
            onWorker(result, [queries, path = *path] {
                const std::optional<qint64> free = queries->freeSpace(path);
                return free ? Value(*free) : Value();
            });
        } else {
            revealAndReply(m_parts.sessionBus(), *path, result);
        }
        return true;
    }
    if (method == QLatin1String("file.pickFolder")) {
        const QString *titleArg = call.arguments["title"].string();
        const QString title = titleArg ? *titleArg : QStringLiteral("Choose a folder");
        const QString *start = call.arguments["start"].string();
        if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
            // No screen to show a dialog on: as if cancelled.
            result.success();
            return true;
        }
        auto done = [result](std::optional<QString> chosen) { result.success(chosen ? Value(*chosen) : Value()); };
        const std::optional<QByteArray> native = start ? photolib::nativeName(*start) : std::nullopt;
        if (!native) {
            pickFolder(title, std::nullopt, done);
            return true;
        }
        // The start folder may lie on a share that stopped answering, or be a link to
        // one: it is looked at on a worker, held to the network limit, and the dialog
        // opens at home when it did not answer.
        m_workers.start([queries, native = *native, title, done] {
            std::optional<QByteArray> folder;
            try {
                folder = queries->nearestFolder(native);
            } catch (...) {
            }
            onMainThread([folder, title, done] {
                pickFolder(title, folder ? photolib::nameFromNative(*folder) : QDir::homePath(), done);
            });
        });
        return true;
    }
    return false;
}

void VolumeBridge::thumbnail(const QByteArray &path, int px, const MethodResult &result) {
    // Asked for a whole folder's files at once: the table is read again only after
    // a mount changed, not once per file on the event loop.
    const std::shared_ptr<const std::vector<MountEntry>> table = m_mounts->current();
    const MountEntry *mount = mountHolding(*table, cleanAbsolute(path));
    const bool network = mount && isNetworkType(mount->type);
    // Each call decodes afresh on the bounded pool; nothing is kept between calls.
    m_parts.pool->start(
        [path, px, result] {
            std::optional<QByteArray> jpeg;
            try {
                jpeg = makeThumbnail(path, px);
            } catch (...) {
            }
            onMainThread([result, jpeg] { result.success(jpeg ? Value(*jpeg) : Value()); });
        },
        network);
}

} // namespace mv::host::volumes
