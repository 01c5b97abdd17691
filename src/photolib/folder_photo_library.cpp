#include "photolib/folder_photo_library.h"

#include "app/core/clock.h"
#include "photolib/grouping.h"
#include "photolib/imaging.h"
#include "photolib/media_files.h"
#include "photolib/metadata.h"
#include "photolib/sqlite.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

namespace mv::photolib {
namespace {

constexpr const char *kTag = "photolib";
constexpr int kWriteBatch = 256;

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS files(
    path TEXT PRIMARY KEY, folder TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
    cls INTEGER NOT NULL, width INTEGER, height INTEGER, orientation INTEGER, rating INTEGER, camera INTEGER,
    duration_us INTEGER, created_us INTEGER, has_loc INTEGER, lat REAL, lon REAL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS files_folder ON files(folder);
CREATE TABLE IF NOT EXISTS assets(
    id TEXT PRIMARY KEY, folder TEXT NOT NULL, title TEXT, type INTEGER NOT NULL, subtypes INTEGER NOT NULL,
    width INTEGER NOT NULL, height INTEGER NOT NULL, orientation INTEGER NOT NULL, favorite INTEGER NOT NULL,
    duration_us INTEGER NOT NULL, created_us INTEGER NOT NULL, modified_s INTEGER NOT NULL, mime TEXT,
    lat REAL, lon REAL, paired TEXT, raw TEXT, sidecars TEXT);
CREATE INDEX IF NOT EXISTS assets_order ON assets(created_us DESC, id);
CREATE INDEX IF NOT EXISTS assets_folder_order ON assets(folder, created_us DESC, id);
)";

constexpr const char *kAssetColumns =
    "id, title, type, subtypes, width, height, orientation, favorite, duration_us, created_us, modified_s, mime, "
    "lat, lon, folder, paired, raw, sidecars";

struct WalkedFile {
    QString name;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    FileClass cls = FileClass::none;
};

struct Walk {
    QHash<QString, QList<WalkedFile>> files; // folder -> media files
    QStringList folders;                     // every folder, the root as ""
};

qint64 mtimeNsOf(const struct stat &st) { return qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

QString folderOf(const QString &rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? QString() : rel.left(slash);
}

void walkFolder(const QByteArray &absolute, const QString &rel, Walk *walk) {
    walk->folders.append(rel);
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    QList<QPair<QByteArray, QString>> subfolders;
    QList<WalkedFile> &files = walk->files[rel];
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue; // hidden files, "." and ".."
        if (e->d_type == DT_LNK)
            continue; // links are not followed
        const QString name = QFile::decodeName(e->d_name);
        bool isDir = e->d_type == DT_DIR;
        FileClass cls = FileClass::none;
        if (!isDir) {
            cls = classifyFile(name);
            if (cls == FileClass::none && e->d_type != DT_UNKNOWN)
                continue;
        }
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            subfolders.append({absolute + '/' + e->d_name, joinRel(rel, name)});
        } else if (S_ISREG(st.st_mode)) {
            if (cls == FileClass::none)
                cls = classifyFile(name);
            if (cls != FileClass::none)
                files.append(WalkedFile{name, qint64(st.st_size), mtimeNsOf(st), cls});
        }
    }
    ::closedir(dir);
    if (files.isEmpty())
        walk->files.remove(rel);
    for (const auto &[abs, sub] : subfolders)
        walkFolder(abs, sub, walk);
}

void bindMeta(sql::Statement &s, int first, const FileMeta &m) {
    s.bind(first, m.width).bind(first + 1, m.height).bind(first + 2, m.orientation).bind(first + 3, m.rating);
    s.bind(first + 4, m.hasCamera ? 1 : 0).bind(first + 5, m.durationUs).bind(first + 6, m.createdUs);
    s.bind(first + 7, m.hasLocation ? 1 : 0).bind(first + 8, m.latitude).bind(first + 9, m.longitude);
}

FileMeta columnMeta(const sql::Statement &s, int first) {
    FileMeta m;
    m.width = s.integer(first);
    m.height = s.integer(first + 1);
    m.orientation = s.integer(first + 2);
    m.rating = s.integer(first + 3);
    m.hasCamera = s.integer(first + 4) != 0;
    m.durationUs = s.int64(first + 5);
    m.createdUs = s.int64(first + 6);
    m.hasLocation = s.integer(first + 7) != 0;
    m.latitude = s.real(first + 8);
    m.longitude = s.real(first + 9);
    return m;
}

// MIME types repeat; one shared string each keeps a large listing small.
const QString &internMime(const char *utf8, int length) {
    thread_local QHash<QByteArray, QString> cache;
    const QByteArray key = QByteArray::fromRawData(utf8, length);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    return *cache.insert(QByteArray(utf8, length), QString::fromUtf8(utf8, length));
}

AssetRecord columnRecord(sqlite3_stmt *s, bool needTitle, bool full) {
    AssetRecord r;
    Asset &a = r.asset;
    auto text = [s](int c) {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(s, c));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(s, c)) : QString();
    };
    a.id = text(0);
    if (needTitle)
        a.title = text(1);
    a.type = static_cast<AssetType>(sqlite3_column_int(s, 2));
    a.subtypes = static_cast<std::uint32_t>(sqlite3_column_int(s, 3));
    a.width = sqlite3_column_int(s, 4);
    a.height = sqlite3_column_int(s, 5);
    a.orientation = sqlite3_column_int(s, 6);
    a.favorite = sqlite3_column_int(s, 7) != 0;
    a.durationUs = sqlite3_column_int64(s, 8);
    a.createdUs = sqlite3_column_int64(s, 9);
    a.modifiedS = sqlite3_column_int64(s, 10);
    if (const auto *m = reinterpret_cast<const char *>(sqlite3_column_text(s, 11)))
        a.mimeType = internMime(m, sqlite3_column_bytes(s, 11));
    if (sqlite3_column_type(s, 12) != SQLITE_NULL)
        a.location = Location{sqlite3_column_double(s, 12), sqlite3_column_double(s, 13)};
    if (full) {
        r.folder = text(14);
        r.paired = text(15);
        r.raw = text(16);
        const QString sidecars = text(17);
        if (!sidecars.isEmpty())
            r.sidecars = sidecars.split(u'\n');
    }
    return r;
}

