/*
 * Serves a folder tree as a photo library: listings and counts come from an SQLite index, and
 * thumbnails, resource lists and deletions from the files themselves. Public calls are coroutines
 * that hand blocking work to a thread pool and await its future; listings first await
 * ensureIndexed, so that one pass over the tree has ended before they query. Passes and deletes
 * share a one-thread pool and so run one after another, while look-ups and rendering share a wider
 * one. Each pass yields the folders to watch, and inotify events or a timer lead back to another
 * pass and the changed() signal. Pool tasks hold a bare pointer to Impl, which is why the
 * destructor drains the pools.
 */
#include "photolib/folder_photo_library.h"

#include "clock/clock.h"
#include "photolib/folder_library_impl.h"
#include "photolib/imaging.h"
#include "photolib/media_files.h"
#include "photolib/metadata.h"
#include "photolib/native_name.h"
#include "photolib/trash.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace mv::photolib {
namespace {

constexpr const char *kTag = "photolib";

// The WHERE clause of an album's listing: ?1 the folder, ?2..?5 the filter.
QString albumWhere(const Album &album) {
    // Stays empty only for a mediaTypes value outside the three cases, so a new enumerator needs a
    // case here: the text returned below goes on with " AND" and would not be valid SQL without a
    // first condition.
    QString typeClause;
    switch (album.mediaTypes) {
    case MediaTypes::images:
        typeClause = QStringLiteral("type = 0");
        break;
    case MediaTypes::videos:
        typeClause = QStringLiteral("type = 1");
        break;
    case MediaTypes::imagesAndVideos:
        typeClause = QStringLiteral("type IN (0, 1)");
        break;
    }
    // The same two bounds apply to width and height, so with 100 and 4000 a 50 x 800 picture is
    // left out. The upper duration bound is exclusive because bindAlbum binds the second after the
    // longest one allowed. Parameter ?1 appears only for a single folder, which bindAlbum must
    // match.
    return typeClause +
           QStringLiteral(" AND width BETWEEN ?2 AND ?3 AND height BETWEEN ?2 AND ?3 "
                          "AND duration_us >= ?4 AND duration_us < ?5") +
           (album.isAll ? QString() : QStringLiteral(" AND folder = ?1"));
}

// PRAGMA data_version: changes when another connection commits; -1 when unknown.
qint64 dataVersion(sqlite3 *db) {
    // The number means something only in comparison with an earlier one from the same connection,
    // which is why assetRange stores the connection next to it. A failure becomes -1, and
    // assetRange then pages by offset instead of failing the listing.
    try {
        sql::Statement s(db, "PRAGMA data_version");
        return s.step() ? sqlite3_column_int64(s.handle(), 0) : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

// Binds what albumWhere wrote, so the two must change together. The folder is bound as a blob of
// native bytes, to match a column that may hold names that are not UTF-8. Slots 6 to 9 are left to
// assetRange.
void bindAlbum(sql::Statement &s, const Album &album) {
    if (!album.isAll)
        s.bindBlob(1, nativeOf(album.id));
    const AssetFilter &f = album.filter;
    s.bind(2, f.minSize).bind(3, f.maxSize);
    s.bind(4, f.minDurationS * 1'000'000);
    // Filters count whole seconds while the table holds microseconds. A longest duration of 10 s
    // binds 11,000,000 with a strict comparison, so a clip of 10.9 s still passes and one of
    // exactly 11 s does not.
    s.bind(5, (f.maxDurationS + 1) * 1'000'000);
}


// Everything of an album from `start` on, in the listing order (newest first, then id
// byte by byte). Walking the order's index would look each row up in the table, one
// seek per item; the table is read straight through instead and sorted here, which
// for a whole library is several times less work.
AssetList wholeAlbumFrom(sqlite3 *db, const Album &album, qint64 start) {
    // Only fixed text is joined here; the album's folder and limits go in as bound parameters.
    // Columns are then read by position, 0 being the id and 9 the creation time, so reordering
    // kListingColumns would break this function and assetRange.
    const QByteArray sql = QByteArray("SELECT ") + kListingColumns + " FROM assets WHERE " + albumWhere(album).toUtf8();
    sql::Statement s(db, sql.constData());
    bindAlbum(s, album);
    // A small sort key, so that sorting moves four integers rather than the rows. The id is kept
    // as an offset and not a pointer, because `ids` may move its buffer while it grows.
    struct Key {
        qint64 created;
        qsizetype offset; // of the id's bytes in `ids`
        qsizetype length;
        qsizetype row;
    };
    std::vector<Key> keys;
    QByteArray ids; // every id's bytes, back to back
    AssetList rows;
    while (s.step()) {
        const QByteArrayView id = blobAt(s.handle(), 0);
        // The offset and the row number are the sizes before the two appends below, so the key has
        // to be pushed first.
        keys.push_back(Key{sqlite3_column_int64(s.handle(), 9), ids.size(), id.size(), rows.size()});
        ids.append(id);
        rows.append(std::make_shared<const Asset>(std::move(columnRecord(s.handle(), album.filter.needTitle, false).asset)));
    }
    // Taken only after the last append, since an earlier pointer could be left dangling by a
    // reallocation.
    const char *bytes = ids.constData();
    // Must give the same order as "created_us DESC, id ASC" in assetRange, or a whole listing and
    // a paged one would disagree. With equal times, "a.jpg" comes before "b.jpg", and an id that
    // is a prefix of another comes before the longer one.
    std::sort(keys.begin(), keys.end(), [bytes](const Key &a, const Key &b) {
        if (a.created != b.created)
            return a.created > b.created;
        // As SQLite orders blobs: the common part byte by byte, then the shorter first.
        const int c = std::memcmp(bytes + a.offset, bytes + b.offset, size_t(std::min(a.length, b.length)));
        return c != 0 ? c < 0 : a.length < b.length;
    });
    AssetList out;
    // A start at or past the end gives an empty list, which also keeps the subtraction and the
    // iterator step below in range.
    if (start >= qint64(keys.size()))
        return out;
    out.reserve(qsizetype(keys.size()) - qsizetype(start));
    for (auto it = keys.begin() + qsizetype(start); it != keys.end(); ++it)
        out.append(std::move(rows[it->row]));
    return out;
}

// The id "/" stands for the whole library and needs no look-up; any other id must resolve under
// the root. Callers check this on a worker and answer with nothing for an id that fails, before
// the index is opened.
bool albumIdValid(const QByteArray &root, const QString &id) { return id == u"/" || resolveId(root, id).has_value(); }

// The thumbnail cache can always be made again, so its files are not synced one by
// one: each is written under a name of its own and renamed into place (a reader never
// sees half a file), and carries a footer, its length and a digest of its bytes, that
// is checked when it is read. A file that a crash left empty, short or zero-filled is
// made again, never answered.
constexpr char kThumbMagic[4] = {'M', 'v', 'T', '1'};
constexpr qsizetype kThumbFooter = 16; // magic, length (32 bits, little-endian), 8 digest bytes
// Counts the footer too. Reader and writer test the same limit, so nothing is stored that would be
// refused later, and the length always fits the footer's 32 bits.
constexpr qint64 kLargestCachedThumb = 64 * 1024 * 1024;

// Eight bytes of the hash are enough to notice a torn or altered file. The reader and the writer
// both go through here, so changing it makes the existing cache files unreadable and they are
// rendered again.
QByteArray thumbDigest(QByteArrayView bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).left(8);
}

QByteArray thumbFooter(const QByteArray &jpeg) {
    QByteArray footer(kThumbMagic, 4);
    const auto length = quint32(jpeg.size());
    // Lowest byte first, whatever the machine's byte order: a length of 300 (0x012C) is written as
    // 2C 01 00 00. readCachedThumbnail puts it back together with the same shifts.
    for (int i = 0; i < 4; ++i)
        footer.append(char((length >> (8 * i)) & 0xFF));
    footer.append(thumbDigest(jpeg));
    return footer;
}

// The cached thumbnail at `path`; none when there is none or it is not whole.
std::optional<QByteArray> readCachedThumbnail(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    // A file of 16 bytes or fewer could hold at most a footer and no picture, so it is refused;
    // this also keeps `body` below above zero. The upper limit is tested before anything is read
    // into memory.
    if (size <= kThumbFooter || size > kLargestCachedThumb)
        return std::nullopt;
    QByteArray bytes = file.read(size);
    if (bytes.size() != size)
        return std::nullopt;
    const qsizetype body = bytes.size() - kThumbFooter;
    const char *footer = bytes.constData() + body;
    if (std::memcmp(footer, kThumbMagic, 4) != 0)
        return std::nullopt;
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length |= quint32(uchar(footer[4 + i])) << (8 * i);
    // The stored length must equal what precedes the footer, and the digest must match those
    // bytes. The cast to uchar above matters: a plain char of 0x80 or more could be sign-extended
    // and spoil the length.
    if (qint64(length) != body || thumbDigest(QByteArrayView(bytes.constData(), body)) != QByteArrayView(footer + 8, 8))
        return std::nullopt;
    bytes.truncate(body);
    return bytes;
}

// write may take only part of the bytes, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. A result of zero counts as failure, since retrying it could
// loop for ever.
bool writeAll(int fd, const QByteArray &bytes) {
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

// Puts `jpeg` in the cache at `path`; a failure leaves no file (the next request
// renders again).
void writeCachedThumbnail(const QString &path, const QByteArray &jpeg) {
    if (jpeg.size() + kThumbFooter > kLargestCachedThumb)
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray target = QFile::encodeName(path);
    // The temporary name lies in the target's own folder, because rename replaces a file in one
    // step only within one file system. The random suffix keeps two workers rendering the same
    // thumbnail from writing into one file, and O_EXCL refuses a name already taken.
    const QByteArray temporary =
        target + ".new-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const bool written = writeAll(fd, jpeg) && writeAll(fd, thumbFooter(jpeg));
    // Close is checked as well, because some file systems report a failed write only then. It runs
    // whether or not the writing succeeded, so the descriptor does not leak.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0)
        ::unlink(temporary.constData());
}

// The file's class is taken from the last part of the id, so "2020/a.jpg" is judged as "a.jpg".
// Quality is clamped to 1..100 here, which lets callers pass it on unchecked.
std::optional<QByteArray> renderRecord(const QByteArray &path, const AssetRecord &record, int width, int height,
                                       int quality, mediakit::DecodeCheck check = mediakit::DecodeCheck::lenient) {
    return imaging::renderFile(path, classifyFile(record.asset.id.section(u'/', -1)), record.asset.orientation,
                               QSize(width, height), std::clamp(quality, 1, 100), check);
}

} // namespace

// With a log callback every level is passed on and the callback does the filtering. Without one,
// only warnings and above reach Qt's own log.
void FolderPhotoLibrary::Impl::log(LogLevel level, const QString &message) const {
    if (options.log) {
        options.log(level, QString::fromLatin1(kTag), message);
        return;
    }
    if (level >= LogLevel::warn)
        qWarning().noquote() << kTag << message;
}

// The root "/" already ends in a slash, so "a/b.jpg" becomes "/a/b.jpg" and not "//a/b.jpg". Under
// "/photos" it becomes "/photos/a/b.jpg". These bytes are also part of the thumbnail key, so a
// change in spelling would miss every cached file.
QByteArray FolderPhotoLibrary::Impl::absoluteNative(const QByteArray &rel) const {
    if (rel.isEmpty())
        return rootPath;
    return rootPath == "/" ? '/' + rel : rootPath + '/' + rel;
}

QByteArray FolderPhotoLibrary::Impl::absolute(const QString &rel) const { return absoluteNative(nativeOf(rel)); }

std::optional<QString> FolderPhotoLibrary::Impl::usablePath(const QByteArray &path) const {
    const QString decoded = nameFromNative(path);
    if (!holdsRawBytes(decoded))
        return decoded;
    // QFile and the rest of the program spell paths as UTF-8 text, which cannot hold this
    // name: they get a link with a plain name (private, in the cache) that leads to it.
    const QByteArray dir = QFile::encodeName(aliasDir);
    // Creates the parent of aliasDir and then aliasDir itself. A folder that already exists is
    // fine; any other error, such as a missing cache folder above them, ends in no path.
    if (::mkdir(QFile::encodeName(QFileInfo(aliasDir).absolutePath()).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    QByteArray ext;
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    // The extension is kept only for names of a known media kind, so that programs choosing a
    // decoder by extension still work; it is put in lower case. A dot at the very start marks a
    // hidden name, not an extension.
    if (const qsizetype dot = name.lastIndexOf('.'); dot > 0 && classifyNative(name) != FileClass::none)
        ext = name.mid(dot).toLower();
    // The name is derived from the whole path, so the same file gets the same link on each call
    // and files with equal names in different folders get different ones.
    const QByteArray linkName = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(40) + ext;
    const QByteArray link = dir + '/' + linkName;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    // The link is reused when it already leads to exactly this path. A missing link gives -1,
    // which never equals the size, so the comparison of bytes is not reached with a negative
    // count.
    if (n != path.size() || std::memcmp(target, path.constData(), size_t(n)) != 0) {
        // The link is made under another name and renamed over the old one, so a program opening
        // it at that moment finds either the old link or the new one, never none.
        const QByteArray fresh = link + ".new-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        if (::symlink(path.constData(), fresh.constData()) != 0)
            return std::nullopt;
        if (::rename(fresh.constData(), link.constData()) != 0) {
            ::unlink(fresh.constData());
            return std::nullopt;
        }
    }
    return aliasDir + u'/' + QString::fromLatin1(linkName);
}

FolderPhotoLibrary::FolderPhotoLibrary(Options options, QObject *parent) : PhotoLibrary(parent), d(new Impl) {
    // Only names are worked out here: every file-system call (the cache folders, the
    // index) runs on a worker, so a hung mount never stops the event loop. The first
    // call that needs the index opens it there; a first listing waits for that.
    d->options = std::move(options);
    d->root = d->options.root.isEmpty() ? defaultRoot() : d->options.root;
    // "/photos//" becomes "/photos", while "/" alone is kept. A relative root is then joined to
    // the current directory once, so a later change of directory does not move the library.
    while (d->root.size() > 1 && d->root.endsWith(u'/'))
        d->root.chop(1);
    if (!d->root.startsWith(u'/'))
        d->root = QDir::cleanPath(QDir::currentPath() + u'/' + d->root);
    d->rootPath = nativeName(d->root).value_or(QFile::encodeName(d->root));
    d->cacheDir = d->options.cacheDir.isEmpty() ? defaultCacheDir() : d->options.cacheDir;
    d->thumbDir = d->cacheDir + QStringLiteral("/thumbnails");
    // The index file is named after a hash of the root's bytes, so libraries with different roots
    // can share a cache folder without sharing an index.
    const QByteArray key = QCryptographicHash::hash(d->rootPath, QCryptographicHash::Sha1).toHex();
    d->indexPath = d->cacheDir + QStringLiteral("/library/index-") + QString::fromLatin1(key.left(16)) +
                   QStringLiteral(".db");
    d->aliasDir = d->cacheDir + QStringLiteral("/library/names");
    d->workPool.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    // One thread is what keeps passes and deletes in order and confines the index writer to one
    // user at a time. Raising this number would break both.
    d->passPool.setMaxThreadCount(1);
    d->metaPool.setMaxThreadCount(d->options.metadataThreads > 0 ? d->options.metadataThreads
                                                                 : QThread::idealThreadCount());
    // These Qt timers serve when no clock was given in the options. The settle timer fires once
    // per burst of events; the rescan timer is left repeating, so it needs no restart after each
    // pass.
    d->fallbackSettle.setSingleShot(true);
    connect(&d->fallbackSettle, &QTimer::timeout, this, [this] { static_cast<void>(reindexAndNotify()); });
    connect(&d->fallbackRescan, &QTimer::timeout, this, [this] { static_cast<void>(reindexAndNotify()); });
}

// Timers are cancelled first so that no new pass is started. Then the pools are drained, because
// their tasks use Impl through a bare pointer and it must outlive them. A pass that is under way
// is waited for, not interrupted.
FolderPhotoLibrary::~FolderPhotoLibrary() {
    if (d->settle)
        d->settle->cancel();
    if (d->rescan)
        d->rescan->cancel();
    d->passPool.waitForDone();
    d->workPool.waitForDone();
    d->metaPool.waitForDone();
    if (d->inotifyFd >= 0)
        ::close(d->inotifyFd);
}

QString FolderPhotoLibrary::defaultRoot() {
    const QByteArray env = qgetenv("MURNAVELLE_LIBRARY");
    if (!env.isEmpty())
        return nameFromNative(env);
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

QString FolderPhotoLibrary::defaultCacheDir() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

QString FolderPhotoLibrary::root() const { return d->root; }
QString FolderPhotoLibrary::indexPath() const { return d->indexPath; }
qint64 FolderPhotoLibrary::metadataReads() const { return d->reads.load(); }
int FolderPhotoLibrary::watchCount() const { return static_cast<int>(d->watches.size()); }
bool FolderPhotoLibrary::rescanning() const { return d->rescanning; }

// Marks the library as indexed, so that a later listing does not begin a first pass of its own.
QCoro::Task<bool> FolderPhotoLibrary::reindex() {
    const bool changed = co_await runPassAndWatch();
    d->indexed = true;
    co_return changed;
}

// Queues one pass on the pass thread. The list is shared because the task fills it on that thread
// while the caller reads it after awaiting the future; it must not be read sooner. Index errors
// are logged and come back as false, the same answer as "nothing changed".
QFuture<bool> FolderPhotoLibrary::startPass(std::shared_ptr<QStringList> folders) {
    Impl *impl = d.get();
    return QtConcurrent::run(&impl->passPool, [impl, folders] {
        for (int attempt = 0;; ++attempt) {
            try {
                return impl->runPass(folders.get());
            } catch (const sql::Error &e) {
                impl->log(LogLevel::error, QStringLiteral("library index pass failed: ") + QString::fromUtf8(e.what()));
                // Only a damaged file is worth a second try, and only once: the first failure with
                // one of these two codes rebuilds the index and loops, a second failure ends the
                // pass. Other errors, such as a full disk, would not be cured by dropping the
                // index.
                if (attempt > 0 || (e.code() != SQLITE_CORRUPT && e.code() != SQLITE_NOTADB))
                    return false;
                // A file damaged under the running program: start over with a new one.
                impl->recoverIndex();
            } catch (const std::exception &e) {
                impl->log(LogLevel::error, QStringLiteral("library index pass failed: ") + QString::fromUtf8(e.what()));
                return false;
            }
        }
    });
}

// In look-up mode the tree is never walked and nothing is watched. Otherwise the watches are
// renewed after the pass, since only then is the list of folders known.
QCoro::Task<bool> FolderPhotoLibrary::runPassAndWatch() {
    if (d->options.lookupOnly)
        co_return false;
    // The object may be destroyed while the pass is awaited, so members are touched after the wait
    // only if this pointer still holds.
    QPointer<FolderPhotoLibrary> self(this);
    auto folders = std::make_shared<QStringList>();
    QFuture<bool> pass = startPass(folders);
    const bool changed = co_await pass;
    if (self && d->options.watch)
        syncWatches(*folders);
    co_return changed;
}

// Started by timers that drop the returned task. No one awaits it, so an exception would have
// nowhere to go and is swallowed here. The signal is sent only when the pass found a difference,
// so a quiet rescan does not make views reload.
QCoro::Task<> FolderPhotoLibrary::reindexAndNotify() {
    QPointer<FolderPhotoLibrary> self(this);
    bool changed = false;
    try {
        changed = co_await runPassAndWatch();
    } catch (...) {
    }
    if (self && changed)
        Q_EMIT self->changed();
}

QCoro::Task<> FolderPhotoLibrary::ensureIndexed() {
    if (d->indexed || d->options.lookupOnly)
        co_return;
    QPointer<FolderPhotoLibrary> self(this);
    if (!d->initialPass) {
        // The first listing of a process waits for one pass over the tree.
        auto folders = std::make_shared<QStringList>();
        // The future is stored before the first suspension. A second listing that arrives during
        // the pass finds it set and waits for the same pass instead of queueing another.
        d->initialPass = startPass(folders);
        QFuture<bool> pass = *d->initialPass;
        co_await pass;
        if (self) {
            // Set whatever the pass returned: after a failed pass, listings answer from what the
            // index holds rather than each waiting for a new attempt.
            d->indexed = true;
            if (d->options.watch)
                syncWatches(*folders);
        }
        co_return;
    }
    QFuture<bool> pass = *d->initialPass;
    co_await pass;
}

// Brings the watches in line with the folders of the last pass: stale ones go first, which frees
// room under the limit, then new ones are added. The maps `watches` and `watchOf` mirror each
// other and must change together. Once rescanning has begun this does nothing, as the timer has
// taken over.
void FolderPhotoLibrary::syncWatches(const QStringList &folders) {
    if (d->rescanning)
        return;
    if (d->inotifyFd < 0) {
        // Non-blocking, because onInotify reads until nothing is left and would otherwise stall
        // the event loop on its last read.
        d->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (d->inotifyFd < 0) {
            scheduleRescan();
            return;
        }
        d->notifier = new QSocketNotifier(d->inotifyFd, QSocketNotifier::Read, this);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] { onInotify(); });
    }
    const QSet<QString> wanted(folders.cbegin(), folders.cend());
    for (auto it = d->watchOf.begin(); it != d->watchOf.end();) {
        if (!wanted.contains(it.key())) {
            ::inotify_rm_watch(d->inotifyFd, it.value());
            d->watches.remove(it.value());
            it = d->watchOf.erase(it);
        } else {
            ++it;
        }
    }
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    for (const QString &folder : folders) {
        if (d->watchOf.contains(folder))
            continue;
        // One folder too many gives up inotify altogether: with a limit of 100, the 101st folder
        // switches the library to rescanning and drops the 100 watches already made, so that the
        // tree is not half watched.
        if (d->options.watchLimit > 0 && d->watches.size() >= d->options.watchLimit) {
            scheduleRescan();
            return;
        }
        // The root is watched through its link when it is one, as it is walked.
        const int wd = ::inotify_add_watch(d->inotifyFd, d->absolute(folder).constData(),
                                           folder.isEmpty() ? mask & ~IN_DONT_FOLLOW : mask);
        // ENOSPC means the system's limit on watches is reached, which ends in rescanning. Other
        // errors concern this folder alone, for instance one removed since the pass; it stays out
        // of the maps, so the next call tries it again.
        if (wd < 0) {
            if (errno == ENOSPC) {
                scheduleRescan();
                return;
            }
            continue;
        }
        d->watches.insert(wd, folder);
        d->watchOf.insert(folder, wd);
    }
}

void FolderPhotoLibrary::onInotify() {
    // The kernel packs events of varying length one after another, hence the alignment for
    // inotify_event and the step by header plus name length below. The buffer is far larger than
    // one event with the longest name, so a read does not fail for lack of room.
    alignas(inotify_event) char buffer[16384];
    bool relevant = false;
    for (;;) {
        const ssize_t n = ::read(d->inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The kernel dropped events, so nobody can tell what changed. Since a pass walks the
            // whole tree, asking for one makes up for the loss.
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // A watch of ours the kernel ended (the folder gone, its file system
                // unmounted) is news. One the library removed itself (a folder no
                // longer walked, every watch when it falls back to rescanning) is
                // not: it changes nothing on the disk, and taking it for a change
                // would start a pass of its own.
                const auto watch = d->watches.constFind(event->wd);
                if (watch == d->watches.cend())
                    continue;
                d->watchOf.remove(watch.value());
                d->watches.erase(watch);
                relevant = true;
                continue;
            }
            if (event->len > 0 && event->name[0] == '.')
                continue; // hidden files are not media of the library
            relevant = true;
        }
    }
    if (relevant)
        scheduleSettle();
}

void FolderPhotoLibrary::scheduleSettle() {
    // Every event restarts the wait, so a burst becomes one pass.
    if (d->options.clock) {
        // Cancels the pending wait before setting a new one; the Qt timer in the other branch
        // restarts by itself.
        if (d->settle)
            d->settle->cancel();
        d->settle = d->options.clock->schedule(kSettle, this, [this] { static_cast<void>(reindexAndNotify()); });
    } else {
        d->fallbackSettle.start(kSettle);
    }
}

void FolderPhotoLibrary::scheduleRescan() {
    // This block runs only on the switch to rescanning, so the warning is logged once and not at
    // each turn of the timer. Clearing both maps is also what makes onInotify ignore the kernel's
    // notices about the watches removed here.
    if (!d->rescanning) {
        d->rescanning = true;
        d->log(LogLevel::warn, QStringLiteral("out of inotify watches; looking for changes every 60 s instead"));
        for (auto it = d->watches.cbegin(); it != d->watches.cend(); ++it)
            ::inotify_rm_watch(d->inotifyFd, it.key());
        d->watches.clear();
        d->watchOf.clear();
    }
    if (d->options.clock) {
        // A clock wait fires once, so the callback asks for the next one itself. It does not wait
        // for the pass it has just started; a pass that outlasts the interval leaves the next one
        // queued on the pass thread.
        d->rescan = d->options.clock->schedule(kRescan, this, [this] {
            static_cast<void>(reindexAndNotify());
            scheduleRescan();
        });
    } else {
        d->fallbackRescan.start(kRescan);
    }
}

QCoro::Task<PermissionState> FolderPhotoLibrary::permissionState() {
    const QByteArray root = d->rootPath;
    // Runs on a worker because stat can hang on a dead mount. Both rights are needed: read to list
    // the folder, execute to reach what lies in it. The root may be a link, since stat follows it.
    auto future = QtConcurrent::run(&d->workPool, [root] {
        struct stat st {};
        const bool open = ::stat(root.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          ::access(root.constData(), R_OK | X_OK) == 0;
        return open ? PermissionState::authorized : PermissionState::denied;
    });
    co_return co_await future;
}

QCoro::Task<PermissionState> FolderPhotoLibrary::requestPermission() {
    // Nothing to ask on this system: access is whatever the folder's modes allow.
    co_return co_await permissionState();
}

void FolderPhotoLibrary::openSettings() {
    // Shows the library folder (or the nearest folder above it that exists), off the
    // event loop since the folder may sit on a slow mount.
    d->workPool.start([folder = d->root]() mutable {
        // Climbs until a folder exists: for "/mnt/a/b" with only "/mnt" present it opens "/mnt".
        // The test for a parent equal to the folder ends the loop at "/".
        while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
            const QString parent = QFileInfo(folder).absolutePath();
            if (parent == folder)
                break;
            folder = parent;
        }
        QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
    });
}

// The whole-library album comes first and needs no query. Types and filter do not narrow the
// folder list; they are carried in each Album and take effect in assetCount and assetRange, so a
// listed folder may turn out to hold no matching item.
QCoro::Task<QList<Album>> FolderPhotoLibrary::albums(MediaTypes types, AssetFilter filter, bool allItemsOnly) {
    co_await ensureIndexed();
    QList<Album> answer;
    answer.append(Album{QStringLiteral("/"), readableName(QFileInfo(d->root).fileName()), true, types, filter});
    if (allItemsOnly)
        co_return answer;
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl] {
        impl->ensureOpen();
        // Every query through the reader connection takes this lock, and it is held until the
        // statement is finished. The index is opened before the lock is taken.
        std::lock_guard lock(impl->readMutex);
        QStringList out;
        sql::Statement s(impl->reader->get(), "SELECT DISTINCT folder FROM assets WHERE folder != x'' ORDER BY folder");
        while (s.step())
            out.append(nameFromNative(blobAt(s.handle(), 0)));
        return out;
    });
    const QStringList folders = co_await future;
    for (const QString &folder : folders)
        answer.append(Album{folder, readableName(folder), false, types, filter});
    co_return answer;
}

