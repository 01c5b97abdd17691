/*
 * Turns an asset into a file on disk: either the library's own file, untouched, or a JPEG written
 * into a locked folder that belongs to this process. `prepare` makes the choice, tries the resize
 * that keeps metadata first where it applies, and falls back on the library's rendering. Decoding
 * from a file, writing and flushing run on worker threads, which share one `PreparationArea`. That
 * area opens at the first write and clears away folders left by ended processes. Whoever receives
 * a prepared file calls `dispose` when done, which deletes only the files made here.
 */
#include "app/services/media/media_processor.h"

#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "photolib/imaging.h"
#include "photolib/media_files.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mv {

using namespace photolib;

namespace {
const QString kMediaProcessorTag = QStringLiteral("media");

// Makes one level, so the parent must exist. A folder already there is accepted only if it is a
// real directory, not a link (hence lstat), and owned by the effective user. The final chmod sets
// the mode of an older folder too, which mkdir leaves alone.
bool makePrivateDir(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return ::chmod(native.constData(), 0700) == 0;
}
} // namespace

QString contentTypeForName(const QString &name) {
    const QString e = extensionOf(name);
    static const QHash<QString, QString> types = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},        {"png", "image/png"}, {"gif", "image/gif"},
        {"heic", "image/heic"}, {"heif", "image/heic"},       {"webp", "image/webp"}, {"dng", "image/x-adobe-dng"},
        {"mp4", "video/mp4"},  {"mov", "video/quicktime"},    {"m4v", "video/x-m4v"},
    };
    return types.value(e, QStringLiteral("application/octet-stream"));
}

// A title is used unchanged. Without one, only the ASCII letters and digits of the id remain:
// "ab-12/L0" gives "ab12L0.jpg" for a photo. Two ids may give the same name, which does no harm on
// disk because each written file gets its own folder.
QString preparedName(const Asset &asset) {
    if (!asset.title.isEmpty())
        return asset.title;
    QString stem;
    for (const QChar c : asset.id) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
            stem.append(c);
    }
    // ".jpg" alone would be a hidden file with no name.
    if (stem.isEmpty())
        stem = QStringLiteral("asset");
    return stem + (asset.isVideo() ? QStringLiteral(".mp4") : QStringLiteral(".jpg"));
}

std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels) {
    return imaging::decodeResizeEncodeJpeg(bytes, maxPixels, 92);
}

QCoro::Task<std::optional<QByteArray>> decodeResizeEncodeJpegInBackground(QByteArray bytes, int maxPixels) {
    // The bytes move into the lambda, so the worker owns its data and needs nothing from the
    // caller.
    auto future = QtConcurrent::run([data = std::move(bytes), maxPixels] { return decodeResizeEncodeJpeg(data, maxPixels); });
    co_return co_await future;
}

void PreparedFile::dispose() const {
    // A file that belongs to the library is marked as not temporary and is left where it is.
    if (!temporary || file.isEmpty())
        return;
    QFile::remove(file);
    // The file's own folder was made for it alone.
    ::rmdir(QFile::encodeName(QFileInfo(file).absolutePath()).constData());
}

PreparationArea::PreparationArea(QString base) : m_base(std::move(base)) {}

// Removes the run folder while the lock is still held, so another process sees it as in use until
// it is gone. Closing the descriptor releases the lock. An area that never opened has nothing to
// remove.
PreparationArea::~PreparationArea() {
    if (m_lockFd >= 0) {
        QDir(m_run).removeRecursively();
        ::close(m_lockFd);
    }
}

