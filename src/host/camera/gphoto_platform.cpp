/*
 * Finds cameras on USB and reads their folders, files, previews and events through libgphoto2's C
 * interface. A detector lists ports and matches them against the camera drivers; the port and
 * model it reports are what a session later uses to pick its driver and connect. A session must be
 * opened before its storage, listing, file and event calls, since these work on the camera object
 * that opening creates. Library result codes become CameraError values or empty optionals, so none
 * reach the caller as bare numbers. Detectors and sessions share one process-wide lock around
 * driver loading, while listing and transfers run without it.
 */
#include "host/camera/gphoto_platform.h"

#include "host/camera/camera_detection.h"

#include <gphoto2/gphoto2.h>

#include <memory>
#include <mutex>

namespace mv::host::camera {

QString gphotoErrorText(int code) {
    return QString::fromUtf8(gp_result_as_string(code));
}

namespace {

// libgphoto2 opens and closes its drivers and port libraries through libltdl, which
// is not thread-safe: two cameras opened at once on their own threads crashed in
// lt_dlclose. Every call that may load or unload one holds this.
std::mutex &driverLoading() {
    // Built on first use, which C++ makes safe between threads. The mutex is not recursive, so a
    // method holding it must not call another that takes it: detect, open, close and the session's
    // destructor each lock it once.
    static std::mutex mutex;
    return mutex;
}

// Not only GP_OK counts as success: lookups return an index through the same int, so 12 yields no
// error while -1 yields one. This lets open() pass lookup results straight in.
std::optional<CameraError> failure(int rc) {
    if (rc >= GP_OK)
        return std::nullopt;
    CameraError e{rc, gphotoErrorText(rc)};
    // A missing file and a missing folder share one kind, so callers need not know the library's
    // two codes.
    if (rc == GP_ERROR_FILE_NOT_FOUND || rc == GP_ERROR_DIRECTORY_NOT_FOUND)
        e.kind = CameraError::Kind::notFound;
    return e;
}

// Owning handles for libgphoto2's reference-counted objects.
struct ContextRef {
    GPContext *p = gp_context_new();
    // The driver's own words for the last failure (a PTP response such as "PTP Access
    // Denied" reaches us only here).
    QString lastError;
    ContextRef() {
        // The library keeps this object's address for its callback, which is why copying is
        // deleted: a copy would share the context while errors still went to the original.
        gp_context_set_error_func(
            p, [](GPContext *, const char *text, void *self) { static_cast<ContextRef *>(self)->lastError = QString::fromUtf8(text); },
            this);
    }
    ~ContextRef() { gp_context_unref(p); }
    ContextRef(const ContextRef &) = delete;
    ContextRef &operator=(const ContextRef &) = delete;
};
struct ListRef {
    CameraList *p = nullptr;
    ListRef() { gp_list_new(&p); }
    ~ListRef() { gp_list_unref(p); }
};
struct PortListRef {
    GPPortInfoList *p = nullptr;
    PortListRef() { gp_port_info_list_new(&p); }
    ~PortListRef() { gp_port_info_list_free(p); }
};
struct AbilitiesRef {
    CameraAbilitiesList *p = nullptr;
    AbilitiesRef() { gp_abilities_list_new(&p); }
    ~AbilitiesRef() { gp_abilities_list_free(p); }
};

// Copies the names out, so the result stays valid after the list is released. An entry whose name
// cannot be read is left out, so the result can be shorter than the list; a negative count skips
// the loop.
std::vector<QString> names(CameraList *list) {
    std::vector<QString> out;
    const int n = gp_list_count(list);
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr;
        if (gp_list_get_name(list, i, &name) >= GP_OK && name)
            out.push_back(QString::fromUtf8(name));
    }
    return out;
}

class GphotoDetector : public CameraDetector {
public:
    explicit GphotoDetector(QString usbDevicesDir) : m_usbDevicesDir(std::move(usbDevicesDir)) {}

