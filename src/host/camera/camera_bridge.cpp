/*
 * Serves the camera methods and keeps an entry per camera with its worker, timer, lock state and
 * catalog. A scan adds an entry, its worker opens the session and reads the catalog, and from then
 * on an idle callback keeps that catalog up to date. Jobs posted to a worker run on its thread and
 * must not touch the entries; they hand results to the bridge's own thread through back(), and the
 * receiving method looks the id up again because the camera may have gone meanwhile. Changes to
 * the list, a lock state or a catalog raise a "cameras" event.
 */
#include "host/camera/camera_bridge.h"

#include "host/camera/camera_maps.h"
#include "host/camera/camera_worker.h"
#include "host/camera/gphoto_platform.h"
#include "mediakit/media_pool.h"

#include <QPointer>

namespace mv::host::camera {

namespace {

constexpr std::uint16_t kBridgeAppleVendor = 0x05ac;

QString stringArg(const ValueMap &args, const char *key) {
    const Value *v = args.find(QString::fromLatin1(key));
    const QString *s = v ? v->string() : nullptr;
    return s ? *s : QString();
}

QString nameOr(const DetectedCamera &camera, const QString &fallback) {
    const QString name = cameraName(camera);
    return name.isEmpty() ? fallback : name;
}

} // namespace

CameraBridge::Parts CameraBridge::systemParts() {
    Parts parts;
    parts.platform = std::make_shared<GphotoPlatform>();
    parts.clock = &Clock::system();
    parts.pool = &mediakit::MediaPool::shared();
    return parts;
}

CameraBridge::CameraBridge(Parts parts) : m_parts(std::move(parts)), m_context(std::make_unique<QObject>()) {
    m_syncers.setMaxThreadCount(2);
    m_syncers.setObjectName(QStringLiteral("murnavelle.camera.sync"));
}

CameraBridge::~CameraBridge() {
    // The order matters: the scanner goes first so that no scan adds a camera during the teardown,
    // and m_context goes last because worker jobs may still call back() until their threads have
    // ended. Deleting it also drops the queued callbacks, which hold this bridge's pointer.
    m_scanner.reset();
    // Running downloads end at their next chunk rather than hold the workers.
    for (const auto &cancelled : std::as_const(m_downloads))
        cancelled->store(true);
    for (Entry &e : m_cameras)
        if (e.timer)
            e.timer->cancel();
    // Each worker's destructor stops it and waits for its thread.
    m_cameras.clear();
    m_retired.clear();
    m_syncers.waitForDone();
    m_context.reset();
}

void CameraBridge::start() {
    if (m_scanner)
        return;
    m_scanner = std::make_unique<CameraScanner>(m_parts.platform->makeDetector(), *m_parts.clock, m_parts.scanner,
                                                [this](const auto &scan) { scanned(scan); });
    m_scanner->start();
}

// Queues fn on the thread that m_context belongs to, the one the bridge was made on, so it never
// runs inside the caller. That lets worker threads report without a lock on the entries.
void CameraBridge::back(std::function<void()> fn) const {
    QMetaObject::invokeMethod(m_context.get(), std::move(fn), Qt::QueuedConnection);
}

void CameraBridge::emitCamerasChanged() {
    EventHandler::shared().emit(ValueMap{{"type", "cameras"}});
}

// ---- Cameras coming and going ----

void CameraBridge::scanned(const std::vector<DetectedCamera> &scan) {
    const CameraDetection::Changes changes = m_detection.apply(scan);
    for (const QString &id : changes.removed)
        removed(id);
    for (const CameraDetection::Present &p : changes.added)
        added(p.id, p.camera);
    std::erase_if(m_retired, [](const std::shared_ptr<CameraWorker> &w) { return w->ended(); });
}

void CameraBridge::added(const QString &id, const DetectedCamera &camera) {
    Entry e;
    e.camera = camera;
    e.apple = camera.vendorId == kBridgeAppleVendor;
    e.worker = std::make_shared<CameraWorker>(m_parts.platform->makeSession(camera), id);
    m_cameras.insert(id, std::move(e));
    emitCamerasChanged();
    requestOpen(id);
}

void CameraBridge::removed(const QString &id) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end())
        return;
    if (it->timer)
        it->timer->cancel();
    // The worker is told to stop but kept in m_retired: dropping the last reference here would run
    // its destructor, which waits for the thread and would block the bridge behind a slow camera
    // call.
    it->worker->stop();
    m_retired.push_back(it->worker);
    m_cameras.erase(it);
    emitCamerasChanged();
}

