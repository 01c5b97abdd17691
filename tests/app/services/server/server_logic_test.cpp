// The receive server's logic without a socket: the path sanitiser, the request
// pipeline (log, authentication, routes) and the durable side of uploads.

#include "app/core/log.h"
#include "app/services/server/inbox.h"
#include "app/services/server/inbox_paths.h"
#include "app/services/server/request_pipeline.h"
#include "app/services/server/upload_routes.h"
#include "app/services/server/upload_store.h"

#include "qt_printers.h"
#include "test_files.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

using namespace mv;
using namespace mv::server;

namespace {

QStringList serverLog() {
    QStringList lines;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == QLatin1String("server"))
            lines.prepend(logLevelName(e.level) + QLatin1Char(' ') + e.message);
    return lines;
}

http::Request request(const QByteArray &method, const QString &path, QList<std::pair<QString, QString>> query = {},
                      QList<std::pair<QByteArray, QByteArray>> headers = {}) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    r.headers = std::move(headers);
    return r;
}

// A body that arrives in pieces and stops after `cutAfter` bytes, as a sender that
// goes away mid-body.
class CutBody : public http::RequestBody {
public:
    CutBody(QByteArray bytes, qsizetype cutAfter) : m_bytes(std::move(bytes)), m_cutAfter(cutAfter) {}
    End read(const Sink &sink) override {
        for (qsizetype at = 0; at < m_cutAfter; at += 1000)
            if (!sink(QByteArrayView(m_bytes).sliced(at, std::min<qsizetype>(1000, m_cutAfter - at))))
                return End::refused;
        return End::cut;
    }
    QString cutReason() const override { return QStringLiteral("the connection ended before the whole body arrived"); }

private:
    QByteArray m_bytes;
    qsizetype m_cutAfter;
};

