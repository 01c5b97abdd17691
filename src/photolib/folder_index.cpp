// The folder library's index: one SQLite file in the cache folder that a pass over the
// tree keeps current. Names and paths are stored as the file system's bytes (BLOB), so
// a name that is not UTF-8 keeps its identity; the index is a cache, so a damaged or
// older file is simply rebuilt.

#include "photolib/folder_library_impl.h"

#include "photolib/media_files.h"
#include "photolib/metadata.h"
#include "photolib/native_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

namespace mv::photolib {
namespace {

// Bumped whenever the tables change: an index of another version is dropped and built again.
constexpr int kIndexVersion = 3;
constexpr int kCommitRows = 4096;  // rows written between commits of a long pass
constexpr int kReadBatch = 8;      // files per metadata task
constexpr int kReportedNames = 5;

constexpr const char *kSchema = R"(
DROP TABLE IF EXISTS files;
DROP TABLE IF EXISTS assets;
CREATE TABLE files(
    folder BLOB NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
    ctime_ns INTEGER NOT NULL, ino INTEGER NOT NULL, changed_ns INTEGER NOT NULL, cls INTEGER NOT NULL,
    meta BLOB NOT NULL, PRIMARY KEY(folder, name)) WITHOUT ROWID;
CREATE TABLE assets(
    id BLOB PRIMARY KEY, folder BLOB NOT NULL, title TEXT, type INTEGER NOT NULL, subtypes INTEGER NOT NULL,
    width INTEGER NOT NULL, height INTEGER NOT NULL, orientation INTEGER NOT NULL, favorite INTEGER NOT NULL,
    duration_us INTEGER NOT NULL, created_us INTEGER NOT NULL, modified_s INTEGER NOT NULL, mime TEXT,
    lat REAL, lon REAL, size INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, paired BLOB, raw BLOB, sidecars BLOB)
    WITHOUT ROWID;
)";

// The listings' orders. A first pass into an empty table builds them once at its end,
// which costs far less than keeping them up row by row.
constexpr const char *kListingIndexes = R"(
CREATE INDEX IF NOT EXISTS assets_order ON assets(created_us DESC, id);
CREATE INDEX IF NOT EXISTS assets_folder_order ON assets(folder, created_us DESC, id);
)";

// What the index needs to tell a file changed: a file replaced at its path gets a new
// change time even when a copy kept the old modification time and size.
struct Stamp {
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 ino = 0;
    friend bool operator==(const Stamp &, const Stamp &) = default;
    // The same content as far as the file system tells: only the inode's own details
    // (mode, owner, links) changed, which moves the change time too.
    bool sameContent(const Stamp &o) const { return size == o.size && mtimeNs == o.mtimeNs && ino == o.ino; }
};

Stamp stampOf(const struct stat &st) {
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, qint64(st.st_ino)};
}

QByteArray joinNative(const QByteArray &folder, QByteArrayView name) {
    if (folder.isEmpty())
        return name.toByteArray();
    QByteArray joined;
    joined.reserve(folder.size() + 1 + name.size());
    return joined.append(folder).append('/').append(name);
}