// The WHERE clause of an album's listing: ?1 the folder, ?2..?5 the filter.
QString albumWhere(const Album &album) {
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
    return typeClause +
           QStringLiteral(" AND width BETWEEN ?2 AND ?3 AND height BETWEEN ?2 AND ?3 "
                          "AND duration_us >= ?4 AND duration_us < ?5") +
           (album.isAll ? QString() : QStringLiteral(" AND folder = ?1"));
}

void bindAlbum(sql::Statement &s, const Album &album) {
    if (!album.isAll)
        s.bind(1, album.id);
    const AssetFilter &f = album.filter;
    s.bind(2, f.minSize).bind(3, f.maxSize);
    s.bind(4, f.minDurationS * 1'000'000);
    s.bind(5, (f.maxDurationS + 1) * 1'000'000);
}

} // namespace

struct FolderPhotoLibrary::Impl {
    Options options;
    QString root;
    QString cacheDir;
    QString indexPath;
    QString thumbDir;
    QThreadPool workPool;
    QThreadPool passPool;
    QThreadPool metaPool;
    std::mutex readMutex;
    sql::Connection reader;
    sql::Connection writer; // used by passes only, which run one at a time
    std::atomic<qint64> reads{0};
    std::optional<QFuture<bool>> initialPass;
    bool indexed = false;

