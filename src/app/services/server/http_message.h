#pragma once

// The server's own request and answer values. Routes, the request pipeline and the
// upload logic see only these, so they are tested without a socket; the adapter
// turns the HTTP library's values into them and back.

#include "app/data/models/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace mv::http {

struct Request {
    QByteArray method; // "GET", "HEAD", "POST", ...
    QString path;      // percent-decoded once, begins with "/"
    QList<std::pair<QString, QString>> query; // decoded values, in order
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The part of the path after a route's prefix (routes on "/files/" and the like).
    QString rest;
    // The client's address (its raw bytes), to bound what one client may cost.
    QByteArray peer;

    // The first value of `key`; none when the key is absent.
    std::optional<QString> queryValue(QStringView key) const;
    // The first header of that name, compared ignoring case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    bool isHead() const { return method == "HEAD"; }
};

// Bytes of a regular file sent as an answer body, read as they go out.
class FileSource {
public:
    // Takes the descriptor of an open regular file of `size` bytes.
    FileSource(int fd, qint64 size);
    ~FileSource();
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    qint64 size() const { return m_size; }
    int fd() const { return m_fd; }
    // Reads up to `length` bytes at `offset` into `buffer`; answers the count, 0 at
    // the end of the file, -1 on a read error.
    qint64 read(qint64 offset, char *buffer, qint64 length) const;

private:
    int m_fd;
    qint64 m_size;
};

struct Response {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // When set, the body is this file, streamed; `body` is ignored.
    std::shared_ptr<FileSource> file;
    // `body` already gzipped (gzip(body)), for clients that take it; empty: the body
    // is packed when it goes out, off the event thread where it can be.
    QByteArray gzipped;

    static Response text(int status, const QString &text);
    static Response json(int status, const Json &value);
    static Response html(int status, const QByteArray &page);

    // The text of `body` (for logs and tests).
    QString bodyText() const { return QString::fromUtf8(body); }
};

// The body of a request, handed to the route that reads it.
class RequestBody {
public:
    enum class End {
        complete, // every byte arrived and was taken
        cut,      // the body ended early: the sender went away, or the server stopped
        refused,  // the sink answered false
    };
    using Sink = std::function<bool(QByteArrayView piece)>;

    virtual ~RequestBody() = default;
    // Hands the body to `sink` piece by piece, once per request.
    virtual End read(const Sink &sink) = 0;
    // Why the body was cut, one line.
    virtual QString cutReason() const = 0;
};

// A body held in memory: requests that carry none, and tests.
class BufferBody : public RequestBody {
public:
    explicit BufferBody(QByteArray bytes = {}) : m_bytes(std::move(bytes)) {}
    End read(const Sink &sink) override;
    QString cutReason() const override { return {}; }

private:
    QByteArray m_bytes;
};

// Takes a request's body as it arrives. Calls come one at a time, on the server's
// workers, never on its event thread: writing may wait for the disk.
class BodyReceiver {
public:
    virtual ~BodyReceiver() = default;
    // The next piece of the body; false when the rest is not wanted.
    virtual bool take(QByteArrayView piece) = 0;
    // The body ended: every byte taken (complete), cut off (`cutReason` says why), or
    // refused by `take`. Answers the request; called once.
    virtual Response finish(RequestBody::End end, const QString &cutReason) = 0;
};

// What a request gets once its line and headers are in: its answer (a body it
// carries is dropped), or the receiver of its body.
struct Opening {
    std::optional<Response> answer;
    std::shared_ptr<BodyReceiver> receiver;

    static Opening answered(Response response) { return Opening{std::move(response), nullptr}; }
};

// What answers the requests: called on the server's threads, several at once.
class Service {
public:
    virtual ~Service() = default;
    // Answers the request or takes up its body. May wait for the disk unless
    // `answersAtOnce` said otherwise for this request.
    virtual Opening open(const Request &request) const = 0;
    // Whether the request is answered from memory alone, without waiting for the disk
    // or another thread: such requests are answered on the server's event thread.
    virtual bool answersAtOnce(const Request &request) const = 0;
};

// What a GET answers of a file of `size` bytes, from its "Range" header: one range
// of bytes ("a-b", "a-", "-n"), its end clamped to the file; unsatisfiable when it
// starts past the end; the whole file for several ranges, another unit or a header
// that does not parse.
struct RangeChoice {
    enum class Kind { whole, part, unsatisfiable };
    Kind kind = Kind::whole;
    qint64 first = 0;
    qint64 length = 0; // of the part
};
RangeChoice chooseRange(const std::optional<QByteArray> &rangeHeader, qint64 size);

// The gzip form of `bytes`; empty when zlib fails.
QByteArray gzip(const QByteArray &bytes);

// Answers a request whose whole body is at hand: opens it, hands the body to its
// receiver and finishes it. For tests and callers without a socket.
Response serveWhole(const Service &service, const Request &request, RequestBody &body);

} // namespace mv::http