// Uses the same condition and bindings as assetRange, so the count equals the number of items a
// full listing gives as long as the index does not change between the two calls.
QCoro::Task<qint64> FolderPhotoLibrary::assetCount(Album album) {
    co_await ensureIndexed();
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, album]() -> qint64 {
        if (!albumIdValid(impl->rootPath, album.id))
            return 0;
        impl->ensureOpen();
        std::lock_guard lock(impl->readMutex);
        const QString where = albumWhere(album);
        const QByteArray sql = ("SELECT COUNT(*) FROM assets WHERE " + where).toUtf8();
        sql::Statement s(impl->reader->get(), sql.constData());
        bindAlbum(s, album);
        return s.step() ? s.int64(0) : qint64(0);
    });
    co_return co_await future;
}

// Answers the items from `start` up to, but not including, `end`. A negative start counts as 0 and
// an empty or reversed range gives an empty list without waiting for the index. An `end` of the
// largest 64-bit number asks for everything from `start` on and takes the route that sorts in
// memory.
QCoro::Task<AssetList> FolderPhotoLibrary::assetRange(Album album, qint64 start, qint64 end) {
    start = std::max<qint64>(0, start);
    if (end <= start)
        co_return AssetList{};
    co_await ensureIndexed();
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, album, start, end] {
        if (!albumIdValid(impl->rootPath, album.id))
            return AssetList{};
        impl->ensureOpen();
        std::lock_guard lock(impl->readMutex);
        if (end == std::numeric_limits<qint64>::max())
            return wholeAlbumFrom(impl->reader->get(), album, start);
        sqlite3 *db = impl->reader->get();
        // Another connection's commit changes this connection's data version; the
        // in-memory index has one connection for both, so it never continues a page.
        const qint64 version = impl->inMemory ? -1 : dataVersion(db);
        std::optional<FolderPhotoLibrary::Impl::PageEnd> &last = impl->lastPage;
        // Holds when this page starts where the last one ended, for an equal album and an
        // unchanged index. After items 0 to 100, a call for 100 to 200 continues; a call for 300
        // to 400 does not and has to skip by offset.
        const bool follows = version >= 0 && last && last->db == db && last->dataVersion == version &&
                             last->end == start && last->album == album;
        AssetList out;
        const QString where = albumWhere(album);
        QByteArray sql = QByteArray("SELECT ") + kListingColumns + " FROM assets WHERE " + where.toUtf8();
        // Keeps what comes after the last item in the listing order: older items, and items of the
        // same time with a greater id. If the last page ended at time 500 with "b.jpg", then
        // "c.jpg" at 500 is next, and "a.jpg" at 500 is left out as already given.
        if (follows)
            sql += " AND created_us <= ?8 AND NOT (created_us = ?8 AND id <= ?9) ORDER BY created_us DESC, id ASC LIMIT ?6";
        else
            sql += " ORDER BY created_us DESC, id ASC LIMIT ?6 OFFSET ?7";
        sql::Statement s(db, sql.constData());
        bindAlbum(s, album);
        s.bind(6, end - start);
        if (follows)
            s.bind(8, last->createdUs).bindBlob(9, last->id);
        else
            s.bind(7, start);
        // Only a hint, capped so that a caller passing a huge end does not reserve memory for
        // items that may not exist.
        out.reserve(static_cast<qsizetype>(std::min<qint64>(end - start, 1'000'000)));
        qint64 lastCreated = 0;
        QByteArray lastId;
        while (s.step()) {
            lastCreated = sqlite3_column_int64(s.handle(), 9);
            lastId = blobAt(s.handle(), 0).toByteArray();
            out.append(std::make_shared<const Asset>(std::move(columnRecord(s.handle(), album.filter.needTitle, false).asset)));
        }
        // The old mark was needed for binding above and is dropped only now. A new one is kept
        // only for a full page; a short page has reached the end of the album, so there is nothing
        // to continue from.
        last.reset();
        if (version >= 0 && out.size() == end - start)
            last = FolderPhotoLibrary::Impl::PageEnd{db, version, album, end, lastCreated, std::move(lastId)};
        return out;
    });
    co_return co_await future;
}