    int inotifyFd = -1;
    QSocketNotifier *notifier = nullptr;
    QHash<int, QString> watches; // wd -> folder
    QHash<QString, int> watchOf;
    bool rescanning = false;
    std::shared_ptr<TimerHandle> settle;
    std::shared_ptr<TimerHandle> rescan;
    QTimer fallbackSettle;
    QTimer fallbackRescan;

    void log(LogLevel level, const QString &message) const {
        if (options.log) {
            options.log(level, QString::fromLatin1(kTag), message);
            return;
        }
        if (level >= LogLevel::warn)
            qWarning().noquote() << kTag << message;
    }

    QString absolute(const QString &rel) const { return rel.isEmpty() ? root : root + u'/' + rel; }

    // --- the pass
    bool runPass(QStringList *foldersOut);
    // --- lookups
    std::optional<AssetRecord> directRecord(const QString &id);
    std::optional<AssetRecord> findRecord(const QString &id);
};

bool FolderPhotoLibrary::Impl::runPass(QStringList *foldersOut) {
    Walk walk;
    const QByteArray rootNative = QFile::encodeName(root);
    struct stat rootStat {};
    if (::stat(rootNative.constData(), &rootStat) == 0 && S_ISDIR(rootStat.st_mode))
        walkFolder(rootNative, QString(), &walk);
    if (foldersOut)
        *foldersOut = walk.folders;

    sqlite3 *db = writer.get();
    QHash<QString, QPair<qint64, qint64>> indexed;
    {
        sql::Statement s(db, "SELECT path, size, mtime_ns FROM files");
        while (s.step())
            indexed.insert(s.text(0), {s.int64(1), s.int64(2)});
    }

    struct ToRead {
        QString rel;
        QString folder;
        WalkedFile file;
        FileMeta meta;
    };
    QList<ToRead> toRead;
    QSet<QString> dirty;
    for (auto it = walk.files.cbegin(); it != walk.files.cend(); ++it) {
        for (const WalkedFile &f : *it) {
            const QString rel = joinRel(it.key(), f.name);
            auto found = indexed.find(rel);
            if (found != indexed.end()) {
                const bool same = found->first == f.size && found->second == f.mtimeNs;
                indexed.erase(found);
                if (same)
                    continue;
            }
            toRead.append(ToRead{rel, it.key(), f, {}});
            dirty.insert(it.key());
        }
    }
    // What is left in `indexed` is gone from the tree.
    for (auto it = indexed.cbegin(); it != indexed.cend(); ++it)
        dirty.insert(folderOf(it.key()));
    if (toRead.isEmpty() && indexed.isEmpty())
        return false;

    sql::Statement upsert(db, "INSERT OR REPLACE INTO files(path, folder, size, mtime_ns, cls, width, height, "
                              "orientation, rating, camera, duration_us, created_us, has_loc, lat, lon) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    for (qsizetype start = 0; start < toRead.size(); start += kWriteBatch) {
        const qsizetype end = std::min<qsizetype>(toRead.size(), start + kWriteBatch);
        QList<ToRead *> chunk;
        for (qsizetype i = start; i < end; ++i)
            chunk.append(&toRead[i]);
        QtConcurrent::blockingMap(&metaPool, chunk, [this](ToRead *r) {
            r->meta = readFileMeta(absolute(r->rel), r->file.cls);
            ++reads;
        });
        sql::exec(db, "BEGIN IMMEDIATE");
        for (ToRead *r : chunk) {
            upsert.bind(1, r->rel).bind(2, r->folder).bind(3, r->file.size).bind(4, r->file.mtimeNs);
            upsert.bind(5, static_cast<int>(r->file.cls));
            bindMeta(upsert, 6, r->meta);
            upsert.exec();
        }
        sql::exec(db, "COMMIT");
    }

    sql::exec(db, "BEGIN IMMEDIATE");
    {
        sql::Statement remove(db, "DELETE FROM files WHERE path = ?1");
        for (auto it = indexed.cbegin(); it != indexed.cend(); ++it) {
            remove.bind(1, it.key());
            remove.exec();
        }
        sql::Statement folderFiles(db, "SELECT path, size, mtime_ns, cls, width, height, orientation, rating, camera, "
                                       "duration_us, created_us, has_loc, lat, lon FROM files WHERE folder = ?1");
        sql::Statement dropAssets(db, "DELETE FROM assets WHERE folder = ?1");
        sql::Statement insert(db, "INSERT OR REPLACE INTO assets(id, folder, title, type, subtypes, width, height, "
                                  "orientation, favorite, duration_us, created_us, modified_s, mime, lat, lon, paired, "
                                  "raw, sidecars) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                                  "?15, ?16, ?17, ?18)");
        for (const QString &folder : dirty) {
            QList<FileEntry> entries;
            folderFiles.bind(1, folder);
            while (folderFiles.step()) {
                FileEntry e;
                e.name = folderFiles.text(0).section(u'/', -1);
                e.size = folderFiles.int64(1);
                e.mtimeNs = folderFiles.int64(2);
                e.cls = static_cast<FileClass>(folderFiles.integer(3));
                e.meta = columnMeta(folderFiles, 4);
                entries.append(e);
            }
            folderFiles.reset();
            dropAssets.bind(1, folder);
            dropAssets.exec();
            for (const AssetRecord &r : groupFolder(folder, entries)) {
                const Asset &a = r.asset;
                insert.bind(1, a.id).bind(2, r.folder).bind(3, a.title).bind(4, static_cast<int>(a.type));
                insert.bind(5, static_cast<std::int64_t>(a.subtypes)).bind(6, a.width).bind(7, a.height);
                insert.bind(8, a.orientation).bind(9, a.favorite ? 1 : 0).bind(10, a.durationUs);
                insert.bind(11, a.createdUs).bind(12, a.modifiedS).bind(13, a.mimeType);
                if (a.location)
                    insert.bind(14, a.location->latitude).bind(15, a.location->longitude);
                if (!r.paired.isEmpty())
                    insert.bind(16, r.paired);
                if (!r.raw.isEmpty())
                    insert.bind(17, r.raw);
                if (!r.sidecars.isEmpty())
                    insert.bind(18, r.sidecars.join(u'\n'));
                insert.exec();
            }
        }
    }
    sql::exec(db, "COMMIT");
    return true;
}