// Called at the start of each write, possibly by several workers at once, so the mutex lets one of
// them do the work and the rest return early. If a step throws, the descriptor stays negative and
// the next write tries again.
void PreparationArea::open() {
    const std::lock_guard lock(m_openLock);
    if (m_lockFd >= 0)
        return;
    QDir().mkpath(m_base);
    m_velle = m_base + QStringLiteral("/velle");
    if (!makePrivateDir(m_velle))
        throw std::runtime_error("cannot make the private folder " + m_velle.toStdString());
    // Run folders whose lock nobody holds belong to processes that are gone.
    const QStringList runs = QDir(m_velle).entryList({QStringLiteral("run-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &run : runs) {
        const QString dir = m_velle + u'/' + run;
        const int fd = ::open(QFile::encodeName(dir + QStringLiteral("/lock")).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // The kernel drops this lock when its holder ends, even after a crash, so failing to get
        // it without waiting means that the owner still runs. Once taken, it is held until the
        // folder has been removed.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue; // alive
        }
        QDir(dir).removeRecursively();
        if (fd >= 0)
            ::close(fd);
    }
    QByteArray templ = QFile::encodeName(m_velle + QStringLiteral("/run-XXXXXX"));
    // mkdtemp replaces the X characters in place and makes the folder with mode 0700, so the name
    // is read back from the same buffer.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a run folder in " + m_velle.toStdString());
    m_run = QFile::decodeName(templ);
    // Close-on-exec keeps the descriptor out of programs started later; one that inherited it
    // would hold the lock after this process had ended.
    const int fd = ::open(QFile::encodeName(m_run + QStringLiteral("/lock")).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot lock " + m_run.toStdString());
    }
    // Set last, since a non-negative value tells `open` and the destructor that the folder exists
    // and is locked.
    m_lockFd = fd;
}

// Returns the path only after all the bytes are written and flushed; every failure throws. The
// name must be a single path component, so "a/b.jpg" and ".." are refused. Each file gets a new
// folder, which lets equal names coexist and keeps the name as asked.
QString PreparationArea::write(const QString &name, const QByteArray &bytes) {
    open();
    if (name.isEmpty() || name.contains(u'/') || name == u"." || name == u"..")
        throw std::runtime_error("bad file name");
    QByteArray templ = QFile::encodeName(m_run + QStringLiteral("/p-XXXXXX"));
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error(std::string("cannot make a preparation folder: ") + std::strerror(errno));
    const QString path = QFile::decodeName(templ) + u'/' + name;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create the file: ") + std::strerror(errno));
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than offered: with 10 left and 4 taken, the pointer moves
        // by 4 and the loop runs again for 6. An interrupted call is repeated from the same place.
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The text is taken before close and remove, either of which may change errno.
            const std::string err = std::strerror(errno);
            ::close(fd);
            QFile::remove(path);
            throw std::runtime_error("cannot write the file: " + err);
        }
        p += n;
        left -= n;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
        QFile::remove(path);
        throw std::runtime_error("cannot flush the file to disk");
    }
    return path;
}

