/*
 * Builds and interprets the plain values that pass between a service and whatever carries its
 * requests. A file answer is served by first turning the Range header into a start and length,
 * then reading the descriptor at explicit positions. A request with its body at hand runs in a
 * fixed order: open, feed the receiver, finish. Header text that cannot be understood falls back
 * to the whole file rather than to an error.
 */
#include "app/services/server/http_message.h"

#include <cerrno>
#include <limits>

#include <unistd.h>
#include <zlib.h>

namespace mv::http {

std::optional<QString> Request::queryValue(QStringView key) const {
    for (const auto &[name, value] : query)
        if (name == key)
            return value;
    return std::nullopt;
}

// A header sent with an empty value gives an empty array, which differs from none.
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

// pread leaves the descriptor's own position alone, so readers at different offsets do not disturb
// each other. A count below `length` is possible, so a caller that needs all the bytes must loop.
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

// The sink gets everything as one piece; for an empty body it is not called at all and the end is
// still complete.
RequestBody::End BufferBody::read(const Sink &sink) {
    if (m_bytes.isEmpty() || sink(m_bytes))
        return End::complete;
    return End::refused;
}

namespace {

// A run of decimal digits; saturates rather than overflow (a position past any file
// is as good as the largest one). None for anything else.
std::optional<qint64> position(QByteArrayView text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The test leaves room for any last digit, so the multiplication cannot overflow. Once
        // saturated, the value stays at the maximum, yet a later non-digit still rejects the text.
        value = value > (std::numeric_limits<qint64>::max() - 9) / 10 ? std::numeric_limits<qint64>::max()
                                                                      : value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// For 1000 bytes, "bytes=200-299" gives first 200 and length 100, "bytes=900-5000" gives 900 and
// 100, and "bytes=-300" gives 700 and 300.
RangeChoice chooseRange(const std::optional<QByteArray> &rangeHeader, qint64 size) {
    const RangeChoice whole;
    if (!rangeHeader)
        return whole;
    const QByteArray header = rangeHeader->trimmed();
    const qsizetype equals = header.indexOf('=');
    if (equals < 0 || header.left(equals).trimmed().toLower() != "bytes")
        return whole;
    const QByteArray set = header.mid(equals + 1).trimmed();
    if (set.contains(','))
        return whole; // several ranges: the whole file, never a multipart answer
    const qsizetype dash = set.indexOf('-');
    if (dash < 0)
        return whole;
    // Both views point into `set`, which must outlive them. A second dash lands in `lastText` and
    // fails to parse.
    const QByteArrayView firstText = QByteArrayView(set).first(dash);
    const QByteArrayView lastText = QByteArrayView(set).sliced(dash + 1);
    RangeChoice part;
    part.kind = RangeChoice::Kind::part;
    if (firstText.isEmpty()) {
        const std::optional<qint64> suffix = position(lastText);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return RangeChoice{RangeChoice::Kind::unsatisfiable};
        part.length = std::min(*suffix, size);
        part.first = size - part.length;
        return part;
    }
    const std::optional<qint64> first = position(firstText);
    if (!first)
        return whole;
    qint64 last = size - 1;
    if (!lastText.isEmpty()) {
        const std::optional<qint64> end = position(lastText);
        // Checked before the size, so a backwards range such as "2000-1500" yields the whole file
        // even when it starts past the end.
        if (!end || *end < *first)
            return whole;
        last = std::min(*end, size - 1);
    }
    // Also catches an empty file, where `last` is -1; past here the length is at least 1.
    if (*first >= size)
        return RangeChoice{RangeChoice::Kind::unsatisfiable};
    part.first = *first;
    part.length = last - *first + 1;
    return part;
}

Response serveWhole(const Service &service, const Request &request, RequestBody &body) {
    Opening opening = service.open(request);
    if (opening.answer)
        return *opening.answer;
    const RequestBody::End end = body.read([&](QByteArrayView piece) { return opening.receiver->take(piece); });
    // Runs however the body ended, so the receiver can conclude a cut or refused one too.
    return opening.receiver->finish(end, end == RequestBody::End::cut ? body.cutReason() : QString());
}

QByteArray gzip(const QByteArray &bytes) {
    z_stream stream{};
    // 15 is the window size in bits; adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // Sized by zlib's upper bound so that one Z_FINISH call can pack everything; any result but
    // Z_STREAM_END therefore counts as failure.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))) + 32, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const qsizetype written = qsizetype(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.truncate(written);
    return out;
}

} // namespace mv::http