std::optional<AssetRecord> FolderPhotoLibrary::Impl::directRecord(const QString &id) {
    const std::optional<QString> path = resolveId(root, id);
    if (!path)
        return std::nullopt;
    struct stat st {};
    if (::lstat(QFile::encodeName(*path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const QString folder = folderOf(id);
    const QString name = id.section(u'/', -1);
    if (classifyFile(name) == FileClass::none || classifyFile(name) == FileClass::sidecar)
        return std::nullopt;
    const QString stem = stemOf(name).toLower();
    // Only the files that can group with this one are read.
    QList<FileEntry> entries;
    const QByteArray dirNative = QFile::encodeName(absolute(folder));
    if (DIR *dir = ::opendir(dirNative.constData())) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const QString other = QFile::decodeName(e->d_name);
            const FileClass cls = classifyFile(other);
            if (cls == FileClass::none)
                continue;
            const QString otherStem = stemOf(other).toLower();
            if (otherStem != stem && !(cls == FileClass::sidecar && otherStem == name.toLower()))
                continue;
            struct stat os {};
            if (::fstatat(::dirfd(dir), e->d_name, &os, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(os.st_mode))
                continue;
            FileEntry entry;
            entry.name = other;
            entry.size = os.st_size;
            entry.mtimeNs = mtimeNsOf(os);
            entry.cls = cls;
            entry.meta = readFileMeta(absolute(joinRel(folder, other)), cls);
            ++reads;
            entries.append(entry);
        }
        ::closedir(dir);
    }
    for (AssetRecord &r : groupFolder(folder, entries)) {
        if (r.asset.id == id)
            return std::move(r);
    }
    return std::nullopt;
}

std::optional<AssetRecord> FolderPhotoLibrary::Impl::findRecord(const QString &id) {
    const std::optional<QString> path = resolveId(root, id);
    if (!path)
        return std::nullopt;
    std::optional<AssetRecord> record;
    {
        std::lock_guard lock(readMutex);
        const QByteArray sql = QByteArray("SELECT ") + kAssetColumns + " FROM assets WHERE id = ?1";
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(reader.get(), sql.constData(), -1, &s, nullptr) == SQLITE_OK) {
            const QByteArray utf8 = id.toUtf8();
            sqlite3_bind_text(s, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW)
                record = columnRecord(s, true, true);
        }
        sqlite3_finalize(s);
    }
    if (record) {
        struct stat st {};
        if (::lstat(QFile::encodeName(*path).constData(), &st) == 0 && S_ISREG(st.st_mode))
            return record;
    }
    // Not indexed (yet), or the host's instance that keeps no index of its own.
    return directRecord(id);
}

FolderPhotoLibrary::FolderPhotoLibrary(Options options, QObject *parent) : PhotoLibrary(parent), d(new Impl) {
    d->options = std::move(options);
    d->root = d->options.root.isEmpty() ? defaultRoot() : d->options.root;
    while (d->root.size() > 1 && d->root.endsWith(u'/'))
        d->root.chop(1);
    d->cacheDir = d->options.cacheDir.isEmpty() ? defaultCacheDir() : d->options.cacheDir;
    d->thumbDir = d->cacheDir + QStringLiteral("/thumbnails");
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(d->root), QCryptographicHash::Sha1).toHex();
    d->indexPath = d->cacheDir + QStringLiteral("/library/index-") + QString::fromLatin1(key.left(16)) +
                   QStringLiteral(".db");
    d->workPool.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    d->passPool.setMaxThreadCount(1);
    d->metaPool.setMaxThreadCount(d->options.metadataThreads > 0 ? d->options.metadataThreads
                                                                 : QThread::idealThreadCount());
    initMediaLibraries();
    QDir().mkpath(QFileInfo(d->indexPath).absolutePath());
    QFile::setPermissions(QFileInfo(d->indexPath).absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    try {
        d->writer = sql::Connection(d->indexPath);
        sql::exec(d->writer.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        sql::exec(d->writer.get(), kSchema);
        d->reader = sql::Connection(d->indexPath);
    } catch (const std::exception &e) {
        // Without an index every lookup reads the file itself.
        d->log(LogLevel::error, QStringLiteral("library index unavailable: ") + QString::fromUtf8(e.what()));
        d->writer = sql::Connection(QStringLiteral(":memory:"));
        sql::exec(d->writer.get(), kSchema);
        d->reader = sql::Connection(QStringLiteral(":memory:"));
        sql::exec(d->reader.get(), kSchema);
    }
    d->fallbackSettle.setSingleShot(true);
    connect(&d->fallbackSettle, &QTimer::timeout, this, [this] { static_cast<void>(reindexAndNotify()); });
    connect(&d->fallbackRescan, &QTimer::timeout, this, [this] { static_cast<void>(reindexAndNotify()); });
}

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
        return QFile::decodeName(env);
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

QCoro::Task<bool> FolderPhotoLibrary::reindex() {
    const bool changed = co_await runPassAndWatch();
    d->indexed = true;
    co_return changed;
}

QFuture<bool> FolderPhotoLibrary::startPass(std::shared_ptr<QStringList> folders) {
    Impl *impl = d.get();
    return QtConcurrent::run(&impl->passPool, [impl, folders] {
        try {
            return impl->runPass(folders.get());
        } catch (const std::exception &e) {
            impl->log(LogLevel::error, QStringLiteral("library index pass failed: ") + QString::fromUtf8(e.what()));
            try {
                sql::exec(impl->writer.get(), "ROLLBACK");
            } catch (...) {
            }
            return false;
        }
    });
}

QCoro::Task<bool> FolderPhotoLibrary::runPassAndWatch() {
    if (d->options.lookupOnly)
        co_return false;
    QPointer<FolderPhotoLibrary> self(this);
    auto folders = std::make_shared<QStringList>();
    QFuture<bool> pass = startPass(folders);
    const bool changed = co_await pass;
    if (self && d->options.watch)
        syncWatches(*folders);
    co_return changed;
}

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
        d->initialPass = startPass(folders);
        QFuture<bool> pass = *d->initialPass;
        co_await pass;
        if (self) {
            d->indexed = true;
            if (d->options.watch)
                syncWatches(*folders);
        }
        co_return;
    }
    QFuture<bool> pass = *d->initialPass;
    co_await pass;
}