TEST(SafeInboxPath, KeepsEveryPathBelowTheInbox) {
    const struct {
        const char *client;
        const char *safe;
    } cases[] = {
        {"2024/05/a.jpg", "2024/05/a.jpg"},
        {"../../x.jpg", "x.jpg"},
        {"/etc/passwd", "etc/passwd"},
        {"/", "file"},
        {".", "file"},
        {"..", "file"},
        {"/./../..//.", "file"},
        {"a/../b.jpg", "b.jpg"},
        {"a//b/./c.jpg", "a/b/c.jpg"},
        // Backslashes count as separators only after the POSIX pass: their ".." parts go.
        {"a\\..\\..\\b", "a/b"},
        {"..\\..\\x.jpg", "x.jpg"},
        {"a%2525b.jpg", "a%2525b.jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safeInboxPath(QString::fromUtf8(c.client)), QString::fromUtf8(c.safe)) << c.client;

    EXPECT_TRUE(holdsRefusedCharacter(QStringLiteral("a\nb.jpg")));
    EXPECT_TRUE(holdsRefusedCharacter(QString::fromUtf8("a\0b", 3)));
    EXPECT_TRUE(holdsRefusedCharacter(QStringLiteral("a\x7f.jpg")));
    EXPECT_FALSE(holdsRefusedCharacter(QStringLiteral("été 2024/a b.jpg")));
}

TEST(NumberedName, CountsBeforeTheLastExtension) {
    EXPECT_EQ(numberedName("a.jpg", 1), "a.jpg");
    EXPECT_EQ(numberedName("a.jpg", 2), "a (2).jpg");
    EXPECT_EQ(numberedName(".profile", 2), ".profile (2)");
    EXPECT_EQ(numberedName("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numberedName("README", 1000), "README (1000)");
}

TEST(ShortTime, DayMonthHourMinuteInLocalTime) {
    const QDateTime t(QDate(2024, 3, 7), QTime(14, 5, 59), Qt::LocalTime);
    EXPECT_EQ(shortTime(t), "07/03 14:05");
    EXPECT_EQ(shortTime(QDateTime(QDate(2024, 12, 31), QTime(0, 0), Qt::LocalTime)), "31/12 00:00");
}

TEST(ReceivedFileKind, FromTheExtension) {
    EXPECT_TRUE((ReceivedFile{"2024/IMG_1.HEIC"}).isImage());
    EXPECT_TRUE((ReceivedFile{"a.jpg"}).isImage());
    EXPECT_TRUE((ReceivedFile{"clip.mov"}).isVideo());
    EXPECT_FALSE((ReceivedFile{"notes"}).isImage());
    EXPECT_FALSE((ReceivedFile{"notes"}).isVideo());
    EXPECT_EQ(mimeTypeForName("data.unknownext"), "application/octet-stream");
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { Log::instance().clear(); }

    RequestPipeline pipeline(Access access) {
        auto router = std::make_shared<http::Router>();
        router->get("/api/exists", [](const http::Request &, http::RequestBody &) {
            return http::Response::text(404, "0");
        });
        router->getUnder("/files/", [](const http::Request &r, http::RequestBody &) {
            return http::Response::text(200, "rest=" + r.rest);
        });
        router->get("/boom", [](const http::Request &, http::RequestBody &) -> http::Response {
            throw std::runtime_error("disk on fire at /secret/place");
        });
        router->post(
            "/up", [](const http::Request &, http::RequestBody &) { return http::Response::text(201, "done"); },
            [](const http::Request &r) -> std::optional<http::Response> {
                if (!r.queryValue(u"path"))
                    return http::Response::text(400, "missing path");
                return std::nullopt;
            });
        return RequestPipeline(std::move(access), router);
    }
};

TEST_F(PipelineTest, BasicAuthentication) {
    const Access access{"Desk", "murnavelle", "pa:ss", true};
    const auto basic = [](const QByteArray &credentials) { return "Basic " + credentials.toBase64(); };
    const struct {
        const char *what;
        std::optional<QByteArray> header;
        int status;
    } cases[] = {
        {"no header", std::nullopt, 401},
        {"the scheme in lower case", "basic " + QByteArray("murnavelle:pa:ss").toBase64(), 401},
        {"nothing after the scheme", QByteArray("Basic "), 401},
        {"bad Base64", QByteArray("Basic @@@not-base64@@@"), 401},
        {"not UTF-8", basic("murnavelle:pa:ss\xff"), 401},
        {"no colon", basic("murnavelle"), 401},
        {"empty user", basic(":pa:ss"), 401},
        {"wrong user", basic("Murnavelle:pa:ss"), 401},
        {"wrong password", basic("murnavelle:pa:s"), 401},
        {"password holding a colon", basic("murnavelle:pa:ss"), 200},
        {"blanks around the credentials", "Basic   " + QByteArray("murnavelle:pa:ss").toBase64() + "  ", 200},
    };
    const RequestPipeline p = pipeline(access);
    for (const auto &c : cases) {
        QList<std::pair<QByteArray, QByteArray>> headers;
        if (c.header)
            headers.append({"authorization", *c.header});
        http::BufferBody body;
        const http::Response answer = p.serve(request("GET", "/files/a.jpg", {}, headers), body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (answer.status == 401) {
            EXPECT_EQ(answer.bodyText(), "Authentication required") << c.what;
            ASSERT_EQ(answer.headers.size(), 1);
            EXPECT_EQ(answer.headers[0].first.toLower(), "www-authenticate");
            EXPECT_EQ(answer.headers[0].second, "Basic realm=\"Murnavelle on Desk\"");
        }
    }
    for (const QString &line : serverLog()) {
        EXPECT_FALSE(line.contains("pa:ss")) << line.toStdString();
        EXPECT_FALSE(line.contains(QByteArray("murnavelle:pa:ss").toBase64())) << line.toStdString();
    }
    EXPECT_TRUE(serverLog().contains("WARN GET /files/a.jpg -> 401"));

    // Required, but with no password set nobody is asked.
    http::BufferBody body;
    EXPECT_EQ(pipeline({"Desk", "murnavelle", "", true}).serve(request("GET", "/files/a.jpg"), body).status, 200);
    EXPECT_EQ(pipeline({"Desk", "murnavelle", "pw", false}).serve(request("GET", "/files/a.jpg"), body).status, 200);
}

TEST_F(PipelineTest, RoutesLogAndEarlyAnswers) {
    const RequestPipeline p = pipeline({"Desk", "u", "", false});
    http::BufferBody body;
    EXPECT_EQ(p.serve(request("GET", "/files/2024/a b.jpg"), body).bodyText(), "rest=2024/a b.jpg");
    EXPECT_EQ(p.serve(request("HEAD", "/files/x"), body).status, 200) << "GET routes answer HEAD";
    const http::Response unknown = p.serve(request("GET", "/nothing\nhere"), body);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.bodyText(), "Route not found");
    EXPECT_EQ(p.serve(request("POST", "/files/a.jpg"), body).status, 404) << "the method is part of a route";
    EXPECT_EQ(p.serve(request("GET", "/api/exists"), body).status, 404);
    EXPECT_EQ(p.serve(request("GET", "/favicon.ico"), body).status, 404);
    const http::Response failed = p.serve(request("GET", "/boom"), body);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.bodyText(), "Internal Server Error");

    EXPECT_EQ(p.answerEarly(request("POST", "/up"))->bodyText(), "missing path");
    EXPECT_FALSE(p.answerEarly(request("POST", "/up", {{"path", "a.jpg"}}))) << "the route needs its body";
    EXPECT_EQ(p.answerEarly(request("PUT", "/up"))->status, 404);

    EXPECT_EQ(serverLog(), (QStringList{"WARN GET /nothing\\nhere -> 404", "WARN POST /files/a.jpg -> 404",
                                        "WARN GET /boom failed: disk on fire at /secret/place",
                                        "WARN GET /boom -> 500", "WARN POST /up -> 400", "WARN PUT /up -> 404"}));
}

// The calls that make an upload durable, in the order they happen, with one that
// can be made to fail.
class RecordingOps : public FileOps {
public:
    QStringList calls;
    bool failPlace = false;
    int syncData(int fd) override {
        calls << "fdatasync";
        return FileOps::syncData(fd);
    }
    durable::PlaceOutcome place(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to) override {
        calls << "place " + QString::fromUtf8(to);
        if (failPlace)
            return {durable::Placement::failed, EIO};
        return FileOps::place(fromDirFd, from, toDirFd, to);
    }
    int syncFolder(int dirFd) override {
        calls << "fsync folder";
        return FileOps::syncFolder(dirFd);
    }
};

class UploadLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        Log::instance().clear();
        m_inbox = std::make_shared<Inbox>(m_tmp.path());
        auto place = std::make_shared<UploadPlace>(UploadPlace{m_inbox, m_inbox->root(), m_inbox->folder(),
                                                               m_inbox->partialsFolder(), m_ops,
                                                               std::make_shared<UploadLocks>()});
        auto router = std::make_shared<http::Router>();
        addUploadRoutes(*router, place);
        m_pipeline = std::make_unique<RequestPipeline>(Access{"Desk", "u", "", false}, router);
    }

    http::Response post(QList<std::pair<QString, QString>> query, http::RequestBody &body) {
        http::Response answer = m_pipeline->serve(request("POST", "/api/upload", std::move(query)), body);
        m_ops->calls << QString::number(answer.status);
        return answer;
    }
    QString inboxPath(const QString &name) const { return m_tmp.path() + "/Murnavelle Inbox/" + name; }
    QString partialsPath() const { return m_tmp.path() + "/.murnavelle-partials"; }

    QTemporaryDir m_tmp;
    std::shared_ptr<RecordingOps> m_ops = std::make_shared<RecordingOps>();
    std::shared_ptr<Inbox> m_inbox;
    std::unique_ptr<RequestPipeline> m_pipeline;
};

TEST_F(UploadLogicTest, A201OnlyAfterTheDataAndTheNameAreOnDisk) {
    http::BufferBody plainBody("plain bytes");
    EXPECT_EQ(post({{"path", "2024/a.jpg"}}, plainBody).status, 201);
    EXPECT_EQ(m_ops->calls, (QStringList{"fdatasync", "place a.jpg", "fsync folder", "201"}));

    m_ops->calls.clear();
    http::BufferBody whole("resumable bytes");
    EXPECT_EQ(post({{"path", "b.jpg"}, {"uploadId", "id-000001"}, {"total", "15"}}, whole).bodyText(),
              R"({"path":"b.jpg","size":15})");
    EXPECT_EQ(m_ops->calls, (QStringList{"fdatasync", "place b.jpg", "fsync folder", "201"}));
    EXPECT_EQ(test::readFile(inboxPath("2024/a.jpg")), "plain bytes");
    EXPECT_EQ(test::readFile(inboxPath("b.jpg")), "resumable bytes");
    EXPECT_TRUE(test::snapshot(partialsPath()).isEmpty());
}

TEST_F(UploadLogicTest, AFailedCompletionKeepsThePartial) {
    m_ops->failPlace = true;
    http::BufferBody first("12345");
    const http::Response answer = post({{"path", "c.jpg"}, {"uploadId", "id-000002"}, {"total", "5"}}, first);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.bodyText(), "Internal Server Error");
    EXPECT_EQ(test::readFile(partialsPath() + "/id-000002"), "12345");
    EXPECT_FALSE(QFileInfo::exists(inboxPath("c.jpg")));

    // The sender resumes where the partial stands, and the next attempt completes.
    m_ops->failPlace = false;
    http::BufferBody empty;
    EXPECT_EQ(post({{"path", "c.jpg"}, {"uploadId", "id-000002"}, {"offset", "5"}, {"total", "5"}}, empty).status,
              201);
    EXPECT_EQ(test::readFile(inboxPath("c.jpg")), "12345");
}