// Byte order, as SQLite orders BLOBs: by the common bytes, then the shorter first.
int compareBytes(QByteArrayView a, QByteArrayView b) {
    const qsizetype common = std::min(a.size(), b.size());
    if (common > 0) {
        if (const int c = std::memcmp(a.data(), b.data(), size_t(common)))
            return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

QString folderOf(const QString &rel) {
    const qsizetype slash = rel.lastIndexOf(u'/');
    return slash < 0 ? QString() : rel.left(slash);
}

// --- the walk

struct WalkedFile {
    QByteArray name;
    Stamp stamp;
    FileClass cls = FileClass::none;
    // When the content was last put in place: the change time, kept from the index
    // while only the inode's details changed (a chmod is no new photo).
    qint64 changedNs = 0;
};

struct WalkedFolder {
    QByteArray rel;
    QList<WalkedFile> files;
};

struct Walk {
    std::vector<WalkedFolder> folders; // those holding media files
    QStringList allFolders;            // every folder, the root as ""
    QList<QByteArray> leftOut;         // media files and folders that cannot be read
};

void walkFolder(const QByteArray &absolute, const QByteArray &rel, Walk *walk) {
    walk->allFolders.append(nameFromNative(rel));
    // The library's root may be a link the user made (a picture folder kept on another
    // disk): it is followed; no link below it is.
    const int noFollow = rel.isEmpty() ? 0 : O_NOFOLLOW;
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && !rel.isEmpty())
            walk->leftOut.append(rel + '/');
        return;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    QList<QByteArray> subfolders;
    WalkedFolder here{rel, {}};
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue; // hidden files, "." and ".."
        if (e->d_type == DT_LNK)
            continue; // links are not followed
        const QByteArrayView name(e->d_name);
        FileClass cls = FileClass::none;
        if (e->d_type != DT_DIR) {
            cls = classifyNative(name);
            if (cls == FileClass::none && e->d_type != DT_UNKNOWN)
                continue;
        }
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && cls != FileClass::none)
                walk->leftOut.append(joinNative(rel, name));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            subfolders.append(name.toByteArray());
        } else if (S_ISREG(st.st_mode) && cls != FileClass::none) {
            // Nothing could open it by its path.
            if (absolute.size() + 1 + name.size() >= PATH_MAX)
                walk->leftOut.append(joinNative(rel, name));
            else
                here.files.append(WalkedFile{name.toByteArray(), stampOf(st), cls});
        }
    }
    ::closedir(dir);
    if (!here.files.isEmpty())
        walk->folders.push_back(std::move(here));
    for (const QByteArray &sub : subfolders) {
        const QByteArray path = absolute + '/' + sub;
        if (path.size() >= PATH_MAX)
            walk->leftOut.append(joinNative(rel, sub) + '/');
        else
            walkFolder(path, joinNative(rel, sub), walk);
    }
}

// --- rows

// A file's metadata as the index keeps it: one value in this machine's byte order (the
// index never leaves it, and its version number changes with this layout).
constexpr qsizetype kPackedMeta = 4 * 4 + 1 + 4 * 8;

QByteArray packMeta(const FileMeta &m) {
    QByteArray out(kPackedMeta, Qt::Uninitialized);
    char *p = out.data();
    auto put = [&p](const auto &v) {
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    };
    put(qint32(m.width));
    put(qint32(m.height));
    put(qint32(m.orientation));
    put(qint32(m.rating));
    put(quint8((m.hasCamera ? 1 : 0) | (m.hasLocation ? 2 : 0)));
    put(qint64(m.durationUs));
    put(qint64(m.createdUs));
    put(m.latitude);
    put(m.longitude);
    return out;
}

