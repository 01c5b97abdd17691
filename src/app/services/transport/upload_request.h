#pragma once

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
    // Called with each new resume token, and with none once the upload is complete.
    std::function<void(const std::optional<QString> &token)> onResumeToken;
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

} // namespace mv