QCoro::Task<AssetList> FolderPhotoLibrary::assetPage(Album album, qint64 page, qint64 size) {
    if (page < 0 || size <= 0)
        co_return AssetList{};
    // page × size may not fit in 64 bits; such a page lies past any end.
    qint64 start = 0;
    // With page 2 and size 50 the range is 100 to 150. If only the sum with the size overflows,
    // the end is set to the largest number, which assetRange reads as "to the end of the album".
    if (__builtin_mul_overflow(page, size, &start))
        co_return AssetList{};
    qint64 end = 0;
    if (__builtin_add_overflow(start, size, &end))
        end = std::numeric_limits<qint64>::max();
    co_return co_await assetRange(album, start, end);
}

// Keeps the order of the ids and repeats a repeated id, but leaves out those not found, so
// positions in the answer need not match positions in the request. Unlike the listings it does not
// await ensureIndexed.
QCoro::Task<AssetList> FolderPhotoLibrary::assetsByIds(QStringList ids) {
    Impl *impl = d.get();
    const QStringList wanted = ids;
    auto future = QtConcurrent::run(&impl->workPool, [impl, wanted] {
        AssetList out;
        for (const QString &id : wanted) {
            if (auto record = impl->findRecord(id))
                out.append(std::make_shared<const Asset>(std::move(record->asset)));
        }
        return out;
    });
    co_return co_await future;
}