FileMeta unpackMeta(QByteArrayView bytes) {
    FileMeta m;
    if (bytes.size() != kPackedMeta)
        return m;
    const char *p = bytes.data();
    auto get = [&p](auto &v) {
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
    };
    qint32 i = 0;
    get(i), m.width = i;
    get(i), m.height = i;
    get(i), m.orientation = i;
    get(i), m.rating = i;
    quint8 flags = 0;
    get(flags);
    m.hasCamera = flags & 1;
    m.hasLocation = flags & 2;
    qint64 l = 0;
    get(l), m.durationUs = l;
    get(l), m.createdUs = l;
    get(m.latitude);
    get(m.longitude);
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



// An assets row ready to bind, made where the folder was read so that the one writing
// thread only writes.
struct AssetRow {
    QByteArray id, title, mime, paired, raw, sidecars;
    int type = 0, width = 0, height = 0, orientation = 1, favorite = 0;
    qint64 subtypes = 0, durationUs = 0, createdUs = 0, modifiedS = 0, size = 0, ctimeNs = 0;
    std::optional<Location> location;
};

AssetRow rowOf(const AssetRecord &r) {
    const Asset &a = r.asset;
    AssetRow row;
    row.id = nativeOf(a.id);
    row.title = a.title.toUtf8();
    row.mime = a.mimeType.toUtf8();
    row.type = static_cast<int>(a.type);
    row.subtypes = a.subtypes;
    row.width = a.width;
    row.height = a.height;
    row.orientation = a.orientation;
    row.favorite = a.favorite ? 1 : 0;
    row.durationUs = a.durationUs;
    row.createdUs = a.createdUs;
    row.modifiedS = a.modifiedS;
    row.size = a.fileSize;
    row.ctimeNs = a.changedNs;
    row.location = a.location;
    if (!r.paired.isEmpty())
        row.paired = nativeOf(r.paired);
    if (!r.raw.isEmpty())
        row.raw = nativeOf(r.raw);
    for (const QString &s : r.sidecars) {
        if (!row.sidecars.isEmpty())
            row.sidecars.append('\0'); // NUL never occurs in a name
        row.sidecars.append(nativeOf(s));
    }
    return row;
}

void insertRow(sql::Statement &insert, const AssetRow &r, const QByteArray &folder) {
    insert.bindBlob(1, r.id).bindBlob(2, folder).bindText(3, r.title).bind(4, r.type).bind(5, r.subtypes);
    insert.bind(6, r.width).bind(7, r.height).bind(8, r.orientation).bind(9, r.favorite).bind(10, r.durationUs);
    insert.bind(11, r.createdUs).bind(12, r.modifiedS);
    if (!r.mime.isEmpty())
        insert.bindText(13, r.mime);
    if (r.location)
        insert.bind(14, r.location->latitude).bind(15, r.location->longitude);
    insert.bind(16, r.size).bind(17, r.ctimeNs);
    if (!r.paired.isEmpty())
        insert.bindBlob(18, r.paired);
    if (!r.raw.isEmpty())
        insert.bindBlob(19, r.raw);
    if (!r.sidecars.isEmpty())
        insert.bindBlob(20, r.sidecars);
    insert.exec();
}

QList<AssetRow> groupRows(const QByteArray &folder, const QList<FileEntry> &entries) {
    QList<AssetRow> rows;
    const QList<AssetRecord> records = groupFolder(nameFromNative(folder), entries);
    rows.reserve(records.size());
    for (const AssetRecord &r : records)
        rows.append(rowOf(r));
    return rows;
}

void prepareSchema(sqlite3 *db) {
    sql::exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    sql::Statement version(db, "PRAGMA user_version");
    const int current = version.step() ? version.integer(0) : 0;
    version.reset();
    sql::Transaction t(db);
    if (current != kIndexVersion) {
        sql::exec(db, kSchema);
        sql::exec(db, ("PRAGMA user_version = " + std::to_string(kIndexVersion)).c_str());
    }
    // Also puts back the orders a first pass that was stopped had not built yet.
    sql::exec(db, kListingIndexes);
    t.commit();
}

// Removes (or, for anything but a file, moves aside) the index file and its journal.
// Answers whether anything was there.
bool clearIndexFiles(const QByteArray &path) {
    bool found = false;
    for (const QByteArray &p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
        struct stat st {};
        if (::lstat(p.constData(), &st) != 0)
            continue;
        found = true;
        if (S_ISDIR(st.st_mode))
            ::rename(p.constData(), (p + ".damaged").constData());
        else
            ::unlink(p.constData());
    }
    return found;
}

// Metadata read on the pool, one folder at a time handed to the writer as it completes.
struct FolderWork {
    QByteArray rel;
    QList<WalkedFile> files; // on disk now
    QList<int> fresh;        // indexes into files: new or changed, to be read
    // By index into files, for fresh ones; each task writes only its own elements.
    std::vector<FileMeta> meta;
    std::vector<char> readable;
    QList<QByteArray> removed; // names the index has and the disk no longer
    std::atomic<int> pending{0};
    // Set when every file of the folder was read in this pass: its assets need nothing
    // from the index.
    std::optional<QList<AssetRow>> rows;

    // Called once the last file is read.
    void groupWhenComplete() {
        if (!removed.isEmpty() || fresh.size() != files.size() ||
            std::find(readable.begin(), readable.end(), 0) != readable.end())
            return;
        QList<FileEntry> entries;
        entries.reserve(files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            const WalkedFile &f = files[i];
            entries.append(FileEntry{nameFromNative(f.name), f.stamp.size, f.stamp.mtimeNs, f.changedNs, f.cls,
                                     meta[std::size_t(i)]});
        }
        rows = groupRows(rel, entries);
    }
};

class ReadyFolders {
public:
    void push(FolderWork *work) {
        {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(work);
        }
        m_wake.notify_one();
    }
    FolderWork *pop() {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return !m_ready.empty(); });
        FolderWork *work = m_ready.front();
        m_ready.pop_front();
        return work;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<FolderWork *> m_ready;
};

// Waits for the pass's metadata tasks, which point into its stack, on every way out.
struct WaitForPool {
    QThreadPool &pool;
    ~WaitForPool() { pool.waitForDone(); }
};

