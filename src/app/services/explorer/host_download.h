#pragma once

#include "app/services/explorer/explorer_backend.h"
#include "engine/value.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace mv {

class MacSystem;

// One file that a host bridge (a camera, a phone) writes itself, followed through the
// host's "download" events.
struct HostDownloadCall {
    QString method;          // e.g. "camera.download"; its arguments gain "token"
    ValueMap arguments;
    QString cancelMethod;    // called with {"token"} when the copy is cancelled
    QString failureText;     // the error's message when the host gives none
    QString entryPath;       // the path an error names
};

// Runs `call` under a fresh download token. "download" events of that token report
// progress(done, total); one carrying "blake3" (sent after the host closed a complete
// file) goes to `onSourceDigest(hex, done)` instead. Cancelling `token` asks the host
// to stop (a token cancelled already: CopyCancelled before any call). A host error
// becomes CopyCancelled when the token was cancelled, else a FileSystemError with the
// host's message; a missing handler propagates. On success `settle` runs with the
// reply (it may move the written file), then a cancelled token throws CopyCancelled.
QCoro::Task<> runHostDownload(MacSystem &system, HostDownloadCall call, CopyProgress progress,
                              std::shared_ptr<CancelToken> token, SourceDigest onSourceDigest,
                              std::function<void(const Value &reply)> settle = {});

} // namespace mv
