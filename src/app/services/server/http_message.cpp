#include "app/services/server/http_message.h"

#include <cerrno>

#include <unistd.h>

namespace mv::http {

std::optional<QString> Request::queryValue(QStringView key) const {
    for (const auto &[name, value] : query)
        if (name == key)
            return value;
    return std::nullopt;
}

std::optional<QByteArray> Request::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

FileSource::FileSource(int fd, qint64 size) : m_fd(fd), m_size(size) {}

FileSource::~FileSource() {
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 FileSource::read(qint64 offset, char *buffer, qint64 length) const {
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer, size_t(length), offset);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

Response Response::text(int status, const QString &text) {
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text.toUtf8();
    return r;
}

Response Response::json(int status, const Json &value) {
    Response r;
    r.status = status;
    r.contentType = "application/json"; // UTF-8 by definition
    r.body = QByteArray::fromStdString(value.dump());
    return r;
}

Response Response::html(int status, const QByteArray &page) {
    Response r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = page;
    return r;
}

RequestBody::End BufferBody::read(const Sink &sink) {
    if (m_bytes.isEmpty() || sink(m_bytes))
        return End::complete;
    return End::refused;
}

} // namespace mv::http