// None means either that the id has no record or that usablePath could not make a link for a name
// that is not UTF-8. Callers cannot tell the two apart.
QCoro::Task<std::optional<QString>> FolderPhotoLibrary::originalFile(QString id) {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id]() -> std::optional<QString> {
        if (auto record = impl->findRecord(id))
            return impl->usablePath(impl->absolute(record->asset.id));
        return std::nullopt;
    });
    co_return co_await future;
}

QCoro::Task<std::optional<QString>> FolderPhotoLibrary::currentFile(QString id) {
    // Files here are never edited in place by the library: the current file is the original.
    co_return co_await originalFile(id);
}

// The main file comes first, then the paired video, the raw twin and the sidecars. Each is checked
// on the disk now, since the record may be older than the files; one that is gone is left out
// without an error.
QList<AssetResource> FolderPhotoLibrary::Impl::resourcesOf(const AssetRecord &record,
                                                          const std::optional<struct stat> &mainFile) const {
    QList<AssetResource> out;
    auto add = [&](AssetResource::Kind kind, const QString &rel) {
        if (rel.isEmpty())
            return;
        const QByteArray path = absolute(rel);
        struct stat st {};
        // The caller's lstat spares a second call for the main file. Companions always get their
        // own.
        if (kind == AssetResource::Kind::main && mainFile)
            st = *mainFile;
        else if (::lstat(path.constData(), &st) != 0)
            return;
        // lstat does not follow links, so a symbolic link is left out here, as are folders and
        // devices.
        if (!S_ISREG(st.st_mode))
            return;
        if (const std::optional<QString> usable = usablePath(path))
            out.append(AssetResource{kind, *usable, qint64(st.st_size)});
    };
    add(AssetResource::Kind::main, record.asset.id);
    add(AssetResource::Kind::pairedVideo, record.paired);
    add(AssetResource::Kind::rawTwin, record.raw);
    for (const QString &s : record.sidecars)
        add(AssetResource::Kind::sidecar, s);
    return out;
}

