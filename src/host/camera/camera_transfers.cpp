// "camera.thumbnail" and "camera.download": the file's bytes come off the camera on
// its worker; decoding runs on the media pool; replies leave from the main thread.
#include "host/camera/camera_bridge.h"

#include "host/camera/camera_maps.h"
#include "host/camera/camera_worker.h"
#include "mediakit/file_thumbnail.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/media_pool.h"
#include "mediakit/regular_file.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <climits>

namespace mv::host::camera {

namespace {

constexpr int kDefaultPx = 256;
constexpr int kJpegQuality = 80;

QSize imageSize(const QByteArray &bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
}

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void emitDownload(const QString &token, std::int64_t done, std::int64_t total, const QString &blake3 = {}) {
    ValueMap event{{"type", "download"},
                   {"token", token},
                   {"done", static_cast<long long>(done)},
                   {"total", static_cast<long long>(total)}};
    if (!blake3.isEmpty())
        event.push_back({"blake3", blake3});
    EventHandler::shared().emit(event);
}

// Whether a file the camera failed to deliver is gone from it. Drivers say so in their
// own ways (the folder driver answers a read error): the folder is listed afresh.
bool goneFromCamera(CameraSession &s, const CameraError &error, const QString &folder, const QString &name) {
    if (error.kind == CameraError::Kind::notFound)
        return true;
    s.forgetListings();
    std::vector<QString> names;
    if (s.listFiles(folder, names))
        return false; // cannot tell
    return std::find(names.begin(), names.end(), name) == names.end();
}

// One "camera.thumbnail": the driver's preview when it is large enough, else the
// whole file (at most `limit` bytes) copied to a private temporary file and decoded on
// the media pool, as an image or, for a video, its frame at 0.5 s.
struct ThumbnailJob {
    explicit ThumbnailJob(MethodResult reply) : result(std::move(reply)) {}

    int px = 0;
    QString folder; // driver path
    QString name;
    std::int64_t size = 0; // as the catalog says; 0 may mean unknown
    std::int64_t limit = 0;
    mediakit::MediaPool *pool = nullptr;
    MethodResult result;
    // The worker the job runs on: alive while it runs, since the worker's owner waits
    // for its thread. The job never owns it, so the last owner always lets go of it on
    // the main thread, never on the worker's own.
    CameraWorker *worker = nullptr;
    std::function<void()> gone;

    void replyNull() const {
        onMainThread([result = result] { result.success(); });
    }