TEST_F(UploadLogicTest, ABodyCutShortIsNeverA201) {
    const QByteArray bytes(5000, 'x');
    CutBody plainCut(bytes, 3000);
    const http::Response plain = post({{"path", "d.jpg"}}, plainCut);
    EXPECT_EQ(plain.status, 500);
    EXPECT_FALSE(QFileInfo::exists(inboxPath("d.jpg")));
    EXPECT_TRUE(test::snapshot(partialsPath()).isEmpty()) << "the plain partial goes";
    EXPECT_TRUE(serverLog().contains(
        "ERROR receive of d.jpg failed: the connection ended before the whole body arrived"));

    CutBody resumableCut(bytes, 3000);
    const http::Response paused = post({{"path", "e.jpg"}, {"uploadId", "id-000003"}, {"total", "3000"}}, resumableCut);
    EXPECT_EQ(paused.status, 202) << "its bytes stay, even those that reach the total";
    EXPECT_EQ(paused.bodyText(), R"({"received":3000})");
    EXPECT_EQ(QFileInfo(partialsPath() + "/id-000003").size(), 3000);
    EXPECT_TRUE(serverLog().contains(
        "WARN upload of e.jpg paused at 3000 bytes: the connection ended before the whole body arrived"));
    EXPECT_TRUE(m_inbox->newestFirst().isEmpty());
}

