#pragma once

// What the upload benchmarks' child processes do: connect a destination, send one
// file, close it. Needs App's logic library (mv_app_logic).

#include "bench_util.h"

#include "app/services/transport/transport.h"

#include <cstdio>

namespace mv::bench {

// 0 when the file arrived; 1 with the reason on stderr otherwise. `seconds`, when
// given, receives the time from connecting to closed.
inline int uploadOnce(Transport &transport, const QString &file, const QString &remotePath,
                      double *seconds = nullptr) {
    QElapsedTimer clock;
    clock.start();
    const Result<void> connected = runSync(transport.connect());
    if (connected.isErr()) {
        std::fprintf(stderr, "child: %s\n", qPrintable(connected.message()));
        return 1;
    }
    UploadRequest request;
    request.file = file;
    request.path = remotePath;
    request.contentType = QStringLiteral("application/octet-stream");
    const Result<QString> sent = runSync(transport.upload(request, {}));
    runSync([](Transport *t) -> QCoro::Task<bool> {
        QCoro::Task<> closing = t->close();
        co_await closing;
        co_return true;
    }(&transport));
    if (seconds)
        *seconds = clock.nsecsElapsed() / 1e9;
    if (sent.isErr()) {
        std::fprintf(stderr, "child: %s\n", qPrintable(sent.message()));
        return 1;
    }
    return 0;
}

} // namespace mv::bench