    // An empty optional means the look itself failed; an empty vector means it worked and found no
    // camera. Callers must keep the two apart, or a failed look would read as every camera having
    // been unplugged.
    std::optional<std::vector<DetectedCamera>> detect() override {
        const std::lock_guard loading(driverLoading());
        ContextRef context;
        PortListRef ports;
        // The ports are listed again on every look (that is where a new camera shows),
        // the drivers' abilities only once: loading them opens and closes every camera
        // driver, which made an idle window's detection cost a few percent of a core.
        if (gp_port_info_list_load(ports.p) < GP_OK)
            return std::nullopt;
        // Only a camera on USB is reported, and a USB device that may be one is listed
        // with its bus and address ("usb:001,004"). Until one is, the drivers are not
        // loaded at all: opening every driver at start-up took a fifth of a core and
        // held the loader while the window was still starting.
        if (!m_drivers && !anyUsbDevice(ports.p))
            return std::vector<DetectedCamera>{};
        if (!m_drivers) {
            // Loaded into a local first and kept only on success, so a failed load leaves
            // m_drivers null and the next look tries again instead of detecting against an
            // incomplete list.
            auto drivers = std::make_unique<AbilitiesRef>();
            if (gp_abilities_list_load(drivers->p, context.p) < GP_OK)
                return std::nullopt;
            m_drivers = std::move(drivers);
        }
        ListRef found;
        if (gp_abilities_list_detect(m_drivers->p, ports.p, found.p, context.p) < GP_OK)
            return std::nullopt;
        std::vector<DetectedCamera> cameras;
        const int n = gp_list_count(found.p);
        for (int i = 0; i < n; ++i) {
            const char *model = nullptr;
            const char *port = nullptr;
            gp_list_get_name(found.p, i, &model);
            gp_list_get_value(found.p, i, &port);
            // Only USB: a mounted card holding DCIM is also reported, on "disk:", and
            // is already a volume.
            if (!model || !port || qstrncmp(port, "usb:", 4) != 0)
                continue;
            DetectedCamera c;
            c.port = QString::fromUtf8(port);
            c.model = QString::fromUtf8(model);
            addUsbFacts(c, m_usbDevicesDir);
            cameras.push_back(std::move(c));
        }
        return cameras;
    }

private:
    // With ports "disk:/media/card" and "usb:" the answer is false; adding "usb:001,004" makes it
    // true. A port whose details cannot be read is passed over rather than ending the search.
    static bool anyUsbDevice(GPPortInfoList *ports) {
        const int n = gp_port_info_list_count(ports);
        for (int i = 0; i < n; ++i) {
            GPPortInfo info;
            char *path = nullptr;
            if (gp_port_info_list_get_info(ports, i, &info) < GP_OK || gp_port_info_get_path(info, &path) < GP_OK ||
                !path)
                continue;
            // "usb:" alone is the bus with no such device on it.
            if (qstrncmp(path, "usb:", 4) == 0 && path[4] != '\0')
                return true;
        }
        return false;
    }

    QString m_usbDevicesDir;
    // Null until a look has found a USB device and loaded the drivers; kept from then on for the
    // detector's life.
    std::unique_ptr<AbilitiesRef> m_drivers;
};

// libgphoto2 calls this during a transfer, on the transferring thread, while another thread may
// set the flag; hence the atomic. A null flag means the transfer goes on.
GPContextFeedback pollCancel(GPContext *, void *data) {
    const auto *flag = static_cast<const std::atomic<bool> *>(data);
    return flag && flag->load() ? GP_CONTEXT_FEEDBACK_CANCEL : GP_CONTEXT_FEEDBACK_OK;
}

class GphotoSession : public CameraSession {
public:
    explicit GphotoSession(DetectedCamera camera) : m_camera(std::move(camera)) {}

    // Exit comes before unref because it still needs the camera object and its driver. It is
    // skipped when the session never opened or was already closed.
    ~GphotoSession() override {
        const std::lock_guard loading(driverLoading());
        if (m_cam) {
            if (m_open)
                gp_camera_exit(m_cam, m_context.p);
            gp_camera_unref(m_cam);
        }
    }

    std::optional<CameraError> open() override {
        const std::lock_guard loading(driverLoading());
        // Driver and port are chosen once. A session that is closed and opened again keeps its
        // camera object and only repeats the init below.
        if (!m_cam) {
            if (auto e = failure(gp_camera_new(&m_cam)))
                return e;
            AbilitiesRef drivers;
            if (auto e = failure(gp_abilities_list_load(drivers.p, m_context.p)))
                return e;
            const QByteArray model = m_camera.model.toUtf8();
            // The result is the driver's index in the list, or a negative code when no driver
            // knows the model.
            const int driver = gp_abilities_list_lookup_model(drivers.p, model.constData());
            if (auto e = failure(driver))
                return e;
            CameraAbilities abilities;
            gp_abilities_list_get_abilities(drivers.p, driver, &abilities);
            if (auto e = failure(gp_camera_set_abilities(m_cam, abilities)))
                return e;
            // The driver's abilities are a set of bits; only the preview bit matters here, and it
            // is remembered because the abilities do not outlive this block.
            m_canPreview = (abilities.file_operations & GP_FILE_OPERATION_PREVIEW) != 0;

            PortListRef ports;
            if (auto e = failure(gp_port_info_list_load(ports.p)))
                return e;
            const QByteArray path = m_camera.port.toUtf8();
            const int port = gp_port_info_list_lookup_path(ports.p, path.constData());
            if (auto e = failure(port))
                return e;
            GPPortInfo info;
            gp_port_info_list_get_info(ports.p, port, &info);
            if (auto e = failure(gp_camera_set_port_info(m_cam, info)))
                return e;
        }
        // Cleared so that the text examined after a failed init belongs to this attempt, not to an
        // earlier call on the same context.
        m_context.lastError.clear();
        const int rc = gp_camera_init(m_cam, m_context.p);
        if (rc < GP_OK) {
            CameraError e{rc, gphotoErrorText(rc)};
            // A claim failure has its own code, but a refusal by the camera is recognised only by
            // its text: "PTP Access Denied" gives accessDenied. Any other failure keeps the
            // default kind.
            if (rc == GP_ERROR_IO_USB_CLAIM)
                e.kind = CameraError::Kind::claimed;
            else if (m_context.lastError.contains(QLatin1String("Access Denied"), Qt::CaseInsensitive))
                e.kind = CameraError::Kind::accessDenied;
            return e;
        }
        m_open = true;
        return std::nullopt;
    }

