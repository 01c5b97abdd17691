/*
 * Turns an awaited HTTP request into a plain record, so a test can keep running the event loop and
 * inspect the result later; the coroutine writes through raw pointers, which must outlive it, and
 * sets `done` last.
 */
#pragma once

#include "app/core/errors.h"
#include "app/services/transport/http/http_types.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QString>

#include <optional>

namespace mv::test {

// The outcome of one request run alongside others.
struct HttpOutcome {
    bool done = false;
    std::optional<HttpResponse> response;
    std::optional<HttpError::Kind> errorKind;
    QString error;
    qint64 endedAtMs = 0; // on `clock`, when one was given
};

inline QCoro::Task<> captureOutcome(QCoro::Task<HttpResponse> task, HttpOutcome *out,
                                    const QElapsedTimer *clock = nullptr) {
    try {
        out->response = co_await std::move(task);
    } catch (const HttpError &e) {
        // The kind is filled in for HttpError alone, so an empty one beside an error text marks
        // some other exception.
        out->errorKind = e.kind();
        out->error = QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
    out->endedAtMs = clock ? clock->elapsed() : 0;
    out->done = true;
}

} // namespace mv::test
