#pragma once

// The inside of FolderPhotoLibrary, shared by its two halves: the index (the pass over
// the tree, look-ups, the SQLite file) in folder_index.cpp and the library's API and
// change watching in folder_photo_library.cpp.

#include "photolib/folder_photo_library.h"
#include "photolib/grouping.h"
#include "photolib/sqlite.h"

#include <QDebug>
#include <QHash>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace mv {
class TimerHandle;
}

namespace mv::photolib {

// Columns of the assets table as columnRecord reads them.
extern const char *const kAssetColumns;
// The first 16 of them: what a listing reads (columnRecord without `full`).
extern const char *const kListingColumns;
AssetRecord columnRecord(sqlite3_stmt *s, bool needTitle, bool full);
QByteArrayView blobAt(sqlite3_stmt *s, int column);
// The bytes of a name or path the library itself made (so one that maps back).
QByteArray nativeOf(const QString &rel);

struct FolderPhotoLibrary::Impl {
    Options options;
    QString root;         // as the API names it (absolute)
    QByteArray rootPath;  // the file system's path of the root
    QString cacheDir;
    QString indexPath;
    QString thumbDir;
    QString aliasDir;     // links with readable names to files whose names are not UTF-8
    QThreadPool workPool;
    QThreadPool passPool; // one thread: the open, passes and deletes, in order
    QThreadPool metaPool;

    // The index: opened once, on a worker, by the first call that needs it. Readers take
    // readMutex; the writer is used by the pass thread only. When no file can hold the
    // index, both are one in-memory database.
    std::once_flag openOnce;
    std::mutex readMutex;
    std::shared_ptr<sql::Connection> reader;
    std::shared_ptr<sql::Connection> writer;
    bool inMemory = false;

    // Where the last page of a listing ended (under readMutex): the next page of the
    // same album, read while the index is unchanged, starts after that item instead of
    // stepping over every item before it again.
    struct PageEnd {
        sqlite3 *db = nullptr;
        qint64 dataVersion = 0;
        Album album;
        qint64 end = 0;
        qint64 createdUs = 0;
        QByteArray id;
    };
    std::optional<PageEnd> lastPage;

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

    void log(LogLevel level, const QString &message) const;

    // The file system's path of a library-relative id or folder ("" is the root). Ids
    // come from the library itself, so they always map back.
    QByteArray absolute(const QString &rel) const;
    QByteArray absoluteNative(const QByteArray &rel) const;
    // A path the rest of the program can open with QFile: the file's own when its name
    // is UTF-8, else a link to it in aliasDir. None when no link can be made.
    std::optional<QString> usablePath(const QByteArray &path) const;

    // --- the index (folder_index.cpp)
    void ensureOpen();
    void openIndex();
    bool runPass(QStringList *foldersOut);
    // Drops a damaged index file and starts an empty one (on the pass thread).
    void recoverIndex();
    std::optional<AssetRecord> directRecord(const QString &id);
    std::optional<AssetRecord> findRecord(const QString &id);
    // The same for many ids, reading the index once; position by position. With
    // `mainFiles`, the lstat of each found record's main file where one was taken.
    std::vector<std::optional<AssetRecord>> findRecords(const QStringList &ids,
                                                        std::vector<std::optional<struct stat>> *mainFiles = nullptr);
    // The asset's files that exist, with their sizes, as resources() lists them;
    // `mainFile`, when given, is the main file's lstat, just taken.
    QList<AssetResource> resourcesOf(const AssetRecord &record, const std::optional<struct stat> &mainFile = std::nullopt) const;
    // Forgets deleted assets and files.
    void forget(const QStringList &assetIds, const QStringList &files);
};

} // namespace mv::photolib