// The id must be in m_cameras, since operator[] would otherwise insert a blank entry with no
// worker. The timers that call this are cancelled when the camera is removed.
void CameraBridge::requestOpen(const QString &id) {
    Entry &e = m_cameras[id];
    const bool apple = e.apple;
    e.worker->post([this, id, apple](CameraSession *s) {
        if (!s)
            return;
        std::optional<CameraError> error = s->open();
        // A locked phone opens but shows no storage.
        const bool storage = error || !apple || s->hasStorage();
        back([this, id, error, storage] { opened(id, error, storage); });
    });
}

void CameraBridge::opened(const QString &id, std::optional<CameraError> error, bool storage) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end())
        return;
    Entry &e = *it;
    const QString name = cameraName(e.camera);
    if (error) {
        // An Apple device that denies access is taken as locked and opened again after kLockProbe;
        // a claimed camera is tried again after kClaimRetry. Other failures set no timer, and
        // their text stays in notReadyWhy for resolveCamera to report.
        if (e.apple && error->kind == CameraError::Kind::accessDenied) {
            e.notReadyWhy.reset();
            if (!e.locked) {
                e.locked = true;
                emitCamerasChanged();
            }
            e.timer = m_parts.clock->schedule(kLockProbe, m_context.get(), [this, id] { requestOpen(id); });
        } else if (error->kind == CameraError::Kind::claimed) {
            e.notReadyWhy = messages::busy(name);
            e.timer = m_parts.clock->schedule(kClaimRetry, m_context.get(), [this, id] { requestOpen(id); });
        } else {
            e.notReadyWhy = messages::openFailed(name, error->text);
        }
        return;
    }
    e.notReadyWhy.reset();
    // Only Apple devices keep being probed, since their storage comes and goes with the lock while
    // the session stays open.
    if (e.apple)
        probeLater(id, kLockProbe);
    probed(id, storage);
}

void CameraBridge::probeLater(const QString &id, std::chrono::milliseconds delay) {
    Entry &e = m_cameras[id];
    // Each probe arms the next only after its answer is back, so probes of one camera do not pile
    // up behind a long walk on the worker.
    e.timer = m_parts.clock->schedule(delay, m_context.get(), [this, id] {
        auto it = m_cameras.find(id);
        if (it == m_cameras.end())
            return;
        it->worker->post([this, id](CameraSession *s) {
            if (!s)
                return;
            const bool storage = s->hasStorage();
            back([this, id, storage] {
                probed(id, storage);
                // The camera may have gone by now, and probeLater would insert a blank entry for
                // it.
                if (m_cameras.contains(id))
                    probeLater(id, kLockProbe);
            });
        });
    });
}

void CameraBridge::probed(const QString &id, bool storage) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end())
        return;
    Entry &e = *it;
    // Equality means the lock state is unchanged. With locked false and storage true, as after a
    // plain first open, this compares false with false, so the walk has to start on this path too;
    // a later probe also retries a walk that failed.
    if (e.locked == !storage) {
        if (storage && !e.catalog && !e.walking)
            walk(id);
        return;
    }
    e.locked = !storage;
    emitCamerasChanged();
    if (storage && !e.catalog && !e.walking)
        walk(id);
}

void CameraBridge::walk(const QString &id) {
    Entry &e = m_cameras[id];
    // Set before the job is queued, so that probes arriving during the walk do not start another.
    e.walking = true;
    CameraWorker *worker = e.worker.get();
    e.worker->post([this, id, worker](CameraSession *s) {
        if (!s)
            return;
        WalkResult result = walkCamera(*s, worker->stopping());
        if (worker->stopping())
            return;
        back([this, id, result = std::move(result)] { walked(id, result); });
    });
}

