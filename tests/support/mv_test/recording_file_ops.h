#pragma once

// The durable-write calls in the order they happened, from any thread, with hooks
// that run before a call (to disturb it) or fail it.

#include "app/services/transport/file_ops.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace mv::test {

class RecordingFileOps : public durable::FileOps {
public:
    struct Call {
        QString op;     // "syncData", "syncFile", "createUnnamed", "place", "link", "renameOver",
                        // "syncFolder", "unlink", "dropCache"
        QString from;   // place, renameOver: the name moved
        QString to;     // place, link, renameOver: the new name; unlink: the name removed
        QString path;   // syncData, syncFile, dropCache: the file; the others: the folder
        int dirFd = -1; // the folder that receives a name (place, link, renameOver)
    };

    // Called before the real call; an answer fails the call with that errno
    // (place: Placement::failed) without making it.
    std::function<std::optional<int>(const Call &)> before;

    int syncData(int fd, const QString &path) override {
        if (const auto code = note({QStringLiteral("syncData"), {}, {}, path}))
            return *code;
        return FileOps::syncData(fd, path);
    }
    int syncFile(int fd, const QString &path) override {
        if (const auto code = note({QStringLiteral("syncFile"), {}, {}, path}))
            return *code;
        return FileOps::syncFile(fd, path);
    }
    int createUnnamed(int dirFd, const QString &folder, int *fdOut) override {
        if (const auto code = note({QStringLiteral("createUnnamed"), {}, {}, folder})) {
            *fdOut = -1;
            return *code;
        }
        return FileOps::createUnnamed(dirFd, folder, fdOut);
    }
    durable::PlaceOutcome linkUnnamed(int fd, int toDirFd, const QByteArray &to, const QString &folder) override {
        if (const auto code = note({QStringLiteral("link"), {}, QFile::decodeName(to), folder, toDirFd}))
            return {durable::Placement::failed, *code};
        return FileOps::linkUnnamed(fd, toDirFd, to, folder);
    }
    durable::PlaceOutcome placeWithoutReplacing(int fromDirFd, const QByteArray &from, int toDirFd,
                                                const QByteArray &to, const QString &folder) override {
        if (const auto code = note({QStringLiteral("place"), QFile::decodeName(from), QFile::decodeName(to), folder,
                                    toDirFd}))
            return {durable::Placement::failed, *code};
        return FileOps::placeWithoutReplacing(fromDirFd, from, toDirFd, to, folder);
    }
    int renameOver(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to,
                   const QString &folder) override {
        if (const auto code = note({QStringLiteral("renameOver"), QFile::decodeName(from), QFile::decodeName(to),
                                    folder, toDirFd}))
            return *code;
        return FileOps::renameOver(fromDirFd, from, toDirFd, to, folder);
    }
    int syncFolder(int dirFd, const QString &folder) override {
        if (const auto code = note({QStringLiteral("syncFolder"), {}, {}, folder}))
            return *code;
        return FileOps::syncFolder(dirFd, folder);
    }
    int unlink(int dirFd, const QByteArray &name, const QString &folder) override {
        if (const auto code = note({QStringLiteral("unlink"), {}, QFile::decodeName(name), folder}))
            return *code;
        return FileOps::unlink(dirFd, name, folder);
    }
    void dropCache(int fd, const QString &path) override {
        note({QStringLiteral("dropCache"), {}, {}, path});
        FileOps::dropCache(fd, path);
    }

    // Something of the test's own, in order with the calls.
    void mark(const QString &what) {
        std::lock_guard lock(m_mutex);
        m_calls.append({what, {}, {}, {}});
    }
    QList<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // One line per call: the op and, for a name change, the new name; for the others
    // the last segment of the file or folder ("syncData a.jpg.murnavelle-partial").
    QStringList lines() {
        QStringList out;
        for (const Call &c : calls()) {
            const QString what = c.to.isEmpty() ? QFileInfo(c.path).fileName() : c.to;
            out << (what.isEmpty() ? c.op : c.op + QLatin1Char(' ') + what);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    std::optional<int> note(const Call &call) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.append(call);
        }
        return before ? before(call) : std::nullopt;
    }

    std::mutex m_mutex;
    QList<Call> m_calls;
};

} // namespace mv::test
