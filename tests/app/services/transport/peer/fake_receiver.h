/*
 * Serves the upload contract over loopback HTTP from a temporary folder, so that a client can be
 * tested against real files and status codes. A request passes gate() before its handler does any
 * work: credentials first, then the hook, and either may answer in the handler's place. An upload
 * without an uploadId goes straight into the inbox; one with an id grows a file in the partials
 * folder, which moves to the inbox once the stated total is reached. The files on disk are the
 * record of progress, so a test can plant, change or remove them between requests.
 */
#pragma once

// A receiver of the peer wire contract on a loopback port, for the peer transport's
// tests: /api/hello, /api/exists, /api/hash and /api/upload (plain and resumable,
// with /api/upload/status) as the receive server answers them, an inbox and a
// partials folder in a temporary folder, optional Basic credentials, and a hook that
// answers in its place what the real server never says.

#include "../http_test_server.h"
#include "mv_test/b3sum.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace mv::test {

// The route handlers capture this, so the object has to stay where it was built while the server
// runs.
class FakeReceiver {
public:
    // A canned answer of the hook.
    struct Answer {
        // With an empty body no content is set, which lets a test tell a bare 404 from the
        // receiver's own 404 with JSON.
        int status = 200;
        std::string body;
    };
    // Called first for every request; an answer replaces the receiver's own (an
    // upload's body is then read and dropped).
    using Hook = std::function<std::optional<Answer>(const httplib::Request &)>;

    // Folders first, then routes, then start(), so the first request already finds both folders
    // and the full set of routes.
    FakeReceiver() {
        QDir().mkpath(inbox());
        QDir().mkpath(partials());
        auto &http = m_server.http();
        http.Get("/api/hello", [this](const httplib::Request &q, httplib::Response &r) {
            if (gate(q, r))
                r.set_content(helloBody(), "application/json");
        });
        http.Get("/api/exists", [this](const httplib::Request &q, httplib::Response &r) {
            if (!gate(q, r))
                return;
            const QString safe = safePath(param(q, "path"));
            const QFileInfo info(inbox() + QLatin1Char('/') + safe);
            // Both sides are lower-cased: A.JPG is found when a.jpg is there. A folder that does
            // not exist lists no names, which gives 404 and 0.
            const bool found = namesIn(info.absolutePath()).contains(info.fileName().toLower());
            r.status = found ? 200 : 404;
            r.set_content(found ? "1" : "0", "text/plain");
        });
        http.Get("/api/hash", [this](const httplib::Request &q, httplib::Response &r) {
            if (!gate(q, r))
                return;
            const QString file = inbox() + QLatin1Char('/') + safePath(param(q, "path"));
            if (!QFileInfo(file).isFile()) {
                r.status = 404;
                r.set_content(R"({"error":"not found"})", "application/json");
                return;
            }
            const qint64 size = QFileInfo(file).size();
            // With size=1 the file is not hashed and the answer has no digest.
            if (q.get_param_value("size") == "1")
                r.set_content("{\"size\":" + std::to_string(size) + "}", "application/json");
            else
                r.set_content("{\"size\":" + std::to_string(size) + ",\"blake3\":\"" + b3sum(file) + "\"}",
                              "application/json");
        });
        http.Get("/api/upload/status", [this](const httplib::Request &q, httplib::Response &r) {
            if (!gate(q, r))
                return;
            const QString id = param(q, "uploadId");
            // The id becomes a file name below, so its form is checked before a path is built from
            // it.
            if (!isId(id)) {
                r.status = 400;
                return;
            }
            // QFileInfo gives size 0 for a file that does not exist, so an unknown id reads as
            // nothing received and not as an error.
            r.set_content("{\"received\":" + std::to_string(QFileInfo(partials() + "/" + id).size()) + "}",
                          "application/json");
        });
        // The ContentReader form hands the body over in pieces, so a large upload is not held in
        // memory. In return upload() has to read the body itself, even when it refuses the
        // request.
        http.Post("/api/upload", [this](const httplib::Request &q, httplib::Response &r,
                                         const httplib::ContentReader &reader) { upload(q, r, reader); });
        m_server.start();
    }

    TestHttpServer &server() { return m_server; }
    int port() const { return m_server.port(); }
    QString inbox() const { return m_dir.path() + QStringLiteral("/Documents/Murnavelle Inbox"); }
    QString partials() const { return m_dir.path() + QStringLiteral("/Documents/.murnavelle-partials"); }