    // Runs on the camera's worker; false when it gave way to a waiting job.
    bool run(CameraSession *s) const {
        if (!s || worker->stopping()) {
            replyNull();
            return true;
        }
        if (s->canPreview()) {
            if (std::optional<QByteArray> preview = s->preview(folder, name)) {
                const QSize at = imageSize(*preview);
                if (mediakit::ImageThumbnailer::halfTheSize(at, px)) {
                    onMainThread([result = result, bytes = *preview] { result.success(bytes); });
                    return true;
                }
            }
        }
        if (size > limit) {
            replyNull();
            return true;
        }
        // The extension stays: it tells a RAW or a video.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString ext = dot > 0 ? name.mid(dot) : QString();
        auto temp = std::make_shared<QTemporaryFile>(QDir::temp().filePath(QStringLiteral("murnavelle-camera-XXXXXX") + ext));
        if (!temp->open()) {
            replyNull();
            return true;
        }
        // The catalog's size may be 0 or wrong: the bytes themselves are counted.
        std::int64_t copied = 0;
        bool tooLarge = false;
        bool gaveWay = false;
        // The driver polls the worker's stop between its chunks; the sink ends the copy
        // for a waiting job or a file over the limit.
        const std::optional<CameraError> error = s->download(
            folder, name,
            [&](const char *data, std::size_t n) {
                if (worker->stopping() || worker->jobsWaiting()) {
                    gaveWay = !worker->stopping();
                    return false;
                }
                copied += std::int64_t(n);
                if (copied > limit) {
                    tooLarge = true;
                    return false;
                }
                return temp->write(data, qint64(n)) == qint64(n);
            },
            worker->stopping());
        if (gaveWay) {
            temp->remove();
            return false;
        }
        if (error && !tooLarge && gone && goneFromCamera(*s, *error, folder, name))
            gone();
        if (error || tooLarge || !temp->flush()) {
            temp->remove();
            replyNull();
            return true;
        }
        pool->start(
            [temp, px = px, name = name, result = result] {
                std::optional<QByteArray> jpeg;
                try {
                    if (std::optional<mediakit::RegularFile> copy =
                            mediakit::RegularFile::open(QFile::encodeName(temp->fileName())))
                        jpeg = mediakit::fileThumbnail(*copy, name, px, kJpegQuality);
                } catch (...) {
                }
                temp->remove();
                onMainThread([result, jpeg] { result.success(jpeg ? Value(*jpeg) : Value()); });
            },
            false);
        return true;
    }
};

} // namespace

void CameraBridge::thumbnail(const ValueMap &args, const MethodResult &result) {
    const std::optional<FileRef> file = resolveFile(args, result);
    if (!file)
        return;
    const Value *pxValue = args.find(QStringLiteral("px"));
    const std::optional<std::int64_t> asked = pxValue ? pxValue->integer() : std::nullopt;
    if (asked && *asked <= 0) {
        result.success();
        return;
    }
    ThumbnailJob job(result);
    job.px = asked ? static_cast<int>(std::min<std::int64_t>(*asked, INT_MAX)) : kDefaultPx;
    job.folder = file->folder;
    job.name = file->item->name;
    job.size = file->item->size;
    job.limit = m_parts.thumbnailCopyLimit;
    job.pool = m_parts.pool;
    job.worker = file->entry->worker.get();
    job.gone = [this, id = file->id, path = file->path] { back([this, id, path] { fileGone(id, path); }); };
    // Behind every download, listing and eject: a thumbnail gives way to them.
    file->entry->worker->postBackground([job = std::move(job)](CameraSession *s) { return job.run(s); });
}

void CameraBridge::download(const ValueMap &args, const MethodResult &result) {
    const std::optional<FileRef> file = resolveFile(args, result);
    if (!file)
        return;
    const Value *dirV = args.find(QStringLiteral("dir"));
    const Value *nameV = args.find(QStringLiteral("name"));
    const Value *tokenV = args.find(QStringLiteral("token"));
    if (!dirV || !dirV->string() || !nameV || !nameV->string() || !tokenV || !tokenV->string()) {
        result.error(QStringLiteral("download_failed"), QStringLiteral("dir, name and token are required"));
        return;
    }
    const QString dir = *dirV->string();
    const QString name = *nameV->string();
    const QString token = *tokenV->string();
    // App's copier makes the file a copy lands in before the copy starts, and holds it
    // locked while it runs: with "fill" the bytes go into that very file, never beside it.
    const Value *fillV = args.find(QStringLiteral("fill"));
    const DownloadFile::Existing existing =
        fillV && *fillV == Value(true) ? DownloadFile::Existing::fill : DownloadFile::Existing::keep;
    // App builds the name from the camera's own names: it must stay inside "dir".
    if (!isPlainFileName(name)) {
        result.error(QStringLiteral("download_failed"), QStringLiteral("Invalid file name"));
        return;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_downloads.insert(token, cancelled);

    const QString folder = file->folder;
    const QString source = file->item->name;
    const std::int64_t total = file->item->size;
    const QString id = file->id;
    const QString itemPath = file->path;
    const DownloadFile::WriteSeam seam = m_parts.writeSeam;
    QThreadPool *syncers = &m_syncers;
    // Ends the download on the main thread: the entry goes, then the one reply.
    auto finish = [this, token, cancelled, result](std::optional<QString> path, QString failure) {
        back([this, token, cancelled, result, path, failure] {
            auto it = m_downloads.find(token);
            if (it != m_downloads.end() && it.value() == cancelled)
                m_downloads.erase(it);
            if (path)
                result.success(*path);
            else
                result.error(QStringLiteral("download_failed"), failure);
        });
    };
    file->entry->worker->post([=, this](CameraSession *s) {
        if (!s)
            return finish(std::nullopt, messages::gone());
        if (cancelled->load())
            return finish(std::nullopt, QStringLiteral("Cancelled"));
        auto created = DownloadFile::create(dir, name, seam, existing);
        if (auto *failure = std::get_if<QString>(&created))
            return finish(std::nullopt, *failure);
        DownloadFile &out = *std::get<std::unique_ptr<DownloadFile>>(created);

        std::int64_t lastEvent = 0;
        const ChunkSink sink = [&](const char *data, std::size_t n) {
            if (cancelled->load() || !out.write(data, n))
                return false;
            const std::int64_t now = steadyMs();
            if (out.written() == total || now - lastEvent >= kProgressIntervalMs) {
                lastEvent = now;
                emitDownload(token, out.written(), total);
            }
            return true;
        };
        const std::optional<CameraError> error = s->download(folder, source, sink, *cancelled);
        // Our own view decides: the driver may answer success after a refused write.
        QString failure;
        if (out.error())
            failure = *out.error();
        else if (cancelled->load())
            failure = QStringLiteral("Cancelled");
        else if (error)
            failure = error->text.isEmpty() ? QStringLiteral("The camera did not deliver the file.") : error->text;
        if (error && !out.error() && !cancelled->load() && goneFromCamera(*s, *error, folder, source))
            back([this, id, itemPath] { fileGone(id, itemPath); });
        if (!failure.isEmpty()) {
            out.discard();
            return finish(std::nullopt, failure);
        }
        // The sync runs beside the camera's next download; the reply waits for it.
        syncers->start([file = std::shared_ptr<DownloadFile>(std::move(std::get<std::unique_ptr<DownloadFile>>(created))),
                        token, total, finish] {
            if (std::optional<QString> unsynced = file->finish()) {
                file->discard();
                return finish(std::nullopt, *unsynced);
            }
            // The digest of what was written, for the landing check, before the reply.
            emitDownload(token, file->written(), total, file->hexDigest());
            finish(file->path(), QString());
        });
    });
}

} // namespace mv::host::camera