void FolderPhotoLibrary::syncWatches(const QStringList &folders) {
    if (d->rescanning)
        return;
    if (d->inotifyFd < 0) {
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
        if (d->options.watchLimit > 0 && d->watches.size() >= d->options.watchLimit) {
            scheduleRescan();
            return;
        }
        const int wd = ::inotify_add_watch(d->inotifyFd, QFile::encodeName(d->absolute(folder)).constData(), mask);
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
    alignas(inotify_event) char buffer[16384];
    bool relevant = false;
    for (;;) {
        const ssize_t n = ::read(d->inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                const QString folder = d->watches.take(event->wd);
                d->watchOf.remove(folder);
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
        if (d->settle)
            d->settle->cancel();
        d->settle = d->options.clock->schedule(kSettle, this, [this] { static_cast<void>(reindexAndNotify()); });
    } else {
        d->fallbackSettle.start(kSettle);
    }
}

void FolderPhotoLibrary::scheduleRescan() {
    if (!d->rescanning) {
        d->rescanning = true;
        d->log(LogLevel::warn, QStringLiteral("out of inotify watches; looking for changes every 60 s instead"));
        for (auto it = d->watches.cbegin(); it != d->watches.cend(); ++it)
            ::inotify_rm_watch(d->inotifyFd, it.key());
        d->watches.clear();
        d->watchOf.clear();
    }
    if (d->options.clock) {
        d->rescan = d->options.clock->schedule(kRescan, this, [this] {
            static_cast<void>(reindexAndNotify());
            scheduleRescan();
        });
    } else {
        d->fallbackRescan.start(kRescan);
    }
}

QCoro::Task<PermissionState> FolderPhotoLibrary::permissionState() {
    const QFileInfo info(d->root);
    co_return info.isDir() && info.isReadable() && info.isExecutable() ? PermissionState::authorized
                                                                       : PermissionState::denied;
}

QCoro::Task<PermissionState> FolderPhotoLibrary::requestPermission() {
    // Nothing to ask on this system: access is whatever the folder's modes allow.
    co_return co_await permissionState();
}

void FolderPhotoLibrary::openSettings() {
    QString folder = d->root;
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

QCoro::Task<QList<Album>> FolderPhotoLibrary::albums(MediaTypes types, AssetFilter filter, bool allItemsOnly) {
    co_await ensureIndexed();
    QList<Album> answer;
    answer.append(Album{QStringLiteral("/"), QFileInfo(d->root).fileName(), true, types, filter});
    if (allItemsOnly)
        co_return answer;
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl] {
        std::lock_guard lock(impl->readMutex);
        QStringList out;
        sql::Statement s(impl->reader.get(), "SELECT DISTINCT folder FROM assets WHERE folder != '' ORDER BY folder");
        while (s.step())
            out.append(s.text(0));
        return out;
    });
    const QStringList folders = co_await future;
    for (const QString &folder : folders)
        answer.append(Album{folder, folder, false, types, filter});
    co_return answer;
}

namespace {
bool albumIdValid(const QString &root, const QString &id) { return id == u"/" || resolveId(root, id).has_value(); }
} // namespace

QCoro::Task<qint64> FolderPhotoLibrary::assetCount(Album album) {
    if (!albumIdValid(d->root, album.id))
        co_return 0;
    co_await ensureIndexed();
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, album] {
        std::lock_guard lock(impl->readMutex);
        const QString where = albumWhere(album);
        const QByteArray sql = ("SELECT COUNT(*) FROM assets WHERE " + where).toUtf8();
        sql::Statement s(impl->reader.get(), sql.constData());
        bindAlbum(s, album);
        return s.step() ? s.int64(0) : qint64(0);
    });
    co_return co_await future;
}