TEST_F(UploadLogicTest, NumbersParseStrictly) {
    http::BufferBody first("abc");
    EXPECT_EQ(post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"total", "3x"}}, first).bodyText(),
              R"({"received":3})")
        << "a total that is not a number never completes";
    for (const char *offset : {"3.0", "+3", " 3", "-3", "0x3"}) {
        http::BufferBody more("d");
        EXPECT_EQ(post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"offset", offset}, {"total", "4"}}, more)
                      .bodyText(),
                  R"({"received":3})")
            << offset << " reads as 0";
    }
    http::BufferBody last("d");
    EXPECT_EQ(post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"offset", "3"}, {"total", "4"}}, last).status,
              201);
    EXPECT_EQ(test::readFile(inboxPath("f.jpg")), "abcd");
}

TEST_F(UploadLogicTest, StalePlainPartialsGoUnlessHeld) {
    const QString partials = partialsPath();
    test::writeRandomFile(partials + "/plain-0000abcd.part", 10);
    test::writeRandomFile(partials + "/plain-held.part", 10);
    test::writeRandomFile(partials + "/id-000005", 10);
    UniqueFd held(::open(QFile::encodeName(partials + "/plain-held.part").constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    removeAbandonedPlainUploads(partials);
    EXPECT_EQ(test::snapshot(partials).keys(), (QStringList{"id-000005", "plain-held.part"}));
}

} // namespace