void CameraBridge::walked(const QString &id, WalkResult result) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end())
        return;
    Entry &e = *it;
    e.walking = false;
    if (!result.catalog) {
        e.notReadyWhy = messages::openFailed(cameraName(e.camera), result.error ? result.error->text : QString());
        return;
    }
    e.catalog = result.catalog;
    emitCamerasChanged();
    // Files the camera reports added while idle join the catalog. Other changes
    // (removals above all) name no file: once the camera has been quiet for a wait, the
    // whole catalog is read again.
    auto rewalkDue = std::make_shared<bool>(false);
    CameraWorker *worker = e.worker.get();
    // Runs on the worker's thread when it is idle, and answers false only when the wait gives no
    // event object. The flag is held by pointer so that it lasts from one call to the next.
    // Changed events only set it, so thirty of them in a row followed by one quiet wait cost a
    // single walk.
    e.worker->setIdle([this, id, rewalkDue, worker](CameraSession &s) {
        std::optional<CameraEvent> event = s.waitForEvent(kEventWaitMs);
        if (!event)
            return false;
        if (event->changed) {
            *rewalkDue = true;
            return true;
        }
        if (event->added.empty()) {
            if (*rewalkDue) {
                *rewalkDue = false;
                s.forgetListings();
                WalkResult result = walkCamera(s, worker->stopping());
                if (!worker->stopping())
                    back([this, id, result = std::move(result)] { rewalked(id, result); });
            }
            return true;
        }
        if (*rewalkDue)
            return true; // the coming walk finds them
        std::vector<std::pair<QString, CameraFileInfo>> files;
        for (const QString &path : event->added) {
            // Folder and name are split at the last slash: "/DCIM/A.JPG" gives "/DCIM" and
            // "A.JPG", while "/A.JPG" (slash 0) and "A.JPG" (slash -1) both give "/" and "A.JPG".
            // A file whose info cannot be read is left out.
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            CameraFileInfo info;
            if (!s.fileInfo(slash <= 0 ? QStringLiteral("/") : path.left(slash), path.mid(slash + 1), info))
                files.emplace_back(path, info);
        }
        if (!files.empty())
            back([this, id, files = std::move(files)] { filesAdded(id, files); });
        return true;
    });
}

void CameraBridge::rewalked(const QString &id, WalkResult result) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end() || !it->catalog)
        return;
    // A failed reading keeps what was known.
    if (!result.catalog) {
        qWarning("Murnavelle camera: could not read the camera again: %s",
                 qUtf8Printable(result.error ? result.error->text : QString()));
        return;
    }
    it->catalog = result.catalog;
    emitCamerasChanged();
}

void CameraBridge::fileGone(const QString &id, const QString &path) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end() || !it->catalog)
        return;
    Catalog next = it->catalog->withoutFile(path);
    // An equal count means the path was not in the catalog, so no event is raised.
    if (next.fileCount() == it->catalog->fileCount())
        return;
    it->catalog = std::make_shared<const Catalog>(std::move(next));
    emitCamerasChanged();
}

void CameraBridge::filesAdded(const QString &id, std::vector<std::pair<QString, CameraFileInfo>> files) {
    auto it = m_cameras.find(id);
    if (it == m_cameras.end() || !it->catalog)
        return;
    // The current catalog is const and shared, so the change is made on a copy that then replaces
    // it. The whole batch makes one replacement and one event.
    Catalog next = *it->catalog;
    for (const auto &[path, info] : files)
        next = next.withFile(path, info);
    it->catalog = std::make_shared<const Catalog>(std::move(next));
    emitCamerasChanged();
}

// ---- Methods ----

bool CameraBridge::handle(const MethodCall &call, const MethodResult &result) {
    const QString &m = call.method;
    if (!m.startsWith(QLatin1String("camera.")))
        return false;
    const ValueMap *map = call.arguments.map();
    // Arguments that are not a map become an empty one, so a method simply finds its keys missing.
    const ValueMap args = map ? *map : ValueMap{};
    if (m == QLatin1String("camera.list"))
        list(result);
    else if (m == QLatin1String("camera.children"))
        children(args, result);
    else if (m == QLatin1String("camera.media"))
        media(args, result);
    else if (m == QLatin1String("camera.thumbnail"))
        thumbnail(args, result);
    else if (m == QLatin1String("camera.download"))
        download(args, result);
    else if (m == QLatin1String("camera.cancel"))
        cancel(args, result);
    else if (m == QLatin1String("camera.eject"))
        eject(args, result);
    else
        return false;
    return true;
}

