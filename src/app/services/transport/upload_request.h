#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace mv {

// Bytes written so far and the size of the file.
using ProgressCallback = std::function<void(qint64 sent, qint64 total)>;

// One file to write to a destination.
struct UploadRequest {
    QString file;        // the local file to send
    QString path;        // relative to the destination's root, "/" between segments
    QString contentType; // MIME type
    std::optional<QString> resumeToken;
    // Whether a file already under `path` may be replaced. Without it, the server
    // kinds that write a partial and then name it (SFTP, FTP, WebDAV) fail with the
    // file-system error EEXIST when the name is taken by then, and keep the partial
    // and its token for an upload to another name.
    bool replace = true;
    // Called with each new resume token, and with none once the upload is complete.
    // The upload goes on once the answer is done: a token is kept before the server
    // holds anything under it, so a copy cut short (a crash, a kill) is known later
    // as this file's own and carried on, not taken for somebody else's file.
    std::function<QCoro::Task<>(std::optional<QString> token)> onResumeToken;
    std::optional<QString> blake3Hex; // lowercase hex digest of `file`, when known
    // Called at most once, on the asking thread, by a destination that has read the
    // whole file and only waits on its disk now (syncing, naming): the caller may
    // start on its next file. The upload still answers as always, and only its
    // answer says the copy is complete.
    std::function<void()> onHandoff;

    // `path` before its last "/"; empty without a "/" or when the only "/" comes first.
    QString directory() const;
    // `path` after its last "/", or all of it.
    QString filename() const;
};

// Hands `token` to `callback`, when there is one, and waits until it is kept.
QCoro::Task<> handOutResumeToken(std::function<QCoro::Task<>(std::optional<QString>)> callback,
                                 std::optional<QString> token);

} // namespace mv