QCoro::Task<AssetList> FolderPhotoLibrary::assetRange(Album album, qint64 start, qint64 end) {
    start = std::max<qint64>(0, start);
    if (end <= start || !albumIdValid(d->root, album.id))
        co_return AssetList{};
    co_await ensureIndexed();
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, album, start, end] {
        std::lock_guard lock(impl->readMutex);
        const QString where = albumWhere(album);
        const QByteArray sql = QByteArray("SELECT ") + kAssetColumns + " FROM assets WHERE " + where.toUtf8() +
                               " ORDER BY created_us DESC, id ASC LIMIT ?6 OFFSET ?7";
        sql::Statement s(impl->reader.get(), sql.constData());
        bindAlbum(s, album);
        s.bind(6, end - start).bind(7, start);
        AssetList out;
        out.reserve(static_cast<qsizetype>(std::min<qint64>(end - start, 1'000'000)));
        while (s.step())
            out.append(std::make_shared<const Asset>(std::move(columnRecord(s.handle(), album.filter.needTitle, false).asset)));
        return out;
    });
    co_return co_await future;
}

QCoro::Task<AssetList> FolderPhotoLibrary::assetPage(Album album, qint64 page, qint64 size) {
    if (page < 0 || size <= 0)
        co_return AssetList{};
    // page × size may not fit in 64 bits; such a page lies past any end.
    qint64 start = 0;
    if (__builtin_mul_overflow(page, size, &start))
        co_return AssetList{};
    qint64 end = 0;
    if (__builtin_add_overflow(start, size, &end))
        end = std::numeric_limits<qint64>::max();
    co_return co_await assetRange(album, start, end);
}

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