// One line a pass: how many files (or folders, ending in "/") the library leaves out,
// and the first few, escaped.
QString leftOutMessage(const QList<QByteArray> &names) {
    QStringList shown;
    for (qsizetype i = 0; i < names.size() && i < kReportedNames; ++i)
        shown.append(u'"' + escapedName(names[i]) + u'"');
    if (names.size() > kReportedNames)
        shown.append(QStringLiteral("…"));
    return QStringLiteral("left out of the library, cannot be read (%1): %2")
        .arg(names.size())
        .arg(shown.join(QStringLiteral(", ")));
}

} // namespace

QByteArrayView blobAt(sqlite3_stmt *s, int column) {
    const auto *p = static_cast<const char *>(sqlite3_column_blob(s, column));
    return p ? QByteArrayView(p, sqlite3_column_bytes(s, column)) : QByteArrayView();
}

QByteArray nativeOf(const QString &rel) { return nativeName(rel).value_or(QByteArray()); }

AssetRecord columnRecord(sqlite3_stmt *s, bool needTitle, bool full) {
    AssetRecord r;
    Asset &a = r.asset;
    a.id = nameFromNative(blobAt(s, 0));
    if (needTitle) {
        if (const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, 1)))
            a.title = QString::fromUtf8(t, sqlite3_column_bytes(s, 1));
    }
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
    a.fileSize = sqlite3_column_int64(s, 14);
    a.changedNs = sqlite3_column_int64(s, 15);
    if (full) {
        r.folder = nameFromNative(blobAt(s, 16));
        if (sqlite3_column_type(s, 17) != SQLITE_NULL)
            r.paired = nameFromNative(blobAt(s, 17));
        if (sqlite3_column_type(s, 18) != SQLITE_NULL)
            r.raw = nameFromNative(blobAt(s, 18));
        if (sqlite3_column_type(s, 19) != SQLITE_NULL) {
            for (const QByteArray &part : blobAt(s, 19).toByteArray().split('\0'))
                r.sidecars.append(nameFromNative(part));
        }
    }
    return r;
}

const char *const kAssetColumns = "id, title, type, subtypes, width, height, orientation, favorite, duration_us, "
                                  "created_us, modified_s, mime, lat, lon, size, ctime_ns, folder, paired, raw, sidecars";
const char *const kListingColumns = "id, title, type, subtypes, width, height, orientation, favorite, duration_us, "
                                    "created_us, modified_s, mime, lat, lon, size, ctime_ns";

void FolderPhotoLibrary::Impl::ensureOpen() {
    std::call_once(openOnce, [this] { openIndex(); });
}

void FolderPhotoLibrary::Impl::openIndex() {
    const QString folder = QFileInfo(indexPath).absolutePath();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray path = QFile::encodeName(indexPath);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            auto w = std::make_shared<sql::Connection>(path);
            prepareSchema(w->get());
            auto r = std::make_shared<sql::Connection>(path);
            sql::Statement probe(r->get(), "SELECT 1 FROM assets LIMIT 1");
            probe.step();
            probe.reset();
            writer = std::move(w);
            reader = std::move(r);
            inMemory = false;
            return;
        } catch (const sql::Error &e) {
            // The index is a cache: a file that cannot be used is dropped and built again.
            const bool retry = attempt == 0 && e.code() != SQLITE_BUSY && e.code() != SQLITE_LOCKED &&
                               clearIndexFiles(path);
            log(retry ? LogLevel::warn : LogLevel::error,
                QStringLiteral("library index %1 %2: %3")
                    .arg(indexPath, retry ? QStringLiteral("unusable, building it again")
                                          : QStringLiteral("unavailable, kept in memory"),
                         QString::fromUtf8(e.what())));
            if (!retry)
                break;
        }
    }
    // One database that passes write and listings read, so a listing still sees the tree.
    auto memory = std::make_shared<sql::Connection>(QByteArray(":memory:"), true);
    prepareSchema(memory->get());
    writer = memory;
    reader = memory;
    inMemory = true;
}

void FolderPhotoLibrary::Impl::recoverIndex() {
    std::lock_guard lock(readMutex);
    lastPage.reset();
    writer.reset();
    reader.reset();
    if (!inMemory)
        clearIndexFiles(QFile::encodeName(indexPath));
    openIndex();
}

