#pragma once

#include "app/core/result.h"
#include "app/services/transport/collision.h"
#include "app/services/transport/local_copy.h"
#include "app/services/transport/upload_request.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mv::localfolder {

// One connected local folder: what `LocalFolderTransport` holds between connect and
// close. Operations in flight keep it alive through a shared pointer, so a close
// (or the transport going away) never pulls it from under them.
//
// Every path given passes the path check first; folders are created only beneath
// the connected folder, and only while that folder still exists (a drive that was
// unplugged is not recreated on the system disk).
class Connection {
public:
    // `folder`: an existing absolute folder. `notConnectedMessage`: the answer when it
    // has gone. `destinationName`: how log lines name the destination.
    Connection(QString folder, QString notConnectedMessage, QString destinationName = {});

    const QString &folder() const { return m_folder; }

    // Creates `dir` (relative to the folder) with all missing parents.
    QCoro::Task<Result<void>> ensureDirectory(QString dir);
    // Copies `request.file` to `request.path`; answers the absolute path of the copy.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress);
    // The same to the first free name for `request.path` as resolveCollision finds it
    // (the path, else "name (n).ext" for n = 2..999): names in `claims` count as
    // taken and the one chosen is claimed. The search runs on the copy's worker,
    // right before the copy, and the copy never replaces: a name taken meanwhile by
    // another writer sends the search on. A name that already holds exactly this
    // file is answered without copying. When no name is left the upload fails.
    // None for `claims`: the path itself, replaced, as `upload`.
    QCoro::Task<Result<QString>> uploadToFreeName(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                                  ProgressCallback onProgress);
    // Whether anything (a file, folder or link) is at `path`; false for a refused path.
    QCoro::Task<bool> exists(QString path);
    // The entries directly inside the folder.
    QCoro::Task<Result<qint64>> countEntries();
    // Stops the copies in flight (each answers Err and leaves no partial) and waits
    // until their workers are done with the file system. Later uploads answer Err.
    QCoro::Task<> close();
    // The same without waiting: for an owner that goes away.
    void cancel();

    // The absolute path that a checked relative path names.
    QString join(const QString &relative) const;

    // Test hook: handed to every copy this connection starts.
    std::function<QString(qint64 written)> afterChunkForTests;

    // The numbered names ("IMG (3).JPG") in the folders this connection writes into:
    // each folder is listed once, on first need, then kept up to date with the copies
    // placed through the connection. Safe to share with the copy workers.
    class RunNames {
    public:
        // The members of the run of `runName` ("IMG.JPG") in `folder` numbered past
        // `after`, by number.
        QMap<int, QString> later(const QString &folder, const QString &runName, int after);
        // `name` was placed in `folder`.
        void placed(const QString &folder, const QString &name);

    private:
        using Runs = QHash<QString, QMap<int, QString>>; // run name → number → name
        std::mutex m_mutex;
        QHash<QString, Runs> m_folders;
    };

    enum class DirState { ok, folderGone, failed };
    struct DirOutcome {
        DirState state = DirState::ok;
        QString error; // the system's text
        QString path;  // the folder that could not be made
        int osCode = 0;
    };
    // Makes `dir` (relative, checked) with its missing parents inside `folder`, each
    // new one's parent synced, and only while `folder` itself is still a folder:
    // `folderGone` otherwise, and nothing is made. Blocking: for a worker.
    static DirOutcome makeDirectories(const QString &folder, const QString &dir);

private:
    // Folders whose abandoned partials were removed by this connection.
    class SweptFolders {
    public:
        bool firstVisit(const QString &folder) {
            std::lock_guard lock(m_mutex);
            const qsizetype before = m_folders.size();
            m_folders.insert(folder);
            return m_folders.size() != before;
        }

    private:
        std::mutex m_mutex;
        QSet<QString> m_folders;
    };
    // A copy in flight; `done` once its worker has finished with the file system.
    struct Job {
        std::shared_ptr<localcopy::CopyControl> control;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct JobEnd;
    // The folders, then the name, then the copy, in one go on one copy worker.
    struct UploadOutcome {
        DirOutcome dirs;
        QString path; // the checked relative path copied to
        localcopy::CopyOutcome copy;
    };
    QCoro::Task<Result<QString>> copyIn(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                        ProgressCallback onProgress);
    static Err couldNotCreate(const QString &dir, const DirOutcome &outcome);
    static Err copyFailed(const localcopy::CopyOutcome &outcome);
    static Err couldNotRead(const QString &folder, int osCode);
    void finish(const std::shared_ptr<Job> &job);

    QString m_folder;
    QString m_notConnectedMessage;
    QString m_destinationName;
    std::shared_ptr<SweptFolders> m_swept = std::make_shared<SweptFolders>();
    std::shared_ptr<RunNames> m_runs = std::make_shared<RunNames>();
    bool m_open = true;
    QList<std::shared_ptr<Job>> m_jobs;
};

} // namespace mv::localfolder