QCoro::Task<std::optional<QString>> FolderPhotoLibrary::originalFile(QString id) {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id]() -> std::optional<QString> {
        if (auto record = impl->findRecord(id))
            return impl->absolute(record->asset.id);
        return std::nullopt;
    });
    co_return co_await future;
}

QCoro::Task<std::optional<QString>> FolderPhotoLibrary::currentFile(QString id) {
    // Files here are never edited in place by the library: the current file is the original.
    co_return co_await originalFile(id);
}

QCoro::Task<QList<AssetResource>> FolderPhotoLibrary::resources(QString id) {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id] {
        QList<AssetResource> out;
        auto record = impl->findRecord(id);
        if (!record)
            return out;
        auto add = [&](AssetResource::Kind kind, const QString &rel) {
            if (rel.isEmpty())
                return;
            const QString path = impl->absolute(rel);
            struct stat st {};
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
                out.append(AssetResource{kind, path, qint64(st.st_size)});
        };
        add(AssetResource::Kind::main, record->asset.id);
        add(AssetResource::Kind::pairedVideo, record->paired);
        add(AssetResource::Kind::rawTwin, record->raw);
        for (const QString &s : record->sidecars)
            add(AssetResource::Kind::sidecar, s);
        return out;
    });
    co_return co_await future;
}