QCoro::Task<QList<AssetResource>> FolderPhotoLibrary::resources(QString id) {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id] {
        auto record = impl->findRecord(id);
        return record ? impl->resourcesOf(*record) : QList<AssetResource>{};
    });
    co_return co_await future;
}

// One list per id, in the order asked; an id without a record gets an empty list so that positions
// still match. The index is read once for all ids through findRecords instead of once per id.
QCoro::Task<QList<QList<AssetResource>>> FolderPhotoLibrary::resourcesOfEach(QStringList ids) {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, ids] {
        QList<QList<AssetResource>> out;
        out.reserve(ids.size());
        std::vector<std::optional<struct stat>> mainFiles;
        const std::vector<std::optional<AssetRecord>> records = impl->findRecords(ids, &mainFiles);
        for (std::size_t i = 0; i < records.size(); ++i)
            out.append(records[i] ? impl->resourcesOf(*records[i], mainFiles[i]) : QList<AssetResource>{});
        return out;
    });
    co_return co_await future;
}

// Works on the calling thread, so it blocks for the index and the disk and should be called from a
// worker. Repeated ids are looked up once, at their first place, and ids not found are dropped:
// asking for a, b, a with b missing gives one entry.
QList<FolderPhotoLibrary::Found> FolderPhotoLibrary::lookUpNow(const QStringList &ids) {
    QStringList unique;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            unique.append(id);
        }
    }
    QList<Found> out;
    std::vector<std::optional<struct stat>> mainFiles;
    std::vector<std::optional<AssetRecord>> records = d->findRecords(unique, &mainFiles);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::optional<AssetRecord> &record = records[i];
        if (!record)
            continue;
        Found found;
        found.resources = d->resourcesOf(*record, mainFiles[i]);
        found.mainPath = d->absolute(record->asset.id);
        // Moved last, because the resources and the path above are still read from the record.
        found.asset = std::move(record->asset);
        out.append(std::move(found));
    }
    return out;
}

