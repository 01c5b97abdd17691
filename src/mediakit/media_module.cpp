/*
 * Forwards the media functions to a shared library opened at run time, so callers use ordinary
 * functions while the work is done in the module. The first call that needs the module opens it,
 * checks its table of operations and keeps the outcome, good or bad, for the rest of the process;
 * later calls read that one shared result. Without a usable module the functions still return,
 * with an empty or failing answer. A video grabber also owns an object inside the module, which
 * has to be closed through the same table.
 */
#include "mediakit/media_module.h"

#include "engine/private_libraries.h"
#include "mediakit/file_thumbnail.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/imaging.h"
#include "mediakit/media_init.h"
#include "mediakit/module/media_ops.h"
#include "mediakit/photo_decode.h"
#include "mediakit/video_frames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtDebug>

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace mv::mediakit {

namespace {

constexpr const char *kModuleName = "libmurnavelle-media.so";

// The outcome of the one attempt to load. handle and ops are set together, and only after the
// table has passed its checks, so a non-null ops means a usable module; after a failure both are
// null and state keeps the path and the error.
struct Loaded {
    MediaModuleState state;
    void *handle = nullptr;
    const detail::MediaOps *ops = nullptr;
};

// Where the module is: the environment's choice, else the program's private folder
// (engine/private_libraries.h), in the build tree and in an install alike.
QString modulePath() {
    // An empty variable counts as unset. The value is bytes in the file system's encoding, hence
    // decodeName.
    if (const char *chosen = std::getenv("MURNAVELLE_MEDIA_MODULE"); chosen && *chosen)
        return QFile::decodeName(chosen);
    return privateLibraryFile(QLatin1String(kModuleName));
}

Loaded open() {
    Loaded l;
    l.state.path = modulePath();
    // Every symbol bound now: the module is opened off the UI thread, and a library
    // upgraded under it fails here, with the loader's message, not at its first use.
    void *handle = openModule(l.state.path, &l.state.error);
    if (handle) {
        auto entry = reinterpret_cast<MvMediaOpsEntry>(::dlsym(handle, MV_MEDIA_OPS_ENTRY));
        const detail::MediaOps *ops = entry ? entry() : nullptr;
        // The version is compared before the size is read; the size catches a table that grew or
        // shrank under an unchanged version. A call through a table laid out differently could
        // land on the wrong member, so a mismatch refuses the module.
        if (ops && ops->version == detail::kMediaOpsVersion && ops->size == sizeof(detail::MediaOps)) {
            l.handle = handle;
            l.ops = ops;
            l.state.loaded = true;
            qInfo("Murnavelle: media module in: %s", qPrintable(l.state.path));
            return l;
        }
        // The library did open, so the loader has no message for this case and one is set by hand.
        // l.handle is still null, so nothing keeps the handle that is closed next.
        l.state.error = QStringLiteral("it is not the media module this program was built with");
        ::dlclose(handle);
    }
    // Both kinds of failure end here, and the warning appears once per process because open() runs
    // once.
    qWarning("Murnavelle: the media module %s is not loaded, so no picture or video can be decoded: %s",
             qPrintable(l.state.path), qPrintable(l.state.error));
    return l;
}

const Loaded &loaded() {
    // Initialising the static runs open() once even when several threads arrive together; the
    // others wait until it is done. A failure is kept too, so a module put in place later is not
    // noticed before a restart.
    static const Loaded l = open();
    return l;
}

const detail::MediaOps *ops() { return loaded().ops; }

// The module's `Member` called with `args`; where the module is not in, the empty
// answer of its type (none, false).
template <auto Member, typename... Args>
auto through(Args &&...args) {
    using Answer = decltype((std::declval<const detail::MediaOps &>().*Member)(std::forward<Args>(args)...));
    const detail::MediaOps *o = ops();
    // Answer{} is nullopt for an optional and false for a bool. This suits only types whose empty
    // value means failure, which is why jpegFileHealth does not come through here.
    return o ? (o->*Member)(std::forward<Args>(args)...) : Answer{};
}

} // namespace

const MediaModuleState &mediaModule() { return loaded().state; }

void loadMediaModuleSoon() {
    // Only the side effect of filling loaded() matters, so its result is dropped. A caller that
    // needs the module earlier waits for a load in progress, or does the load itself if the pool
    // has not begun it.
    QThreadPool::globalInstance()->start([] { (void)loaded(); });
}

void *mediaModuleSymbol(const char *name) {
    const Loaded &l = loaded();
    // A null handle must not reach dlsym: glibc takes it as RTLD_DEFAULT and would search the
    // program's global symbols instead. A name the module does not export gives null as well.
    return l.handle ? ::dlsym(l.handle, name) : nullptr;
}

void initMediaLibraries() {
    if (const auto *o = ops())
        o->initMediaLibraries();
}

std::optional<QByteArray> renderFile(const QByteArray &path, MediaKind kind, int orientation, QSize box, int quality,
                                     DecodeCheck check) {
    return through<&detail::MediaOps::renderFile>(path, kind, orientation, box, quality, check);
}

std::optional<Pixels> renderPixels(const QByteArray &path, MediaKind kind, int orientation, QSize box,
                                   PixelLayout layout, qint64 maxPixels) {
    return through<&detail::MediaOps::renderPixels>(path, kind, orientation, box, layout, maxPixels);
}

std::optional<Pixels> decodePixels(const QByteArray &bytes, PixelLayout layout, qint64 maxPixels) {
    return through<&detail::MediaOps::decodePixels>(bytes, layout, maxPixels);
}

bool decodePixelsInto(const QByteArray &bytes, PixelLayout layout, Pixels &out, qint64 maxPixels) noexcept {
    // Without the module the answer is false and `out` is left untouched.
    return through<&detail::MediaOps::decodePixelsInto>(bytes, layout, out, maxPixels);
}

JpegHealth jpegFileHealth(const QByteArray &path) noexcept {
    const detail::MediaOps *o = ops();
    // An empty JpegHealth would be its first value, clean, so a missing module is answered
    // explicitly as unreadable.
    return o ? o->jpegFileHealth(path) : JpegHealth::unreadable;
}

std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels, int quality) {
    return through<&detail::MediaOps::decodeResizeEncodeJpeg>(bytes, maxPixels, quality);
}

