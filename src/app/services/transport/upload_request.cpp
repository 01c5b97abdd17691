/*
 * Splits a destination path at its last "/" and passes resume tokens to an optional callback.
 */
#include "app/services/transport/upload_request.h"

namespace mv {

QString UploadRequest::directory() const {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "2024/05/a.jpg" has its last "/" at 7 and gives "2024/05"; "/a.jpg" gives an empty string.
    return slash <= 0 ? QString() : path.left(slash);
}

QString UploadRequest::filename() const {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

QCoro::Task<> handOutResumeToken(std::function<QCoro::Task<>(std::optional<QString>)> callback,
                                 std::optional<QString> token) {
    if (!callback)
        co_return;
    // `callback` is a by-value parameter, so the captures of a coroutine lambda live until the
    // wait ends.
    QCoro::Task<> keeping = callback(std::move(token));
    co_await std::move(keeping);
}

} // namespace mv
