/*
 * Queues work on another object's thread, refusing a caller already on it, and words the time-out
 * error for `callOn`.
 */
#include "app/services/server/main_thread_call.h"

#include <QString>
#include <QThread>

namespace mv::server::detail {

void post(QObject *context, std::function<void()> run) {
    if (QThread::currentThread() == context->thread())
        throw std::logic_error("a call to the event loop's thread made from that thread would wait forever");
    QMetaObject::invokeMethod(context, std::move(run), Qt::QueuedConnection);
}

std::string noAnswerText(std::chrono::milliseconds limit) {
    // 1500 ms reads "1.5 s", 60000 ms reads "60 s".
    return "no answer within " + QString::number(double(limit.count()) / 1000.0).toStdString() + " s";
}

} // namespace mv::server::detail