    bool hasStorage() override {
        CameraStorageInformation *storages = nullptr;
        int count = 0;
        // The library allocates the array for the caller to free. Only the count is used, so it is
        // freed at once; on failure the pointer is still null, which free accepts.
        const int rc = gp_camera_get_storageinfo(m_cam, &storages, &count, m_context.p);
        free(storages);
        // A driver that cannot tell has its files where the folders are.
        return rc == GP_ERROR_NOT_SUPPORTED || (rc >= GP_OK && count > 0);
    }

    std::optional<CameraError> listFolders(const QString &folder, std::vector<QString> &out) override {
        ListRef list;
        // The temporary UTF-8 bytes live until the end of the full expression, so the pointer
        // stays valid for the whole call. The caller's vector is replaced only on success.
        if (auto e = failure(gp_camera_folder_list_folders(m_cam, folder.toUtf8().constData(), list.p, m_context.p)))
            return e;
        out = names(list.p);
        return std::nullopt;
    }

    std::optional<CameraError> listFiles(const QString &folder, std::vector<QString> &out) override {
        ListRef list;
        if (auto e = failure(gp_camera_folder_list_files(m_cam, folder.toUtf8().constData(), list.p, m_context.p)))
            return e;
        out = names(list.p);
        return std::nullopt;
    }

    std::optional<CameraError> fileInfo(const QString &folder, const QString &name, CameraFileInfo &out) override {
        // Two types share this name: the unqualified one is this namespace's result, the one with
        // the leading :: is libgphoto2's struct.
        CameraFileInfo result;
        ::CameraFileInfo info{};
        if (auto e = failure(gp_camera_file_get_info(m_cam, folder.toUtf8().constData(), name.toUtf8().constData(),
                                                     &info, m_context.p)))
            return e;
        // The driver marks with a bit each field it filled in. An unmarked one keeps the result's
        // default, so an unknown size is not mistaken for a size of 0 read from the camera.
        if (info.file.fields & GP_FILE_INFO_SIZE)
            result.size = static_cast<std::int64_t>(info.file.size);
        if (info.file.fields & GP_FILE_INFO_MTIME)
            result.mtime = static_cast<std::int64_t>(info.file.mtime);
        if (info.file.fields & GP_FILE_INFO_WIDTH)
            result.width = static_cast<int>(info.file.width);
        if (info.file.fields & GP_FILE_INFO_HEIGHT)
            result.height = static_cast<int>(info.file.height);
        out = result;
        return std::nullopt;
    }

    bool canPreview() const override { return m_canPreview; }

    std::optional<QByteArray> preview(const QString &folder, const QString &name) override {
        if (!m_canPreview)
            return std::nullopt;
        CameraFile *file = nullptr;
        if (gp_file_new(&file) < GP_OK)
            return std::nullopt;
        // Stays empty if the fetch fails or yields no bytes. The data belongs to the file object,
        // so it is copied before the unref.
        std::optional<QByteArray> bytes;
        if (gp_camera_file_get(m_cam, folder.toUtf8().constData(), name.toUtf8().constData(), GP_FILE_TYPE_PREVIEW,
                               file, m_context.p) >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            if (gp_file_get_data_and_size(file, &data, &size) >= GP_OK && data && size > 0)
                bytes = QByteArray(data, static_cast<qsizetype>(size));
        }
        gp_file_unref(file);
        return bytes;
    }