// Needs no index: path, name and orientation come from what lookUpNow returned, so many renderings
// can follow one look-up.
std::optional<mediakit::Pixels> FolderPhotoLibrary::renderPixels(const Found &asset, QSize box,
                                                                 mediakit::PixelLayout layout) {
    return imaging::renderPixels(asset.mainPath, classifyFile(asset.asset.id.section(u'/', -1)),
                                 asset.asset.orientation, box, layout);
}

QCoro::Task<std::optional<QByteArray>> FolderPhotoLibrary::thumbnail(QString id, int width, int height, int quality) {
    return cachedThumbnail(std::move(id), width, height, quality, mediakit::DecodeCheck::lenient);
}

QCoro::Task<std::optional<QByteArray>> FolderPhotoLibrary::analysisThumbnail(QString id, int width, int height,
                                                                             int quality) {
    return cachedThumbnail(std::move(id), width, height, quality, mediakit::DecodeCheck::strict);
}

// Tells three outcomes apart: a picture, none for an unknown id or content that does not decode,
// and an exception when the file cannot be found, opened or read. The work runs on a worker, and
// the error is carried back as text and thrown only after the await.
QCoro::Task<std::optional<QByteArray>> FolderPhotoLibrary::cachedThumbnail(QString id, int width, int height,
                                                                           int quality, mediakit::DecodeCheck check) {
    if (width <= 0 || height <= 0)
        co_return std::nullopt;
    Impl *impl = d.get();
    // A file that cannot be opened or read is an error, not "no thumbnail": the
    // caller may try again later, while content that does not decode stays none.
    struct Answer {
        std::optional<QByteArray> jpeg;
        QString error;
    };
    auto future = QtConcurrent::run(&impl->workPool, [impl, id, width, height, quality, check]() -> Answer {
        auto record = impl->findRecord(id);
        if (!record)
            return {};
        const QByteArray path = impl->absolute(record->asset.id);
        // Reads errno, so it has to be called before anything else can change it.
        const auto failed = [&](const char *what) {
            return Answer{std::nullopt, QStringLiteral("%1 %2: %3")
                                            .arg(QLatin1String(what), QFile::decodeName(path),
                                                 QString::fromLocal8Bit(std::strerror(errno)))};
        };
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0)
            return failed("cannot find");
        {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return failed("cannot open");
            // Reads a little of the file first, because the renderer's empty answer alone would
            // not show whether the disk or the content was at fault. This runs even when a cached
            // thumbnail exists. errno is saved since close may overwrite it.
            char probe[512];
            const ssize_t got = ::read(fd, probe, sizeof probe);
            const int readErrno = errno;
            ::close(fd);
            if (got < 0) {
                errno = readErrno;
                return failed("cannot read");
            }
        }
        // A file replaced in place (even keeping its time) gets a new change time.
        QByteArray key = path;
        // Each number follows a zero byte, which cannot occur in a path or a number, so
        // neighbouring values cannot run together: 12 then 3 differs from 1 then 23. A changed
        // file gets a new key, and its old thumbnail stays until clearCache.
        for (const qint64 v : {qint64(st.st_size), qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec),
                               qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec), qint64(width), qint64(height),
                               qint64(quality)})
            key += '\0' + QByteArray::number(v);
        // A strict rendering is cached apart: a lenient one may show a damaged file.
        if (check == mediakit::DecodeCheck::strict)
            key += QByteArrayView("\0strict", 7);
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
        // The first two hex digits name a subfolder, which spreads the files over at most 256
        // folders.
        const QString cached = impl->thumbDir + u'/' + hash.left(2) + u'/' + hash + QStringLiteral(".jpg");
        if (std::optional<QByteArray> kept = readCachedThumbnail(cached))
            return {std::move(kept), {}};
        auto jpeg = renderRecord(path, *record, width, height, quality, check);
        // Content that does not decode is not remembered, so each request for it tries the
        // rendering again.
        if (!jpeg)
            return {};
        writeCachedThumbnail(cached, *jpeg);
        return {jpeg, {}};
    });
    Answer answer = co_await future;
    if (!answer.error.isEmpty())
        throw std::runtime_error(answer.error.toStdString());
    co_return std::move(answer.jpeg);
}

