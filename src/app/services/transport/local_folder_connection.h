#pragma once

#include "app/core/result.h"
#include "app/services/transport/local_copy.h"
#include "app/services/transport/upload_request.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>

#include <memory>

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
    // `folder`: an existing absolute folder. `notConnectedMessage`: the answer when it has gone.
    Connection(QString folder, QString notConnectedMessage);

    const QString &folder() const { return m_folder; }
    bool isOpen() const { return m_open; }

    // Creates `dir` (relative to the folder) with all missing parents.
    QCoro::Task<Result<void>> ensureDirectory(QString dir);
    // Copies `request.file` to `request.path`; answers the absolute path of the copy.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress);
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

private:
    struct Job {
        QFuture<localcopy::CopyOutcome> future;
        std::shared_ptr<localcopy::CopyControl> control;
    };
    enum class DirState { ok, folderGone, failed };
    struct DirOutcome {
        DirState state = DirState::ok;
        QString error;
        QString path;
        int osCode = 0;
    };
    static Err couldNotCreate(const QString &dir, const DirOutcome &outcome);
    static Err copyFailed(const localcopy::CopyOutcome &outcome);
    static Err couldNotRead(const QString &folder, int osCode);
    static DirOutcome makeDirectories(const QString &folder, const QString &dir); // blocking

    QString m_folder;
    QString m_notConnectedMessage;
    bool m_open = true;
    quint64 m_nextJob = 0;
    QList<QPair<quint64, Job>> m_jobs;
};

} // namespace mv::localfolder