// Never deleted, so its area's destructor does not run at exit. The run folder stays behind,
// unlocked, until a later process opens its own area and sweeps it.
MediaProcessor &MediaProcessor::instance() {
    static MediaProcessor *processor = new MediaProcessor(
        MediaLibrary::instance().libraryPtr(), QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    return *processor;
}

// The area is shared because each worker keeps a copy of the pointer: a write in progress holds
// the run folder even if this object goes away.
MediaProcessor::MediaProcessor(std::shared_ptr<PhotoLibrary> library, QString temporaryBase)
    : m_library(std::move(library)), m_area(std::make_shared<PreparationArea>(std::move(temporaryBase))) {}

// Fits the longer side to the limit and never enlarges: 4032 x 3024 with a limit of 2048 becomes
// 2048 x 1536. A limit of 0 keeps the size, as in a conversion without resizing, and a side of 0
// is then replaced by 4032 or 3024.
QSize MediaProcessor::platformSize(int width, int height, int limit) {
    if (limit < 1 || width == 0 || height == 0)
        return {width == 0 ? 4032 : width, height == 0 ? 3024 : height};
    if (width > limit || height > limit) {
        const double scale = double(limit) / std::max(width, height);
        return {int(std::lround(width * scale)), int(std::lround(height * scale))};
    }
    return {width, height};
}

QCoro::Task<std::optional<PreparedFile>> MediaProcessor::original(AssetPtr asset, QString name) {
    auto library = m_library;
    std::optional<QString> file = co_await library->originalFile(asset->id);
    // The current file is asked for only when the library has no original; with neither, the
    // result is none.
    if (!file)
        file = co_await library->currentFile(asset->id);
    if (!file)
        co_return std::nullopt;
    co_return PreparedFile{*file, name, contentTypeForName(name), false};
}

// Videos, raw photos, and photos needing neither a resize nor a conversion are handed over as they
// are. The rest become JPEG, so a HEIC photo that has to be resized is converted even when
// conversion was not asked for. HEIC photos, and photos whose metadata need not be kept, go
// directly to the platform path.
QCoro::Task<std::optional<PreparedFile>> MediaProcessor::prepare(AssetPtr asset, bool convertHeicToJpeg, bool keepExif,
                                                                 TransferQuality quality) {
    if (!asset)
        co_return std::nullopt;
    QString name = preparedName(*asset);
    if (asset->isVideo())
        co_return co_await original(asset, name);
    const QString ext = extensionOf(name);
    const bool raw = isRawExtension(ext);
    const bool heic = isHeicExtension(ext);
    const int limit = maxPixels(quality);
    const bool resize = limit != 0;
    const bool convert = convertHeicToJpeg && heic;
    if (raw || (!resize && !convert))
        co_return co_await original(asset, name);
    // Both remaining paths write JPEG, so the name must follow: "a.png" becomes "a.jpg".
    name = stemOf(name) + QStringLiteral(".jpg");
    if (!heic && keepExif) {
        // An empty result covers every failure that path handles, and the platform path then gets
        // its turn.
        if (auto prepared = co_await metadataPath(asset, limit, name))
            co_return prepared;
    }
    co_return co_await platformPath(asset, limit, name);
}

namespace {
// A file written by a background worker, or why not.
struct Written {
    QString path;
    QString error;
};

// Turns a failed write into text, so the waiting coroutine gets a value to log and not an
// exception. An empty path means failure; `none` is the reason given when there are no bytes to
// write.
Written writeIn(PreparationArea &area, const QString &name, const std::optional<QByteArray> &jpeg, const char *none) {
    if (!jpeg || jpeg->isEmpty())
        return {{}, QString::fromLatin1(none)};
    try {
        return {area.write(name, *jpeg), {}};
    } catch (const std::exception &e) {
        return {{}, QString::fromUtf8(e.what())};
    }
}
} // namespace

QCoro::Task<std::optional<PreparedFile>> MediaProcessor::metadataPath(AssetPtr asset, int limit, QString name) {
    auto library = m_library;
    std::optional<QString> file;
    QString error;
    try {
        file = co_await library->originalFile(asset->id);
        if (!file)
            file = co_await library->currentFile(asset->id);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        Log::w(kMediaProcessorTag, QStringLiteral("in-process resize failed, using the platform path: ") + error);
        co_return std::nullopt;
    }
    if (!file)
        co_return std::nullopt;
    // Decoded straight from the file, and written and flushed on the same worker: six
    // preparations at once neither hold whole originals nor wait on each other's syncs.
    auto future = QtConcurrent::run([path = *file, limit, name, area = m_area]() -> Written {
        QFile in(path);
        // Opened only to get the system's reason for an unreadable file, which the decoder's empty
        // result would not tell.
        if (!in.open(QIODevice::ReadOnly))
            return {{}, in.errorString()};
        in.close();
        return writeIn(*area, name, imaging::resizeFileKeepingMetadata(path, limit, 92), "the photo could not be decoded");
    });
    const Written written = co_await future;
    if (!written.path.isEmpty())
        co_return PreparedFile{written.path, name, QStringLiteral("image/jpeg"), true};
    Log::w(kMediaProcessorTag, QStringLiteral("in-process resize failed, using the platform path: ") + written.error);
    co_return std::nullopt;
}

// The last resort of `prepare`: a failure here leaves the caller without a file. Exceptions and
// failed writes are logged as errors, while a missing or empty rendering gives none without a log
// line.
QCoro::Task<std::optional<PreparedFile>> MediaProcessor::platformPath(AssetPtr asset, int limit, QString name) {
    auto library = m_library;
    // The rendering is upright, so its size follows the displayed sides.
    const QSize size = platformSize(asset->displayWidth(), asset->displayHeight(), limit);
    std::optional<QByteArray> jpeg;
    QString error;
    try {
        jpeg = co_await library->rendering(asset->id, size.width(), size.height(), 92);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        Log::e(kMediaProcessorTag, QStringLiteral("platform resize failed: ") + error);
        co_return std::nullopt;
    }
    if (!jpeg || jpeg->isEmpty())
        co_return std::nullopt;
    auto future = QtConcurrent::run([bytes = std::move(jpeg), name, area = m_area] {
        return writeIn(*area, name, bytes, "nothing to write");
    });
    const Written written = co_await future;
    if (written.path.isEmpty()) {
        Log::e(kMediaProcessorTag, QStringLiteral("platform resize failed: ") + written.error);
        co_return std::nullopt;
    }
    // Marked temporary, so `dispose` removes the file and then its folder.
    co_return PreparedFile{written.path, name, QStringLiteral("image/jpeg"), true};
}

} // namespace mv