std::optional<QByteArray> resizeFileKeepingMetadata(const QString &path, int maxPixels, int quality) {
    return through<&detail::MediaOps::resizeFileKeepingMetadata>(path, maxPixels, quality);
}

std::optional<QByteArray> stripJpegMetadata(const QByteArray &jpeg) {
    return through<&detail::MediaOps::stripJpegMetadata>(jpeg);
}

namespace detail {

std::optional<QByteArray> renderPhoto(const QByteArray &path, QSize box, int quality, PhotoDecode how) {
    return through<&detail::MediaOps::renderPhoto>(path, box, quality, how);
}

std::optional<Pixels> renderPhotoPixels(const QByteArray &path, QSize box, PixelLayout layout, qint64 maxPixels,
                                        PhotoDecode how) {
    return through<&detail::MediaOps::renderPhotoPixels>(path, box, layout, maxPixels, how);
}

} // namespace detail

std::optional<QByteArray> renderVideo(const QByteArray &path, QSize box, int quality) {
    return through<&detail::MediaOps::renderVideo>(path, box, quality);
}

std::optional<Pixels> renderVideoPixels(const QByteArray &path, QSize box, PixelLayout layout) {
    return through<&detail::MediaOps::renderVideoPixels>(path, box, layout);
}

// Here a grabber's Impl holds the module's own grabber.
struct VideoFrameGrabber::Impl {
    void *grabber = nullptr;
    ~Impl() {
        // ops() is not null here: a grabber exists only because the module opened it, and a module
        // that loaded successfully is not closed again.
        if (grabber)
            ops()->closeGrabber(grabber);
    }
};

VideoFrameGrabber::VideoFrameGrabber(const QByteArray &path, int decoderThreads, DecodeBudget &budget) {
    if (const auto *o = ops()) {
        // d stays null when the module is not in or gives no grabber. The methods below therefore
        // test d alone and then use ops() unchecked.
        if (void *grabber = o->openGrabber(path, decoderThreads, budget)) {
            d = std::make_unique<Impl>();
            d->grabber = grabber;
        }
    }
}

// Defaulted below Impl's definition, so that destroying d can run ~Impl, which closes the grabber.
VideoFrameGrabber::~VideoFrameGrabber() = default;

bool VideoFrameGrabber::isOpen() const { return d != nullptr; }

std::int64_t VideoFrameGrabber::durationUs() const { return d ? ops()->grabberDurationUs(d->grabber) : 0; }

std::optional<QList<QByteArray>> VideoFrameGrabber::jpegFrames(const std::vector<double> &seconds, QSize box,
                                                               int quality, std::optional<double> tolerance) {
    if (!d)
        return std::nullopt;
    return ops()->grabberJpegFrames(d->grabber, seconds, box, quality, tolerance);
}

std::optional<QList<Pixels>> VideoFrameGrabber::pixelFrames(const std::vector<double> &seconds, QSize box,
                                                            PixelLayout layout, std::optional<double> tolerance) {
    if (!d)
        return std::nullopt;
    return ops()->grabberPixelFrames(d->grabber, seconds, box, layout, tolerance);
}

std::optional<QByteArray> ImageThumbnailer::fromFile(const QByteArray &path) const {
    // The options go along with each call, so the thumbnailer itself holds nothing that belongs to
    // the module.
    return through<&detail::MediaOps::thumbnailFromPath>(m_options, path);
}

std::optional<QByteArray> ImageThumbnailer::fromFile(const RegularFile &file, bool raw) const {
    return through<&detail::MediaOps::thumbnailFromFile>(m_options, file, raw);
}

std::optional<QByteArray> ImageThumbnailer::fromBuffer(const QByteArray &bytes, QStringView name) const {
    return through<&detail::MediaOps::thumbnailFromBuffer>(m_options, bytes, name);
}

std::optional<QByteArray> fileThumbnail(const RegularFile &file, QStringView name, int px, int quality) {
    return through<&detail::MediaOps::fileThumbnail>(file, name, px, quality);
}

} // namespace mv::mediakit
