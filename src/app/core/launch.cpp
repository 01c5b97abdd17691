#include "app/core/launch.h"

#include "app/core/log.h"

namespace mv {
namespace {

QCoro::Task<> guarded(QCoro::Task<> task, QString tag) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        Log::e(tag, QStringLiteral("unhandled error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        Log::e(tag, QStringLiteral("unhandled error"));
    }
}

} // namespace

void launch(QCoro::Task<> task, const QString &tag) {
    // The wrapper's frame outlives its discarded Task and frees itself when done.
    guarded(std::move(task), tag);
}

} // namespace mv