    // Basic credentials every request must carry; none when the password is empty.
    void requirePassword(std::string user, std::string password) {
        m_user = std::move(user);
        m_password = std::move(password);
    }
    void setHook(Hook hook) {
        // Requests run on the server's threads, so the hook is swapped under the same lock that
        // gate() takes to copy it.
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }
    // Answers the next POSTs to /api/upload from `answers`, one each, in order.
    void scriptUploads(std::deque<Answer> answers) {
        // Shared because gate() copies the hook for each request: with a plain captured deque
        // every copy would start again at the first answer.
        auto shared = std::make_shared<std::deque<Answer>>(std::move(answers));
        setHook([shared](const httplib::Request &q) -> std::optional<Answer> {
            // Other methods, and POSTs after the last scripted answer, fall through to the
            // receiver's own handling.
            if (q.method != "POST" || shared->empty())
                return std::nullopt;
            Answer next = shared->front();
            shared->pop_front();
            return next;
        });
    }
    std::vector<TestHttpServer::Seen> seen(const std::string &method, const std::string &path) const {
        return m_server.seen(method, path);
    }

    std::string name = "Studio";
    std::string platform = "linux";

private:
    static QString param(const httplib::Request &q, const char *key) {
        return QString::fromStdString(q.get_param_value(key));
    }
    // 8 to 64 letters, digits and hyphens: a UUID of 36 characters fits, ../../x does not.
    static bool isId(const QString &id) {
        static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{8,64}$"));
        return pattern.match(id).hasMatch();
    }
    static std::string b3sum(const QString &file) { return test::b3sum(file).toStdString(); }
    // Any client path made a path inside the inbox.
    static QString safePath(QString path) {
        // Backslashes count as separators, and empty and single-dot parts are dropped:
        // /2024//./a.jpg becomes 2024/a.jpg. A path with nothing left, such as /, becomes file.
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QStringList kept;
        for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (part == QLatin1String(".."))
                kept.removeLast();
            else if (part != QLatin1String("."))
                kept.append(part);
        }
        return kept.isEmpty() ? QStringLiteral("file") : kept.join(QLatin1Char('/'));
    }
    // Lower-cased names of files and folders, hidden ones included. Callers must lower-case what
    // they look up.
    static QSet<QString> namesIn(const QString &folder) {
        QSet<QString> names;
        for (const QString &entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            names.insert(entry.toLower());
        return names;
    }
    // Where a new file of relative path `safe` goes without replacing anything.
    QString freeDestination(const QString &safe) const {
        const QFileInfo target(inbox() + QLatin1Char('/') + safe);
        // Creates the parent folders as a side effect, so the caller can open or rename to the
        // result at once.
        QDir().mkpath(target.absolutePath());
        const QSet<QString> names = namesIn(target.absolutePath());
        const QString base = target.fileName();
        if (!names.contains(base.toLower()))
            return target.absoluteFilePath();
        // The number goes before the last dot: one.jpg becomes one (2).jpg. A dot in first place
        // does not start an extension, so .hidden becomes .hidden (2).
        const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot > 0 ? base.left(dot) : base;
        const QString extension = dot > 0 ? base.mid(dot) : QString();
        for (int n = 2; n < 1000; ++n) {
            const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
            if (!names.contains(candidate.toLower()))
                return target.absolutePath() + QLatin1Char('/') + candidate;
        }
        // Names up to (999) are taken. A plain upload then fails to open the empty name and
        // answers 500.
        return {};
    }
    std::string received201(const QString &file) const {
        // The name relative to the inbox, which may differ from the one asked for. The sender
        // passes it back to /api/hash to check the right copy.
        const QString relative = QDir(inbox()).relativeFilePath(file);
        return "{\"path\":\"" + relative.toStdString() + "\",\"size\":" + std::to_string(QFileInfo(file).size()) + "}";
    }
    std::string helloBody() const {
        std::string body = "{\"name\":\"" + name + "\"";
        if (!platform.empty())
            body += ",\"platform\":\"" + platform + "\"";
        return body + ",\"app\":\"Murnavelle\",\"version\":1,\"library\":false}";
    }

    // Authentication, then the hook; false when one of them answered.
    bool gate(const httplib::Request &q, httplib::Response &r, const httplib::ContentReader *reader = nullptr) {
        if (!m_password.empty()) {
            const std::string expected =
                "Basic " + QByteArray::fromStdString(m_user + ":" + m_password).toBase64().toStdString();
            // Checked before the hook, so a request with wrong credentials does not use up a
            // scripted answer.
            if (q.get_header_value("Authorization") != expected) {
                drain(reader);
                r.status = 401;
                r.set_header("WWW-Authenticate", "Basic realm=\"Murnavelle on " + name + "\"");
                r.set_content("Authentication required", "text/plain");
                return false;
            }
        }
        Hook hook;
        {
            // Copied under the lock and called after it is released, so a hook that sleeps does
            // not block setHook().
            std::lock_guard lock(m_mutex);
            hook = m_hook;
        }
        if (!hook)
            return true;
        const std::optional<Answer> answer = hook(q);
        if (!answer)
            return true;
        drain(reader);
        r.status = answer->status;
        if (!answer->body.empty())
            r.set_content(answer->body, "application/json");
        return false;
    }
    // A null reader means a request without a streamed body, as from the GET routes.
    static void drain(const httplib::ContentReader *reader) {
        if (reader)
            (*reader)([](const char *, size_t) { return true; });
    }

    void upload(const httplib::Request &q, httplib::Response &r, const httplib::ContentReader &reader) {
        if (!gate(q, r, &reader))
            return;
        const QString path = param(q, "path");
        if (path.isEmpty()) {
            drain(&reader);
            r.status = 400;
            r.set_content("missing path", "text/plain");
            return;
        }
        const QString safe = safePath(path);
        // Writes the body to an open file. A short write returns false, which stops the reader, so
        // a later piece cannot turn ok true again. An empty body leaves ok true and the file
        // empty.
        auto pour = [&reader](QFile &out) {
            bool ok = true;
            reader([&](const char *data, size_t length) {
                ok = out.write(data, static_cast<qint64>(length)) == static_cast<qint64>(length);
                return ok;
            });
            return ok;
        };
        if (!q.has_param("uploadId")) {
            QFile out(freeDestination(safe));
            if (!out.open(QIODevice::WriteOnly) || !pour(out)) {
                r.status = 500;
                return;
            }
            // Closed first: received201() reads the size from disk, and bytes still in QFile's
            // buffer would be missing from it.
            out.close();
            r.status = 201;
            r.set_content(received201(out.fileName()), "application/json");
            return;
        }
        const QString id = param(q, "uploadId");
        if (!isId(id)) {
            drain(&reader);
            r.status = 400;
            return;
        }
        bool ok = false;
        const qint64 offset = param(q, "offset").toLongLong(&ok);
        bool hasTotal = false;
        const qint64 total = param(q, "total").toLongLong(&hasTotal);
        const QString partial = partials() + QLatin1Char('/') + id;
        const qint64 have = QFileInfo(partial).size();
        // The sender must continue exactly where the partial ends; a missing or unreadable offset
        // counts as 0. With 2000 bytes kept and offset=0 the answer is 409 and received 2000.
        if ((ok ? offset : 0) != have) {
            // The body is not kept, but read, so that the answer reaches the sender.
            drain(&reader);
            r.status = 409;
            r.set_content("{\"received\":" + std::to_string(have) + "}", "application/json");
            return;
        }
        QFile out(partial);
        // Offset equals the size on disk here, so opening for a fresh write at 0 discards nothing,
        // and any other offset appends at the right place.
        out.open(offset == 0 ? QIODevice::WriteOnly : QIODevice::Append);
        pour(out);
        out.close();
        const qint64 now = QFileInfo(partial).size();
        // Without a total the upload cannot be known to be complete, so it stays a partial and
        // gets 202. Tests use this to leave one behind.
        if (hasTotal && now >= total) {
            // The free name is chosen at completion and not at the first piece, so files that
            // arrived in between are taken into account.
            const QString target = freeDestination(safe);
            QFile::rename(partial, target);
            r.status = 201;
            r.set_content(received201(target), "application/json");
            return;
        }
        r.status = 202;
        r.set_content("{\"received\":" + std::to_string(now) + "}", "application/json");
    }

    // Declared before the server, so the folder is removed after the server has been destroyed.
    QTemporaryDir m_dir;
    TestHttpServer m_server;
    std::mutex m_mutex;
    Hook m_hook;
    std::string m_user;
    std::string m_password;
};

} // namespace mv::test