bool FolderPhotoLibrary::Impl::runPass(QStringList *foldersOut) {
    ensureOpen();
    Walk walk;
    struct stat rootStat {};
    if (::stat(rootPath.constData(), &rootStat) == 0 && S_ISDIR(rootStat.st_mode))
        walkFolder(rootPath, QByteArray(), &walk);
    if (foldersOut)
        *foldersOut = walk.allFolders;

    sqlite3 *db = writer->get();
    // The walk in the index's own order (folder, then name, byte by byte), merged with
    // the index's rows: no look-up table of the whole library is built.
    std::sort(walk.folders.begin(), walk.folders.end(),
              [](const WalkedFolder &a, const WalkedFolder &b) { return compareBytes(a.rel, b.rel) < 0; });
    for (WalkedFolder &folder : walk.folders)
        std::sort(folder.files.begin(), folder.files.end(),
                  [](const WalkedFile &a, const WalkedFile &b) { return compareBytes(a.name, b.name) < 0; });
    std::vector<std::unique_ptr<FolderWork>> works;
    QHash<QByteArray, FolderWork *> workOf;
    auto workFor = [&](const QByteArray &folder) -> FolderWork & {
        FolderWork *&work = workOf[folder];
        if (!work) {
            works.push_back(std::make_unique<FolderWork>());
            work = works.back().get();
            work->rel = folder;
        }
        return *work;
    };
    {
        sql::Statement rows(db, "SELECT folder, name, size, mtime_ns, ctime_ns, ino, changed_ns FROM files "
                                "ORDER BY folder, name");
        bool row = rows.step();
        // A row with no file left on the disk.
        auto gone = [&] {
            workFor(blobAt(rows.handle(), 0).toByteArray()).removed.append(blobAt(rows.handle(), 1).toByteArray());
            row = rows.step();
        };
        for (WalkedFolder &folder : walk.folders) {
            QList<int> fresh;
            for (qsizetype i = 0; i < folder.files.size(); ++i) {
                WalkedFile &f = folder.files[i];
                f.changedNs = f.stamp.ctimeNs;
                int order = 1; // of the current row against this file
                while (row) {
                    order = compareBytes(blobAt(rows.handle(), 0), folder.rel);
                    if (order == 0)
                        order = compareBytes(blobAt(rows.handle(), 1), f.name);
                    if (order >= 0)
                        break;
                    gone();
                }
                if (row && order == 0) {
                    const Stamp stamp{rows.int64(2), rows.int64(3), rows.int64(4), rows.int64(5)};
                    if (stamp.sameContent(f.stamp))
                        f.changedNs = rows.int64(6);
                    row = rows.step();
                    if (stamp == f.stamp)
                        continue;
                }
                fresh.append(int(i));
            }
            if (fresh.isEmpty())
                continue;
            FolderWork &work = workFor(folder.rel);
            work.fresh = std::move(fresh);
            work.files = std::move(folder.files);
            work.meta.resize(std::size_t(work.files.size()));
            work.readable.assign(std::size_t(work.files.size()), 1);
        }
        while (row)
            gone();
    }
    QList<QByteArray> leftOut = walk.leftOut;
    if (works.empty()) {
        if (!leftOut.isEmpty())
            log(LogLevel::warn, leftOutMessage(leftOut));
        return false;
    }

    // Metadata is read on the pool while this thread writes the folders already read.
    ReadyFolders ready;
    WaitForPool waitForReads{metaPool};
    for (const auto &work : works) {
        FolderWork *w = work.get();
        w->pending = int(w->fresh.size());
        if (w->fresh.isEmpty()) {
            ready.push(w);
            continue;
        }
        for (qsizetype start = 0; start < w->fresh.size(); start += kReadBatch) {
            const qsizetype end = std::min<qsizetype>(w->fresh.size(), start + kReadBatch);
            metaPool.start([this, w, start, end, &ready] {
                for (qsizetype i = start; i < end; ++i) {
                    const int index = w->fresh[i];
                    const WalkedFile &f = w->files[index];
                    const QByteArray path = absoluteNative(joinNative(w->rel, f.name));
                    // A file the library lists must be one the program can send.
                    if (::faccessat(AT_FDCWD, path.constData(), R_OK, AT_EACCESS) != 0) {
                        w->readable[std::size_t(index)] = 0;
                        continue;
                    }
                    w->meta[std::size_t(index)] = readFileMeta(path, f.cls);
                    ++reads;
                }
                if (w->pending.fetch_sub(int(end - start)) == int(end - start)) {
                    w->groupWhenComplete();
                    ready.push(w);
                }
            });
        }
    }

    sql::Statement upsertFile(db, "INSERT OR REPLACE INTO files(folder, name, size, mtime_ns, ctime_ns, ino, "
                                  "changed_ns, cls, meta) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    sql::Statement removeFile(db, "DELETE FROM files WHERE folder = ?1 AND name = ?2");
    sql::Statement storedFiles(db, "SELECT name, size, mtime_ns, changed_ns, cls, meta FROM files WHERE folder = ?1");
    sql::Statement dropAssets(db, "DELETE FROM assets WHERE folder = ?1");
    sql::Statement insert(db, "INSERT OR REPLACE INTO assets(id, folder, title, type, subtypes, width, height, "
                              "orientation, favorite, duration_us, created_us, modified_s, mime, lat, lon, size, "
                              "ctime_ns, paired, raw, sidecars) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                              "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
    auto transaction = std::make_unique<sql::Transaction>(db);
    // (Not in the shared in-memory database: a listing may be reading on the same
    // connection, and an index cannot be dropped under it.)
    bool firstPass = false;
    if (!inMemory) {
        sql::Statement empty(db, "SELECT NOT EXISTS (SELECT 1 FROM assets)");
        firstPass = empty.step() && empty.integer(0) != 0;
    }
    if (firstPass)
        sql::exec(db, "DROP INDEX IF EXISTS assets_order; DROP INDEX IF EXISTS assets_folder_order;");
    bool changed = false;
    int rows = 0;
    for (std::size_t done = 0; done < works.size(); ++done) {
        FolderWork &w = *ready.pop();
        bool folderChanged = !w.removed.isEmpty();
        for (const QByteArray &name : w.removed) {
            removeFile.bindBlob(1, w.rel).bindBlob(2, name);
            removeFile.exec();
        }
        for (const int index : w.fresh) {
            const WalkedFile &f = w.files[index];
            if (!w.readable[std::size_t(index)]) {
                leftOut.append(joinNative(w.rel, f.name));
                continue;
            }
            upsertFile.bindBlob(1, w.rel).bindBlob(2, f.name).bind(3, f.stamp.size).bind(4, f.stamp.mtimeNs);
            upsertFile.bind(5, f.stamp.ctimeNs).bind(6, f.stamp.ino).bind(7, f.changedNs);
            upsertFile.bind(8, static_cast<int>(f.cls)).bindBlob(9, packMeta(w.meta[std::size_t(index)]));
            upsertFile.exec();
            ++rows;
            folderChanged = true;
        }
        if (!folderChanged)
            continue;
        changed = true;
        if (!w.rows) {
            // Some of the folder's files are as the index holds them.
            QList<FileEntry> entries;
            storedFiles.bindBlob(1, w.rel);
            while (storedFiles.step()) {
                entries.append(FileEntry{nameFromNative(blobAt(storedFiles.handle(), 0)), storedFiles.int64(1),
                                         storedFiles.int64(2), storedFiles.int64(3),
                                         static_cast<FileClass>(storedFiles.integer(4)),
                                         unpackMeta(blobAt(storedFiles.handle(), 5))});
            }
            storedFiles.reset();
            w.rows = groupRows(w.rel, entries);
        }
        if (!firstPass) {
            dropAssets.bindBlob(1, w.rel);
            dropAssets.exec();
        }
        for (const AssetRow &row : *w.rows)
            insertRow(insert, row, w.rel);
        rows += int(w.rows->size());
        if (rows >= kCommitRows) {
            // Listings see a long pass grow; a stopped pass keeps what it wrote.
            transaction->commit();
            transaction = std::make_unique<sql::Transaction>(db);
            rows = 0;
        }
    }
    // Built after a first pass, or put back after one that was stopped.
    sql::exec(db, kListingIndexes);
    transaction->commit();
    if (!leftOut.isEmpty())
        log(LogLevel::warn, leftOutMessage(leftOut));
    return changed;
}

std::optional<AssetRecord> FolderPhotoLibrary::Impl::directRecord(const QString &id) {
    const std::optional<QByteArray> path = resolveId(rootPath, id);
    if (!path)
        return std::nullopt;
    struct stat st {};
    if (::lstat(path->constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const QString folder = folderOf(id);
    const QString name = id.section(u'/', -1);
    if (classifyFile(name) == FileClass::none || classifyFile(name) == FileClass::sidecar)
        return std::nullopt;
    const QString stem = stemOf(name).toLower();
    // Only the files that can group with this one are read.
    QList<FileEntry> entries;
    const QByteArray dirPath = absolute(folder);
    if (DIR *dir = ::opendir(dirPath.constData())) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const QString other = nameFromNative(e->d_name);
            const FileClass cls = classifyFile(other);
            if (cls == FileClass::none)
                continue;
            const QString otherStem = stemOf(other).toLower();
            if (otherStem != stem && !(cls == FileClass::sidecar && otherStem == name.toLower()))
                continue;
            struct stat os {};
            if (::fstatat(::dirfd(dir), e->d_name, &os, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(os.st_mode))
                continue;
            const Stamp stamp = stampOf(os);
            FileEntry entry;
            entry.name = other;
            entry.size = stamp.size;
            entry.mtimeNs = stamp.mtimeNs;
            entry.changedNs = stamp.ctimeNs;
            entry.cls = cls;
            entry.meta = readFileMeta(dirPath + '/' + e->d_name, cls);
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
    std::vector<std::optional<AssetRecord>> found = findRecords({id});
    return std::move(found.front());
}

std::vector<std::optional<AssetRecord>> FolderPhotoLibrary::Impl::findRecords(const QStringList &ids,
                                                                         std::vector<std::optional<struct stat>> *mainFiles) {
    std::vector<std::optional<QByteArray>> paths;
    std::vector<std::optional<struct stat>> stats(std::size_t(ids.size()));
    paths.reserve(std::size_t(ids.size()));
    IdResolver resolver(rootPath);
    for (qsizetype i = 0; i < ids.size(); ++i)
        paths.push_back(resolver.resolve(ids[i], &stats[std::size_t(i)]));
    std::vector<std::optional<AssetRecord>> records(std::size_t(ids.size()));
    if (mainFiles)
        mainFiles->assign(std::size_t(ids.size()), std::nullopt);
    if (std::none_of(paths.cbegin(), paths.cend(), [](const auto &p) { return p.has_value(); }))
        return records;
    ensureOpen();
    try {
        // One read of the index for the whole batch: one lock, one statement, one
        // snapshot (each statement alone would take and drop the read lock).
        std::lock_guard lock(readMutex);
        const QByteArray sql = QByteArray("SELECT ") + kAssetColumns + " FROM assets WHERE id = ?1";
        sql::Statement s(reader->get(), sql.constData());
        std::optional<sql::ReadTransaction> snapshot;
        if (ids.size() > 1)
            snapshot.emplace(reader->get());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!paths[i])
                continue;
            s.bindBlob(1, nativeOf(ids[qsizetype(i)]));
            if (s.step())
                records[i] = columnRecord(s.handle(), true, true);
            s.reset();
        }
    } catch (const std::exception &e) {
        log(LogLevel::warn, QStringLiteral("library index look-up failed: ") + QString::fromUtf8(e.what()));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!paths[i])
            continue;
        if (records[i]) {
            if (stats[i] && S_ISREG(stats[i]->st_mode)) {
                if (mainFiles)
                    (*mainFiles)[i] = stats[i];
                continue;
            }
            records[i].reset();
        }
        // Not indexed (yet), or the host's instance that keeps no index of its own.
        records[i] = directRecord(ids[qsizetype(i)]);
    }
    return records;
}

void FolderPhotoLibrary::Impl::forget(const QStringList &assetIds, const QStringList &files) {
    ensureOpen();
    sqlite3 *db = writer->get();
    sql::Statement dropAsset(db, "DELETE FROM assets WHERE id = ?1");
    sql::Statement dropFile(db, "DELETE FROM files WHERE folder = ?1 AND name = ?2");
    sql::Transaction transaction(db);
    for (const QString &id : assetIds) {
        dropAsset.bindBlob(1, nativeOf(id));
        dropAsset.exec();
    }
    for (const QString &rel : files) {
        const QByteArray native = nativeOf(rel);
        const qsizetype slash = native.lastIndexOf('/');
        dropFile.bindBlob(1, slash < 0 ? QByteArray() : native.left(slash)).bindBlob(2, native.mid(slash + 1));
        dropFile.exec();
    }
    transaction.commit();
}

} // namespace mv::photolib