    std::optional<CameraError> download(const QString &folder, const QString &name, const ChunkSink &sink,
                                        const std::atomic<bool> &cancelled) override {
        // Lives on this stack frame and is reached by the library through a plain pointer, so the
        // file using it must be released before the method returns.
        struct Writer {
            const ChunkSink *sink;
            bool refused = false;
        } writer{&sink};
        CameraFileHandler handler{};
        // A lambda without captures converts to the C function pointer the library wants; its
        // state arrives through priv instead. Returning an error asks the driver to stop the
        // transfer.
        handler.write = [](void *priv, unsigned char *data, uint64_t *len) -> int {
            auto *w = static_cast<Writer *>(priv);
            if (!(*w->sink)(reinterpret_cast<const char *>(data), static_cast<std::size_t>(*len))) {
                w->refused = true;
                return GP_ERROR_IO_WRITE;
            }
            return GP_OK;
        };
        CameraFile *file = nullptr;
        if (auto e = failure(gp_file_new_from_handler(&file, &handler, &writer)))
            return e;
        gp_context_set_cancel_func(m_context.p, pollCancel, const_cast<std::atomic<bool> *>(&cancelled));
        const int rc = gp_camera_file_get(m_cam, folder.toUtf8().constData(), name.toUtf8().constData(),
                                          GP_FILE_TYPE_NORMAL, file, m_context.p);
        // The flag belongs to the caller and may be gone after this call, while the context lives
        // on, so the callback is removed on success and failure alike.
        gp_context_set_cancel_func(m_context.p, nullptr, nullptr);
        gp_file_unref(file);
        if (rc < GP_OK)
            return failure(rc);
        // Some drivers report success although the handler refused a write.
        if (writer.refused)
            return CameraError{GP_ERROR_IO_WRITE, gphotoErrorText(GP_ERROR_IO_WRITE)};
        // A cancel that arrives too late to stop the transfer, after the last poll, is still
        // reported as a cancel.
        if (cancelled.load())
            return CameraError{GP_ERROR_CANCEL, gphotoErrorText(GP_ERROR_CANCEL)};
        return std::nullopt;
    }

    std::optional<CameraEvent> waitForEvent(int timeoutMs) override {
        CameraEvent event;
        CameraEventType type;
        void *data = nullptr;
        // A driver without events, or one failing at once (a camera going away), is
        // not asked again: it would answer without waiting, over and over.
        if (gp_camera_wait_for_event(m_cam, timeoutMs, &type, &data, m_context.p) < GP_OK)
            return std::nullopt;
        switch (type) {
        case GP_EVENT_FILE_ADDED:
            if (data) {
                const auto *path = static_cast<const CameraFilePath *>(data);
                QString folder = QString::fromUtf8(path->folder);
                // The root already ends in a slash: "/" and "A.JPG" give "/A.JPG", while "/DCIM"
                // gives "/DCIM/A.JPG".
                if (!folder.endsWith(QLatin1Char('/')))
                    folder += QLatin1Char('/');
                event.added.push_back(folder + QString::fromUtf8(path->name));
            }
            break;
        case GP_EVENT_FOLDER_ADDED:
        case GP_EVENT_FILE_CHANGED:
            event.changed = true;
            break;
        case GP_EVENT_UNKNOWN:
            // Removals come only as the driver's own text ("PTP ObjectRemoved, …").
            if (data && QString::fromUtf8(static_cast<const char *>(data)).contains(QLatin1String("remove"), Qt::CaseInsensitive))
                event.changed = true;
            break;
        // A timeout lands here and returns an event with nothing set, which tells the caller to
        // keep asking, unlike the empty optional above.
        default:
            break;
        }
        free(data);
        return event;
    }

    // libgphoto2 caches folder contents per camera; after this the next listing asks the device
    // again.
    void forgetListings() override {
        if (m_cam && m_cam->fs)
            gp_filesystem_reset(m_cam->fs);
    }

    std::optional<CameraError> close() override {
        if (!m_open)
            return std::nullopt;
        // Cleared before the exit call, so even a failed exit is not repeated by the destructor.
        // Closing a session that is not open succeeds.
        m_open = false;
        const std::lock_guard loading(driverLoading());
        return failure(gp_camera_exit(m_cam, m_context.p));
    }

private:
    DetectedCamera m_camera;
    ContextRef m_context;
    Camera *m_cam = nullptr;
    bool m_open = false;
    bool m_canPreview = false;
};

} // namespace

std::unique_ptr<CameraDetector> GphotoPlatform::makeDetector() {
    return std::make_unique<GphotoDetector>(m_options.usbDevicesDir);
}

// The session keeps its own copy of the description and does not touch the camera until open().
std::unique_ptr<CameraSession> GphotoPlatform::makeSession(const DetectedCamera &camera) {
    return std::make_unique<GphotoSession>(camera);
}

} // namespace mv::host::camera