// Renders afresh each time and neither reads nor fills the thumbnail cache. Unlike thumbnail, it
// has no separate check for unreadable files.
QCoro::Task<std::optional<QByteArray>> FolderPhotoLibrary::rendering(QString id, int width, int height, int quality) {
    if (width <= 0 || height <= 0)
        co_return std::nullopt;
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id, width, height, quality]() -> std::optional<QByteArray> {
        auto record = impl->findRecord(id);
        if (!record)
            return std::nullopt;
        return renderRecord(impl->absolute(record->asset.id), *record, width, height, quality);
    });
    co_return co_await future;
}

// Returns the ids whose main file reached the Trash. Ids that are unknown or could not be moved
// are missing from the answer, and one failure does not stop the rest.
QCoro::Task<QStringList> FolderPhotoLibrary::deleteAssets(QStringList ids) {
    if (ids.isEmpty())
        co_return QStringList{};
    Impl *impl = d.get();
    QPointer<FolderPhotoLibrary> self(this);
    // On the pass queue, so the index is not rewritten under a pass.
    auto future = QtConcurrent::run(&impl->passPool, [impl, ids] {
        const Trash trash;
        QStringList done;
        QStringList goneFiles;
        auto toTrash = [&](const QString &rel) {
            const std::optional<QString> error = trash.moveToTrash(impl->absolute(rel));
            if (error)
                impl->log(LogLevel::warn, QStringLiteral("could not move %1 to the Trash: %2")
                                              .arg(escapedName(nativeOf(rel)), *error));
            return !error;
        };
        for (const QString &id : ids) {
            auto record = impl->findRecord(id);
            if (!record)
                continue;
            // The main file first: only when it went is the asset deleted, and its
            // companions follow it.
            if (!toTrash(record->asset.id))
                continue;
            done.append(id);
            goneFiles.append(record->asset.id);
            // The order becomes raw twin, paired video, sidecars. A companion that cannot be moved
            // is logged and stays out of goneFiles, so the index is not told it has gone; the
            // asset still counts as deleted.
            QStringList companions = record->sidecars;
            if (!record->paired.isEmpty())
                companions.prepend(record->paired);
            if (!record->raw.isEmpty())
                companions.prepend(record->raw);
            for (const QString &rel : companions) {
                if (toTrash(rel))
                    goneFiles.append(rel);
            }
        }
        // The files have already moved by now, so a failed index update must not turn the answer
        // into an error.
        try {
            impl->forget(done, goneFiles);
        } catch (const std::exception &e) {
            // The next pass finds the files gone.
            impl->log(LogLevel::warn, QStringLiteral("index not updated after delete: ") + QString::fromUtf8(e.what()));
        }
        return done;
    });
    const QStringList deleted = co_await future;
    if (self && !deleted.isEmpty())
        Q_EMIT self->changed();
    co_return deleted;
}

// Removes the thumbnails only; the index and the links to oddly named files stay. No folder has to
// be put back, since writeCachedThumbnail creates the path it needs each time.
QCoro::Task<> FolderPhotoLibrary::clearCache() {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl] { QDir(impl->thumbDir).removeRecursively(); });
    co_await future;
}

} // namespace mv::photolib
