/*
 * Sends bytes exactly as given over one blocking socket and parses the answers from a buffer.
 * Everything received passes through fill into m_buffer; read takes one answer off the front and
 * leaves the rest for the next call. Answers therefore have to be read in the order of their
 * requests.
 */
#pragma once

// A bare HTTP/1.1 client over one TCP connection, for what ordinary clients hide:
// bodies cut short, requests on a kept-alive connection, the exact headers.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTcpSocket>

#include <optional>

namespace mv::test {

struct RawAnswer {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(QByteArrayView name) const {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return std::nullopt;
    }
};

class RawHttp {
public:
    explicit RawHttp(quint16 port) {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        m_socket.waitForConnected(30000);
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    void send(const QByteArray &bytes) {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(5000)) {
        }
    }

    // Drops the connection at once instead of closing it in order, so a request can be left half
    // sent.
    void close() { m_socket.abort(); }

    // Reads one answer (the body by its length, or to the end of the connection);
    // none when the connection ends or nothing comes within `timeoutMs`.
    std::optional<RawAnswer> read(bool head = false, int timeoutMs = 60000) {
        // One clock covers headers and body together, so timeoutMs limits the whole answer and not
        // each wait.
        QElapsedTimer timer;
        timer.start();
        qsizetype end = -1;
        while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill(timer, timeoutMs))
                return std::nullopt;
        }
        RawAnswer answer;
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        answer.status = statusLine.value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                answer.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        m_buffer.remove(0, end + 4);
        // An interim answer has no body. It is returned by itself, and the next read gets the
        // final one.
        if (answer.status == 100)
            return answer;
        const std::optional<QByteArray> length = answer.header("Content-Length");
        // An answer to HEAD may state a length without sending a body, so the caller must pass
        // head or the read would wait for bytes that never come.
        if (head) {
            // no body
        } else if (length) {
            const qsizetype want = length->toLongLong();
            while (m_buffer.size() < want)
                if (!fill(timer, timeoutMs))
                    return std::nullopt;
            answer.body = m_buffer.left(want);
            m_buffer.remove(0, want);
        } else {
            while (fill(timer, timeoutMs)) {
            }
            answer.body = m_buffer;
            m_buffer.clear();
        }
        return answer;
    }

    // Whether the server closed the connection within `timeoutMs`.
    bool closedByServer(int timeoutMs = 60000) {
        QElapsedTimer timer;
        timer.start();
        while (fill(timer, timeoutMs)) {
        }
        // fill also stops when time runs out, so the socket state decides: still connected means
        // the server kept it open.
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    // Waits only for what is left of the limit: with 60000 ms allowed and 45000 gone, at most
    // 15000.
    bool fill(const QElapsedTimer &timer, int timeoutMs) {
        if (m_socket.bytesAvailable() == 0) {
            const int left = int(timeoutMs - timer.elapsed());
            if (left <= 0 || !m_socket.waitForReadyRead(left))
                return false;
        }
        m_buffer += m_socket.readAll();
        return true;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
};

} // namespace mv::test