// Answers the error itself, so on nullptr the caller must return without answering again. The
// order of checks decides the code: an unknown id is "gone", then comes "locked", then "not_ready"
// while there is no catalog. The pointer leads into m_cameras and holds only until that map
// changes.
CameraBridge::Entry *CameraBridge::resolveCamera(const ValueMap &args, const MethodResult &result) {
    const Value *idValue = args.find(QStringLiteral("id"));
    const QString *id = idValue ? idValue->string() : nullptr;
    auto it = id ? m_cameras.find(*id) : m_cameras.end();
    if (it == m_cameras.end()) {
        result.error(QStringLiteral("gone"), messages::gone());
        return nullptr;
    }
    const QString name = cameraName(it->camera);
    if (it->locked) {
        result.error(QStringLiteral("locked"), messages::locked(name));
        return nullptr;
    }
    if (!it->catalog) {
        result.error(QStringLiteral("not_ready"), it->notReadyWhy ? *it->notReadyWhy : messages::stillReading(name));
        return nullptr;
    }
    return &*it;
}

// As with resolveCamera, an empty answer means the error has been sent. The FileRef points into
// the entry and its current catalog, both of which can be replaced once control returns to the
// event loop.
std::optional<CameraBridge::FileRef> CameraBridge::resolveFile(const ValueMap &args, const MethodResult &result) {
    Entry *e = resolveCamera(args, result);
    if (!e)
        return std::nullopt;
    const QString path = stringArg(args, "path");
    QStringList pieces = pathPieces(path);
    const CatalogItem *item = e->catalog->file(path);
    if (!item) {
        result.error(QStringLiteral("not_found"), messages::noLongerOnDevice(path));
        return std::nullopt;
    }
    pieces.removeLast();
    return FileRef{e, stringArg(args, "id"), driverPath(pieces), item, path};
}

void CameraBridge::list(const MethodResult &result) {
    ValueList out;
    for (const CameraDetection::Present &p : m_detection.present()) {
        auto it = m_cameras.constFind(p.id);
        if (it == m_cameras.constEnd())
            continue;
        out.push_back(cameraInfo(p.id, it->camera, it->locked, it->catalog.get()));
    }
    result.success(out);
}

void CameraBridge::children(const ValueMap &args, const MethodResult &result) {
    Entry *e = resolveCamera(args, result);
    if (!e)
        return;
    const QString path = stringArg(args, "path");
    const std::vector<CatalogItem> *items = e->catalog->folderContents(path);
    if (!items) {
        result.error(QStringLiteral("not_found"), messages::noFolder(path, nameOr(e->camera, stringArg(args, "id"))));
        return;
    }
    ValueList out;
    for (const CatalogItem &item : *items)
        out.push_back(itemInfo(item, path));
    result.success(out);
}

void CameraBridge::media(const ValueMap &args, const MethodResult &result) {
    Entry *e = resolveCamera(args, result);
    if (!e)
        return;
    ValueList out;
    for (const Catalog::MediaFile &f : e->catalog->media())
        out.push_back(itemInfo(*f.item, f.folderPath));
    result.success(out);
}

void CameraBridge::cancel(const ValueMap &args, const MethodResult &result) {
    // Only raises the flag; the download ends by itself later. An unknown or missing token still
    // succeeds.
    const Value *token = args.find(QStringLiteral("token"));
    if (token && token->string()) {
        auto it = m_downloads.find(*token->string());
        if (it != m_downloads.end())
            it.value()->store(true);
    }
    result.success();
}

void CameraBridge::eject(const ValueMap &args, const MethodResult &result) {
    const Value *idValue = args.find(QStringLiteral("id"));
    const QString *id = idValue ? idValue->string() : nullptr;
    auto it = id ? m_cameras.find(*id) : m_cameras.end();
    if (it == m_cameras.end()) {
        // A camera that is already gone counts as ejected.
        result.success();
        return;
    }
    CameraWorker *worker = it->worker.get();
    // The id is copied because the pointer leads into args, which die when handle returns. Unlike
    // the opening and reading jobs, this one goes on without a session, since the caller still
    // waits for its answer.
    it->worker->post([this, id = *id, worker, result](CameraSession *s) {
        std::optional<CameraError> error;
        if (s)
            error = worker->closeSession();
        back([this, id, error, result] { ejected(id, error, result); });
    });
}

void CameraBridge::ejected(const QString &id, std::optional<CameraError> error, const MethodResult &result) {
    if (error) {
        result.error(QStringLiteral("eject_failed"), error->text);
        return;
    }
    // Nothing is unplugged, so detection keeps reporting the port: it is ignored until
    // it goes away.
    if (m_cameras.contains(id)) {
        m_detection.forget(id);
        removed(id);
    }
    result.success();
}

} // namespace mv::host::camera