namespace {
std::optional<QByteArray> renderRecord(const QString &path, const AssetRecord &record, int width, int height,
                                       int quality) {
    return imaging::renderFile(path, classifyFile(record.asset.id.section(u'/', -1)), record.asset.orientation,
                               QSize(width, height), std::clamp(quality, 1, 100));
}
} // namespace

QCoro::Task<std::optional<QByteArray>> FolderPhotoLibrary::thumbnail(QString id, int width, int height, int quality) {
    if (width <= 0 || height <= 0)
        co_return std::nullopt;
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl, id, width, height, quality]() -> std::optional<QByteArray> {
        auto record = impl->findRecord(id);
        if (!record)
            return std::nullopt;
        const QString path = impl->absolute(record->asset.id);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return std::nullopt;
        const QString key = QStringLiteral("%1\n%2\n%3\n%4x%5\n%6")
                                .arg(id)
                                .arg(qint64(st.st_size))
                                .arg(mtimeNsOf(st))
                                .arg(width)
                                .arg(height)
                                .arg(quality);
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
        const QString cached = impl->thumbDir + u'/' + hash.left(2) + u'/' + hash + QStringLiteral(".jpg");
        QFile file(cached);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
        auto jpeg = renderRecord(path, *record, width, height, quality);
        if (!jpeg)
            return std::nullopt;
        QDir().mkpath(QFileInfo(cached).absolutePath());
        QSaveFile out(cached);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(*jpeg);
            out.commit();
        }
        return jpeg;
    });
    co_return co_await future;
}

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

QCoro::Task<QStringList> FolderPhotoLibrary::deleteAssets(QStringList ids) {
    if (ids.isEmpty())
        co_return QStringList{};
    Impl *impl = d.get();
    QPointer<FolderPhotoLibrary> self(this);
    // On the pass queue, so the index is not rewritten under a pass.
    auto future = QtConcurrent::run(&impl->passPool, [impl, ids] {
        QStringList done;
        QStringList goneFiles;
        for (const QString &id : ids) {
            auto record = impl->findRecord(id);
            if (!record)
                continue;
            // The main file first: only when it went is the asset deleted.
            if (!QFile::moveToTrash(impl->absolute(record->asset.id))) {
                impl->log(LogLevel::warn, QStringLiteral("could not move %1 to the Trash").arg(id));
                continue;
            }
            done.append(id);
            goneFiles.append(record->asset.id);
            QStringList companions = record->sidecars;
            if (!record->paired.isEmpty())
                companions.prepend(record->paired);
            if (!record->raw.isEmpty())
                companions.prepend(record->raw);
            for (const QString &rel : companions) {
                if (QFile::moveToTrash(impl->absolute(rel)))
                    goneFiles.append(rel);
                else
                    impl->log(LogLevel::warn, QStringLiteral("could not move %1 to the Trash").arg(rel));
            }
        }
        try {
            sqlite3 *db = impl->writer.get();
            sql::exec(db, "BEGIN IMMEDIATE");
            sql::Statement dropAsset(db, "DELETE FROM assets WHERE id = ?1");
            sql::Statement dropFile(db, "DELETE FROM files WHERE path = ?1");
            for (const QString &id : done) {
                dropAsset.bind(1, id);
                dropAsset.exec();
            }
            for (const QString &rel : goneFiles) {
                dropFile.bind(1, rel);
                dropFile.exec();
            }
            sql::exec(db, "COMMIT");
        } catch (const std::exception &e) {
            impl->log(LogLevel::warn, QStringLiteral("index not updated after delete: ") + QString::fromUtf8(e.what()));
        }
        return done;
    });
    const QStringList deleted = co_await future;
    if (self && !deleted.isEmpty())
        Q_EMIT self->changed();
    co_return deleted;
}

QCoro::Task<> FolderPhotoLibrary::clearCache() {
    Impl *impl = d.get();
    auto future = QtConcurrent::run(&impl->workPool, [impl] { QDir(impl->thumbDir).removeRecursively(); });
    co_await future;
}

} // namespace mv::photolib
