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

// What answers the requests: called on the server's threads, several at once.
class Service {
public:
    virtual ~Service() = default;
    virtual Response serve(const Request &request, RequestBody &body) const = 0;
    // For a request that waits for a go-ahead before sending its body: the answer
    // when it is known without the body, none otherwise.
    virtual std::optional<Response> answerEarly(const Request &request) const = 0;
};

} // namespace mv::http
