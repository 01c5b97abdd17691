// The receive server's logic without a socket: the path sanitiser, the request
// pipeline (log, authentication, routes), the durable side of uploads and the cache
// of the inbox page.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/unique_fd.h"
#include "app/services/server/inbox.h"
#include "app/services/server/inbox_routes.h"
#include "app/services/server/inbox_paths.h"
#include "app/services/server/request_pipeline.h"
#include "app/services/server/upload_routes.h"
#include "app/services/server/upload_store.h"

#include "mv_test/recording_file_ops.h"
#include "qt_printers.h"
#include "test_files.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace mv;
using namespace mv::server;

namespace {

// The server's log lines as "LEVEL message", oldest first. Prepending turns round the order in
// which the log hands out its entries, so tests can compare the list with the order of their
// requests. Entries with other tags are left out.
QStringList serverLog() {
    QStringList lines;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == QLatin1String("server"))
            lines.prepend(logLevelName(e.level) + QLatin1Char(' ') + e.message);
    return lines;
}

// The path and the query are given already split and decoded, so nothing here tests the parsing of
// a URL.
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
    // `cutAfter` must not exceed the length of the bytes, since `read` slices that many out of
    // them.
    CutBody(QByteArray bytes, qsizetype cutAfter) : m_bytes(std::move(bytes)), m_cutAfter(cutAfter) {}
    // Hands over pieces of 1000 bytes, the last one shorter if need be: a cut after 2500 gives
    // 1000, 1000 and 500. It ends as cut even when every byte was delivered, so a receiver has to
    // go by how the body ended and not by its length.
    End read(const Sink &sink) override {
        for (qsizetype at = 0; at < m_cutAfter; at += 1000)
            if (!sink(QByteArrayView(m_bytes).sliced(at, std::min<qsizetype>(1000, m_cutAfter - at))))
                return End::refused;
        return End::cut;
    }
    // The upload tests look for this text at the end of the server's log lines.
    QString cutReason() const override { return QStringLiteral("the connection ended before the whole body arrived"); }

private:
    QByteArray m_bytes;
    qsizetype m_cutAfter;
};

TEST(SafeInboxPath, KeepsEveryPathBelowTheInbox) {
    // ".." is resolved but never climbs above the inbox: a/../b.jpg becomes b.jpg, and ../../x.jpg
    // becomes x.jpg. When nothing is left the name is "file". Percent signs are kept as they are,
    // so a%2525b.jpg is not decoded a second time.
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
    // The length is given because the text holds a NUL, at which a conversion without it would
    // stop after "a".
    EXPECT_TRUE(holdsRefusedCharacter(QString::fromUtf8("a\0b", 3)));
    EXPECT_TRUE(holdsRefusedCharacter(QStringLiteral("a\x7f.jpg")));
    // Accented letters, blanks and slashes are allowed; the refused characters above are a line
    // feed, a NUL and DEL.
    EXPECT_FALSE(holdsRefusedCharacter(QStringLiteral("été 2024/a b.jpg")));
}

// The number 1 means the plain name, so counting visibly starts at (2). Only the last dot begins
// an extension, and a dot at the very start does not: .profile gets its number at the end.
TEST(NumberedName, CountsBeforeTheLastExtension) {
    EXPECT_EQ(numberedName("a.jpg", 1), "a.jpg");
    EXPECT_EQ(numberedName("a.jpg", 2), "a (2).jpg");
    EXPECT_EQ(numberedName(".profile", 2), ".profile (2)");
    EXPECT_EQ(numberedName("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numberedName("README", 1000), "README (1000)");
}

TEST(ShortTime, DayMonthHourMinuteInLocalTime) {
    // The 59 seconds are there to show that they are dropped, not rounded up to 14:06.
    const QDateTime t(QDate(2024, 3, 7), QTime(14, 5, 59), Qt::LocalTime);
    EXPECT_EQ(shortTime(t), "07/03 14:05");
    EXPECT_EQ(shortTime(QDateTime(QDate(2024, 12, 31), QTime(0, 0), Qt::LocalTime)), "31/12 00:00");
}

TEST(ReceivedFileKind, FromTheExtension) {
    // The extension counts in any case, and a name without one is neither image nor video.
    EXPECT_TRUE((ReceivedFile{"2024/IMG_1.HEIC"}).isImage());
    EXPECT_TRUE((ReceivedFile{"a.jpg"}).isImage());
    EXPECT_TRUE((ReceivedFile{"clip.mov"}).isVideo());
    EXPECT_FALSE((ReceivedFile{"notes"}).isImage());
    EXPECT_FALSE((ReceivedFile{"notes"}).isVideo());
    EXPECT_EQ(mimeTypeForName("data.unknownext"), "application/octet-stream");
}

// Counts the bytes of a body; its answer says how it ended.
class CountingReceiver : public http::BodyReceiver {
public:
    // Always true, so this receiver never stops a body; only the way the body ends decides the
    // answer.
    bool take(QByteArrayView piece) override {
        m_bytes += piece.size();
        return true;
    }
    // A cut body gives 499 and any other end 201, with the byte count as the text.
    http::Response finish(http::RequestBody::End end, const QString &) override {
        return http::Response::text(end == http::RequestBody::End::cut ? 499 : 201, QString::number(m_bytes));
    }

private:
    qint64 m_bytes = 0;
};

class PipelineTest : public ::testing::Test {
protected:
    // The log is one object shared by the whole process, and these tests compare it line for line,
    // so what earlier tests wrote must go first.
    void SetUp() override { Log::instance().clear(); }

    // Builds a pipeline with the given access and a fresh router. Its routes each show one
    // behaviour: a 404 given on purpose, the rest of a path, an exception, an answer from memory,
    // and a body taken only when the query is complete.
    RequestPipeline pipeline(Access access) {
        auto router = std::make_shared<http::Router>();
        router->get("/api/exists", [](const http::Request &, http::RequestBody &) {
            return http::Response::text(404, "0");
        });
        router->getUnder("/files/", [](const http::Request &r, http::RequestBody &) {
            return http::Response::text(200, "rest=" + r.rest);
        });
        // The return type is spelled out because the body only throws; left to deduction it would
        // be void, which is no handler's type.
        router->get("/boom", [](const http::Request &, http::RequestBody &) -> http::Response {
            throw std::runtime_error("disk on fire at /secret/place");
        });
        router->get("/memory", [](const http::Request &, http::RequestBody &) { return http::Response::text(200, "m"); },
                    http::Runs::atOnce);
        // Runs before any body is read. Without a path it answers 400 at once; otherwise it leaves
        // the answer empty and hands back a receiver that will give the answer at the end.
        router->post("/up", [](const http::Request &r) {
            if (!r.queryValue(u"path"))
                return http::Opening::answered(http::Response::text(400, "missing path"));
            return http::Opening{std::nullopt, std::make_shared<CountingReceiver>()};
        });
        return RequestPipeline(std::move(access), router);
    }
};

TEST_F(PipelineTest, BasicAuthentication) {
    // The password holds a colon, so the credentials have to be split at the first one: "pa:ss"
    // must come out whole, not "ss".
    const Access access{"Desk", "murnavelle", "pa:ss", true};
    const auto basic = [](const QByteArray &credentials) { return "Basic " + credentials.toBase64(); };
    // No header and a header with nothing after the scheme are different cases, hence the
    // optional. The scheme is accepted in any case but must be separated from the credentials by a
    // blank, while the user name and the password have to match exactly.
    const struct {
        const char *what;
        std::optional<QByteArray> header;
        int status;
    } cases[] = {
        {"no header", std::nullopt, 401},
        {"the scheme in lower case", "basic " + QByteArray("murnavelle:pa:ss").toBase64(), 200},
        {"the scheme in capitals", "BASIC " + QByteArray("murnavelle:pa:ss").toBase64(), 200},
        {"the scheme in lower case, wrong password", "basic " + QByteArray("murnavelle:pa:s").toBase64(), 401},
        {"the scheme run into the credentials", "Basic" + QByteArray("murnavelle:pa:ss").toBase64(), 401},
        {"another scheme", "Bearer " + QByteArray("murnavelle:pa:ss").toBase64(), 401},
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
        const http::Response answer = http::serveWhole(p, request("GET", "/files/a.jpg", {}, headers), body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (answer.status == 401) {
            EXPECT_EQ(answer.bodyText(), "Authentication required") << c.what;
            // A fatal check, because the next two lines read the first header. Browsers ask for a
            // password only when a 401 brings this header.
            ASSERT_EQ(answer.headers.size(), 1);
            EXPECT_EQ(answer.headers[0].first.toLower(), "www-authenticate");
            EXPECT_EQ(answer.headers[0].second, "Basic realm=\"Murnavelle on Desk\"");
        }
    }
    // Neither the password nor its Base64 form, which anyone can decode, may show up in the log,
    // whatever the case sent.
    for (const QString &line : serverLog()) {
        EXPECT_FALSE(line.contains("pa:ss")) << line.toStdString();
        EXPECT_FALSE(line.contains(QByteArray("murnavelle:pa:ss").toBase64())) << line.toStdString();
    }
    EXPECT_TRUE(serverLog().contains("WARN GET /files/a.jpg -> 401"));

    // Required, but with no password set nobody is asked.
    http::BufferBody body;
    // Authentication needs both the switch and a password: this pipeline has the switch and an
    // empty password, the next one a password and no switch, and both let a request without
    // credentials in.
    EXPECT_EQ(http::serveWhole(pipeline({"Desk", "murnavelle", "", true}), request("GET", "/files/a.jpg"), body).status, 200);
    EXPECT_EQ(http::serveWhole(pipeline({"Desk", "murnavelle", "pw", false}), request("GET", "/files/a.jpg"), body).status, 200);
}

TEST_F(PipelineTest, RoutesLogAndEarlyAnswers) {
    const RequestPipeline p = pipeline({"Desk", "u", "", false});
    // The GET handlers ignore their body, so one empty body serves all the requests below.
    http::BufferBody body;
    EXPECT_EQ(http::serveWhole(p, request("GET", "/files/2024/a b.jpg"), body).bodyText(), "rest=2024/a b.jpg");
    EXPECT_EQ(http::serveWhole(p, request("HEAD", "/files/x"), body).status, 200) << "GET routes answer HEAD";
    // The line feed in the path must reach the log escaped, as the list further down shows;
    // written raw, a client could add log lines of its own.
    const http::Response unknown = http::serveWhole(p, request("GET", "/nothing\nhere"), body);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.bodyText(), "Route not found");
    EXPECT_EQ(http::serveWhole(p, request("POST", "/files/a.jpg"), body).status, 404) << "the method is part of a route";
    // This 404 and the one for /favicon.ico are missing from the log expected below: they are
    // everyday answers and are not logged as warnings.
    EXPECT_EQ(http::serveWhole(p, request("GET", "/api/exists"), body).status, 404);
    EXPECT_EQ(http::serveWhole(p, request("GET", "/favicon.ico"), body).status, 404);
    const http::Response failed = http::serveWhole(p, request("GET", "/boom"), body);
    EXPECT_EQ(failed.status, 500);
    // The client gets only the general text. The exception's message, which may name a path, goes
    // to the log.
    EXPECT_EQ(failed.bodyText(), "Internal Server Error");

    // `open` is called directly here to show that the refusal comes before any body is read.
    EXPECT_EQ(p.open(request("POST", "/up")).answer->bodyText(), "missing path");
    const http::Opening taken = p.open(request("POST", "/up", {{"path", "a.jpg"}}));
    // Fatal, because the receiver used next is there only when the opening holds no answer yet.
    ASSERT_FALSE(taken.answer) << "the route takes its body";
    taken.receiver->take("abc");
    // The route's receiver knows nothing of the log, so the pipeline has to add the line "WARN
    // POST /up -> 499" when the body ends.
    EXPECT_EQ(taken.receiver->finish(http::RequestBody::End::cut, "gone").status, 499) << "its answer is logged too";
    EXPECT_EQ(p.open(request("PUT", "/up")).answer->status, 404);

    // The list is complete and in order: the 200 answers leave no line, and a handler that throws
    // leaves two, one with the reason and one with the status.
    EXPECT_EQ(serverLog(), (QStringList{"WARN GET /nothing\\nhere -> 404", "WARN POST /files/a.jpg -> 404",
                                        "WARN GET /boom failed: disk on fire at /secret/place",
                                        "WARN GET /boom -> 500", "WARN POST /up -> 400", "WARN POST /up -> 499",
                                        "WARN PUT /up -> 404"}));

    // Only what answers from memory is answered on the server's event thread; a
    // refusal of authentication or an unknown route needs nothing else either.
    EXPECT_TRUE(p.answersAtOnce(request("GET", "/memory")));
    EXPECT_TRUE(p.answersAtOnce(request("GET", "/nowhere")));
    // The same request gets true from the locked pipeline below: there it ends with the missing
    // password and never comes to the file.
    EXPECT_FALSE(p.answersAtOnce(request("GET", "/files/a.jpg")));
    EXPECT_FALSE(p.answersAtOnce(request("POST", "/up")));
    const RequestPipeline locked = pipeline({"Desk", "u", "pw", true});
    EXPECT_TRUE(locked.answersAtOnce(request("GET", "/files/a.jpg")));
}

class UploadLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        Log::instance().clear();
        // Runs before each file operation. An errno returned here makes that operation fail;
        // nullopt lets it go ahead. The flag is read at each call, so a test can switch the
        // failure on and off between two uploads.
        m_ops->before = [this](const test::RecordingFileOps::Call &c) -> std::optional<int> {
            if (m_failPlace && c.op == QLatin1String("place"))
                return EIO;
            return std::nullopt;
        };
        m_inbox = std::make_shared<Inbox>(m_tmp.path());
        auto place = std::make_shared<UploadPlace>(UploadPlace{m_inbox, m_ops, std::make_shared<UploadLocks>()});
        auto router = std::make_shared<http::Router>();
        addUploadRoutes(*router, place);
        m_pipeline = std::make_unique<RequestPipeline>(Access{"Desk", "u", "", false}, router);
    }

    // Sends one upload through the whole pipeline, then writes the status into the list of file
    // operations. That puts the answer in the same sequence as the disk work, so a test can check
    // which came first.
    http::Response post(QList<std::pair<QString, QString>> query, http::RequestBody &body) {
        http::Response answer = http::serveWhole(*m_pipeline, request("POST", "/api/upload", std::move(query)), body);
        m_ops->mark(QString::number(answer.status));
        return answer;
    }
    QString inboxPath(const QString &name) const { return m_tmp.path() + "/Murnavelle Inbox/" + name; }
    // The partials lie beside the inbox folder and not in it, so an unfinished upload is not found
    // among the received files.
    QString partialsPath() const { return m_tmp.path() + "/.murnavelle-partials"; }

    // Declared first and therefore destroyed last: the inbox and the pipeline, which work in this
    // folder, are gone before it is deleted.
    QTemporaryDir m_tmp;
    std::shared_ptr<test::RecordingFileOps> m_ops = std::make_shared<test::RecordingFileOps>();
    bool m_failPlace = false;
    std::shared_ptr<Inbox> m_inbox;
    std::unique_ptr<RequestPipeline> m_pipeline;
};

TEST_F(UploadLogicTest, A201OnlyAfterTheDataAndTheNameAreOnDisk) {
    http::BufferBody plainBody("plain bytes");
    EXPECT_EQ(post({{"path", "2024/a.jpg"}}, plainBody).status, 201);
    // The data is synced before the file gets its name, and the folder after it. A 201 given any
    // earlier could tell the sender to forget a file that a power cut still takes away.
    EXPECT_EQ(m_ops->lines(), (QStringList{"syncData a.jpg", "place a.jpg", "syncFolder", "201"}));

    m_ops->clear();
    http::BufferBody whole("resumable bytes");
    // The total is the length of the body, 15 bytes, so this single request completes the upload.
    // Without an offset it starts at 0.
    EXPECT_EQ(post({{"path", "b.jpg"}, {"uploadId", "id-000001"}, {"total", "15"}}, whole).bodyText(),
              R"({"path":"b.jpg","size":15})");
    EXPECT_EQ(m_ops->lines(), (QStringList{"syncData b.jpg", "place b.jpg", "syncFolder", "201"}));
    EXPECT_EQ(test::readFile(inboxPath("2024/a.jpg")), "plain bytes");
    EXPECT_EQ(test::readFile(inboxPath("b.jpg")), "resumable bytes");
    // Both ways of uploading leave nothing behind once the file has its name.
    EXPECT_TRUE(test::snapshot(partialsPath()).isEmpty());
}

TEST_F(UploadLogicTest, AFailedCompletionKeepsThePartial) {
    m_failPlace = true;
    http::BufferBody first("12345");
    const http::Response answer = post({{"path", "c.jpg"}, {"uploadId", "id-000002"}, {"total", "5"}}, first);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.bodyText(), "Internal Server Error");
    // All the bytes had arrived and only the naming failed, so the partial stays under its upload
    // id and nothing has to be sent again.
    EXPECT_EQ(test::readFile(partialsPath() + "/id-000002"), "12345");
    EXPECT_FALSE(QFileInfo::exists(inboxPath("c.jpg")));

    // The sender resumes where the partial stands, and the next attempt completes.
    m_failPlace = false;
    // Offset and total are both 5, so there is nothing left to send; an empty body is enough to
    // try the completion again.
    http::BufferBody empty;
    EXPECT_EQ(post({{"path", "c.jpg"}, {"uploadId", "id-000002"}, {"offset", "5"}, {"total", "5"}}, empty).status,
              201);
    EXPECT_EQ(test::readFile(inboxPath("c.jpg")), "12345");
}

TEST_F(UploadLogicTest, ABodyCutShortIsNeverA201) {
    const QByteArray bytes(5000, 'x');
    // An upload without an id cannot be resumed by anyone, so its partial is removed and the
    // answer is a 500.
    CutBody plainCut(bytes, 3000);
    const http::Response plain = post({{"path", "d.jpg"}}, plainCut);
    EXPECT_EQ(plain.status, 500);
    EXPECT_FALSE(QFileInfo::exists(inboxPath("d.jpg")));
    EXPECT_TRUE(test::snapshot(partialsPath()).isEmpty()) << "the plain partial goes";
    EXPECT_TRUE(serverLog().contains(
        "ERROR receive of d.jpg failed: the connection ended before the whole body arrived"));

    // Here the total equals the 3000 bytes that arrive. Going by length alone the upload would be
    // complete; the cut must still leave it paused, because the sender never finished its request.
    CutBody resumableCut(bytes, 3000);
    const http::Response paused = post({{"path", "e.jpg"}, {"uploadId", "id-000003"}, {"total", "3000"}}, resumableCut);
    EXPECT_EQ(paused.status, 202) << "its bytes stay, even those that reach the total";
    EXPECT_EQ(paused.bodyText(), R"({"received":3000})");
    EXPECT_EQ(QFileInfo(partialsPath() + "/id-000003").size(), 3000);
    EXPECT_TRUE(serverLog().contains(
        "WARN upload of e.jpg paused at 3000 bytes: the connection ended before the whole body arrived"));
    // Neither of the two uploads may appear in the inbox's list.
    EXPECT_TRUE(m_inbox->newestFirst().isEmpty());
}

TEST_F(UploadLogicTest, NumbersParseStrictly) {
    http::BufferBody first("abc");
    // The bytes are kept and the upload stays open, as if no total had been given.
    EXPECT_EQ(post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"total", "3x"}}, first).bodyText(),
              R"({"received":3})")
        << "a total that is not a number never completes";
    // The partial holds 3 bytes, so a lenient parser would read "3.0", "+3", " 3", "3 " or "0x3"
    // as the right offset and append. An empty offset is an error too and does not count as left
    // out, and the long run of nines is more than 64 bits can hold.
    for (const char *offset : {"3.0", "+3", " 3", "-1", "-3", "0x3", "", "3 ", "99999999999999999999"}) {
        http::BufferBody more("d");
        const http::Response answer =
            post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"offset", offset}, {"total", "4"}}, more);
        EXPECT_EQ(answer.status, 400) << "offset \"" << offset << '"';
        EXPECT_EQ(answer.bodyText(), "Bad Request") << offset;
    }
    EXPECT_EQ(QFileInfo(partialsPath() + "/id-000004").size(), 3) << "no refused request touched the partial";
    // Offset 3 is the size of the partial, and one more byte reaches the total of 4. This also
    // proves that the refusals did not spoil the upload.
    http::BufferBody last("d");
    EXPECT_EQ(post({{"path", "f.jpg"}, {"uploadId", "id-000004"}, {"offset", "3"}, {"total", "4"}}, last).status,
              201);
    EXPECT_EQ(test::readFile(inboxPath("f.jpg")), "abcd");
}

TEST_F(UploadLogicTest, StalePlainPartialsGoUnlessHeld) {
    const QString partials = partialsPath();
    // Three files, one for each fate: a plain partial nobody holds goes, a plain one that is
    // locked stays, and one with an upload id stays because its sender may come back.
    test::writeRandomFile(partials + "/plain-0000abcd.part", 10);
    test::writeRandomFile(partials + "/plain-held.part", 10);
    test::writeRandomFile(partials + "/id-000005", 10);
    UniqueFd held(::open(QFile::encodeName(partials + "/plain-held.part").constData(), O_RDONLY | O_CLOEXEC));
    // A flock belongs to the open file and not to the process, so this lock also stops the
    // cleaning done from the same process. `held` has to stay open until the cleaning is over.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    removeAbandonedPlainUploads(partials);
    EXPECT_EQ(test::snapshot(partials).keys(), (QStringList{"id-000005", "plain-held.part"}));
}

} // namespace

namespace {

// A body lands byte for byte whatever pieces it comes in: first through a small
// buffer, then, once it grows past that, a large one. Large buffers are bounded
// across every upload; bodies beyond the bound still land whole, and small bodies
// never take one.
TEST(BodyFileBuffers, EveryByteLandsAndLargeBuffersAreBounded) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The BodyFile is given only the bare descriptor, so `fd` comes before `file` and is closed
    // after it. The file sits behind a pointer so that its address stays the same when a Body
    // moves in the vector, which matters to a sink bound to it.
    struct Body {
        UniqueFd fd;
        std::unique_ptr<BodyFile> file;
        http::RequestBody::Sink sink;
        QByteArray bytes;
    };
    const auto open = [&](int i, qsizetype size) {
        Body body;
        body.fd.reset(::open(QFile::encodeName(dir.filePath(QString::number(i))).constData(),
                             O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(body.fd.valid());
        body.file = std::make_unique<BodyFile>(body.fd.get());
        body.sink = body.file->sink();
        body.bytes.resize(size);
        // Seeded with the body's number: the contents differ from body to body but are the same in
        // every run.
        QRandomGenerator random{quint32(i)};
        for (char &c : body.bytes)
            c = char(random.generate());
        return body;
    };
    // Pieces of very different sizes, taken in turn, so that they fall across the edges of the
    // buffers in many ways.
    const qsizetype pieces[] = {1, 1000, 65535, 70000, 4096, 300000};
    const auto send = [&](Body &body) {
        // The step uses the piece just sent and then moves on to the next, and the last piece is
        // trimmed to what is left. A body of 65536 bytes goes out as 1, 1000 and 64535.
        for (qsizetype at = 0, n = 0; at < body.bytes.size(); at += pieces[n++ % std::size(pieces)])
            ASSERT_TRUE(body.sink(QByteArrayView(body.bytes).sliced(
                at, std::min(pieces[n % std::size(pieces)], body.bytes.size() - at))));
    };

    std::vector<Body> bodies;
    // An empty body, a tiny one and the two sizes around 64 KiB; 65536 bytes must still fit
    // without a large buffer.
    for (const qsizetype size : {0, 10, 65535, 65536}) {
        bodies.push_back(open(int(bodies.size()), size));
        send(bodies.back());
    }
    EXPECT_EQ(BodyFile::largeBuffersHeld(), 0) << "a body within its first piece takes no large buffer";
    // Four bodies more than there are large buffers, none of them flushed, so all of them want one
    // at the same time. The last four have to manage without.
    for (int i = 0; i < BodyFile::kLargeBufferLimit + 4; ++i) {
        bodies.push_back(open(int(bodies.size()), 200000 + i * 37));
        send(bodies.back());
    }
    EXPECT_EQ(BodyFile::largeBuffersHeld(), BodyFile::kLargeBufferLimit);

    for (Body &body : bodies) {
        // `written` is read after the flush, when the bytes still waiting in a buffer have gone to
        // the descriptor too.
        EXPECT_TRUE(body.file->flush());
        EXPECT_EQ(body.file->written(), body.bytes.size());
    }
    EXPECT_EQ(BodyFile::largeBuffersHeld(), 0) << "flushed bodies give their buffers back";
    // The files are read while their descriptors are still open; the flush alone must have handed
    // every byte to the system.
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(test::readFile(dir.filePath(QString::number(i))), bodies[i].bytes) << "body " << i;
}

TEST(ChooseRange, OneRangeOfBytesOrTheWholeFile) {
    using Kind = http::RangeChoice::Kind;
    constexpr qint64 kSize = 1000000;
    // `first` and `length` count only for a part; in the other rows they are 0 and not compared.
    // The last byte is number 999999, so bytes=999990-2000000 is clamped to 999990-999999, which
    // is 10 bytes, and bytes=-500 starts at 1000000 - 500 = 999500. A start of 1000000 is already
    // past the end, and a number too large to hold counts as past the end as well, whether it is
    // the start or the last byte.
    const struct {
        std::optional<QByteArray> header;
        Kind kind;
        qint64 first;
        qint64 length;
    } cases[] = {
        {std::nullopt, Kind::whole, 0, 0},
        {"bytes=0-99", Kind::part, 0, 100},
        {"bytes=100-199", Kind::part, 100, 100},
        {"bytes=999990-2000000", Kind::part, 999990, 10}, // the end clamped to the file
        {"bytes=0-99999999999999999999999", Kind::part, 0, kSize},
        {"bytes=999999-", Kind::part, 999999, 1},
        {"bytes=-500", Kind::part, 999500, 500},
        {"bytes=-2000000", Kind::part, 0, kSize},
        {"BYTES = 10-19 ", Kind::part, 10, 10},
        {"bytes=2000000-", Kind::unsatisfiable, 0, 0},
        {"bytes=1000000-1000005", Kind::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999-", Kind::unsatisfiable, 0, 0},
        {"bytes=-0", Kind::unsatisfiable, 0, 0},
        // Several ranges, another unit or a header that does not parse: the whole file.
        {"bytes=0-,0-", Kind::whole, 0, 0},
        {"bytes=0-1, 5-6", Kind::whole, 0, 0},
        {"bytes=5-1", Kind::whole, 0, 0},
        {"bytes=abc", Kind::whole, 0, 0},
        {"bytes=1-2-3", Kind::whole, 0, 0},
        {"bytes=", Kind::whole, 0, 0},
        {"bytes=-", Kind::whole, 0, 0},
        {"bytes=+1-2", Kind::whole, 0, 0},
        {"items=0-1", Kind::whole, 0, 0},
        {"0-1", Kind::whole, 0, 0},
    };
    for (const auto &c : cases) {
        const http::RangeChoice choice = http::chooseRange(c.header, kSize);
        const std::string label = c.header ? c.header->toStdString() : "(none)";
        EXPECT_EQ(choice.kind, c.kind) << label;
        if (c.kind == Kind::part) {
            EXPECT_EQ(choice.first, c.first) << label;
            EXPECT_EQ(choice.length, c.length) << label;
        }
    }
    // Nothing of an empty file can be sent.
    EXPECT_EQ(http::chooseRange(QByteArray("bytes=0-"), 0).kind, Kind::unsatisfiable);
    EXPECT_EQ(http::chooseRange(QByteArray("bytes=-5"), 0).kind, Kind::unsatisfiable);
    // Without a header an empty file is still sent whole, as a body of no bytes, and is not an
    // error.
    EXPECT_EQ(http::chooseRange(std::nullopt, 0).kind, Kind::whole);
}

TEST(PathLimits, WhatTheInboxCouldNotServeBack) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const InboxRoot root(QFile::encodeName(tmp.path()));
    // The result is empty when the path is within the limits and otherwise the reason as text.
    EXPECT_FALSE(pathBeyondLimits(root, "2024/05/a.jpg"));
    EXPECT_FALSE(pathBeyondLimits(root, QString(255, 'n')));
    EXPECT_TRUE(pathBeyondLimits(root, "2024/" + QString(256, 'n')));
    // The limit is on bytes: 128 "é" take 256.
    EXPECT_TRUE(pathBeyondLimits(root, QString(128, QChar(0xe9))));
    QStringList deep;
    // Each folder is 9 characters and a slash, so the path is 480 * 10 + 5 = 4805 bytes, above the
    // 4096 that Linux takes, while no single name comes near 255. The first 100 folders make only
    // 1005 bytes and pass.
    for (int i = 0; i < 480; ++i)
        deep << QStringLiteral("folder%1").arg(i, 3, 10, QLatin1Char('0'));
    const std::optional<QString> tooDeep = pathBeyondLimits(root, deep.join('/') + "/a.jpg");
    ASSERT_TRUE(tooDeep);
    EXPECT_TRUE(tooDeep->startsWith("path too long")) << tooDeep->toStdString();
    EXPECT_FALSE(pathBeyondLimits(root, deep.mid(0, 100).join('/') + "/a.jpg"));
}

// Folders nested `depth` deep below `folder`, made one at a time: their whole path
// is longer than the system takes.
void makeDeepFolders(const QString &folder, int depth) {
    UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Each step names a single folder relative to the one just opened, so no call sees the whole
    // path: 480 times 22 bytes make 10560, far above the limit for one path.
    for (int i = 0; i < depth && dir.valid(); ++i) {
        ASSERT_EQ(::mkdirat(dir.get(), "folder-of-some-length", 0755), 0);
        // The new folder is opened through the old descriptor before `reset` closes that one.
        dir.reset(::openat(dir.get(), "folder-of-some-length", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(dir.valid());
    // A file at the very bottom: a scan cannot list it by path, and a clearing has to get down to
    // it before the folders can go.
    const int fd = ::openat(dir.get(), "lost.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(InboxUpkeep, AnUnreadableFolderIsPassedOverAndAStuckDeleteKeepsItsEntry) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    Log::instance().clear();
    Inbox inbox(tmp.path());
    const QString folder = inbox.folder();
    test::writeRandomFile(folder + "/a.jpg", 10);
    // Made between a.jpg and the zz folder, so that the scan meets files outside the deep branch
    // which it must still find.
    makeDeepFolders(folder, 480);
    test::writeRandomFile(folder + "/zz/b.jpg", 10);
    test::writeRandomFile(folder + "/zz/c.jpg", 10);
    inbox.rescan();
    QStringList paths;
    for (const ReceivedFile &f : inbox.newestFirst())
        paths << f.path;
    // Sorted because the order of newestFirst follows the times of the files, which are nearly the
    // same here. The file at the bottom of the deep folders is missing from the list.
    paths.sort();
    EXPECT_EQ(paths, (QStringList{"a.jpg", "zz/b.jpg", "zz/c.jpg"})) << "the walk goes on past the deep folder";
    // One line for the whole scan, not one for each folder it could not read.
    EXPECT_EQ(serverLog().filter("inbox scan").size(), 1);
    EXPECT_TRUE(serverLog().first().startsWith("WARN inbox scan skipped 1 folder")) << serverLog().join('\n').toStdString();

    // An entry whose file cannot be deleted stays, and the caller is told.
    inbox.record(ReceivedFile{"zz", folder + "/zz", 0, QDateTime::currentDateTime(), "a device"});
    EXPECT_THROW(inbox.remove(folder + "/zz"), FileSystemError);
    // Three entries from the scan and the one just recorded. The failed removal took none away.
    EXPECT_EQ(inbox.count(), 4);
    // A file already gone just loses its entry.
    ASSERT_TRUE(QFile::remove(folder + "/a.jpg"));
    // The aim, a file that is no longer there, is already met, so this is no error: 4 entries
    // become 3.
    inbox.remove(folder + "/a.jpg");
    EXPECT_EQ(inbox.count(), 3);
    // Deleted while in use: made again at the next use.
    inbox.clear(); // the deep folders too, which no path reaches
    // Possible only after the clearing above, because Qt removes by whole paths and would fail on
    // the deep folders.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // Asking for the folder is enough to make it again, so callers need not check that it exists.
    // The same holds for the partials folder below.
    EXPECT_EQ(inbox.folder(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    ASSERT_TRUE(QDir(inbox.partialsFolder()).removeRecursively());
    EXPECT_TRUE(QFileInfo(inbox.partialsFolder()).isDir());
}

TEST(InboxUpkeep, ClearingReachesFoldersTooDeepForAPath) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    Inbox inbox(tmp.path());
    makeDeepFolders(inbox.folder(), 480);
    inbox.clear();
    // The folder itself stays and only its contents go, down to the file at the bottom.
    EXPECT_TRUE(QDir(inbox.folder()).isEmpty());
}

// Only an entry for the list; no file is written, which the cache does not mind because the page
// is built from the entries.
ReceivedFile receivedAt(const QString &folder, const QString &name) {
    return ReceivedFile{name, folder + QLatin1Char('/') + name, 3, QDateTime::currentDateTime(),
                        QStringLiteral("a phone")};
}

// A crowd asking at once shares one page per state of the inbox: those that come
// while the first is made wait for it; a change of the inbox makes the next one new,
// and while that is made the others get the page before it at once; a builder that
// fails leaves nobody waiting and the next request tries again.
TEST(InboxPageCache, OnePagePerChangeOfTheInbox) {
    QTemporaryDir tmp;
    Inbox inbox(tmp.path());
    inbox.record(receivedAt(tmp.path(), QStringLiteral("first.jpg")));
    std::atomic<int> made{0};
    // Both flags are taken with `exchange(false)`, so each acts on a single build, even with many
    // threads asking.
    std::atomic<bool> failNext{false};
    // When set, the next build tells it has begun and waits for the go-ahead.
    std::atomic<bool> holdNext{false};
    // Each promise can be fulfilled only once, which is enough because a single build is held in
    // this test.
    std::promise<void> begun;
    std::promise<void> goAhead;
    PageCache pages(
        [&](const InboxPage &page) {
            // Counted before anything can fail, so a build that throws is counted too.
            ++made;
            if (holdNext.exchange(false)) {
                begun.set_value();
                goAhead.get_future().wait();
            }
            if (failNext.exchange(false))
                throw std::runtime_error("the page could not be made");
            QStringList names;
            for (const QVariant &entry : page.entries)
                names << entry.toMap().value(QStringLiteral("path")).toString();
            // The page is just the computer's name and the paths in their order, so its text tells
            // exactly which state of the inbox it was made from.
            return (page.name + QLatin1Char(':') + names.join(QLatin1Char(','))).toUtf8();
        },
        QStringLiteral("Desk"), QStringLiteral("linux"));

    // 16 threads, 50 requests each: the pages they got, by their text.
    const auto crowd = [&] {
        std::mutex mutex;
        std::set<QByteArray> seen;
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    // The page is fetched outside the lock, so the calls to the cache really
                    // overlap. The mutex guards only the set of pages seen.
                    const std::shared_ptr<const PageCache::Page> page = pages.current(inbox);
                    std::lock_guard lock(mutex);
                    seen.insert(page->html);
                }
            });
        for (std::thread &t : threads)
            t.join();
        return seen;
    };
    EXPECT_EQ(crowd(), std::set<QByteArray>{"Desk:first.jpg"});
    // 800 requests, 16 threads with 50 each, and one build: the threads that came during it waited
    // for its result.
    EXPECT_EQ(made, 1);
    const std::shared_ptr<const PageCache::Page> first = pages.current(inbox);
    // This compares pointers: the second call returns the same object, not an equal copy.
    EXPECT_EQ(pages.current(inbox), first); // the very same bytes
    EXPECT_EQ(first->generation, inbox.generation());
    EXPECT_EQ(first->gzipped, http::gzip("Desk:first.jpg"));
    EXPECT_FALSE(first->gzipped.isEmpty());

    // While one request makes the new page, the others get the old one at once.
    inbox.record(receivedAt(tmp.path(), QStringLiteral("second.jpg")));
    // Set before the thread starts, so the build it triggers is sure to be the one that is held.
    holdNext = true;
    std::thread maker([&] { EXPECT_EQ(pages.current(inbox)->html, "Desk:second.jpg,first.jpg"); });
    // From here the maker is known to be inside the builder, so the crowd that follows surely
    // arrives while the new page is being made.
    begun.get_future().wait();
    // The go-ahead comes only after this crowd has finished. If a request waited for the new page
    // instead of taking the old one, the test would hang here.
    EXPECT_EQ(crowd(), std::set<QByteArray>{"Desk:first.jpg"});
    goAhead.set_value();
    maker.join();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(crowd(), std::set<QByteArray>{"Desk:second.jpg,first.jpg"});
    EXPECT_EQ(made, 2);

    inbox.remove(tmp.path() + QStringLiteral("/second.jpg")); // already gone: the entry goes
    failNext = true;
    // The failure reaches the request that made the page. It must also release the builder's role,
    // or the next call would wait for ever or be served the outdated page.
    EXPECT_THROW(pages.current(inbox), std::runtime_error);
    EXPECT_EQ(pages.current(inbox)->html, "Desk:first.jpg");
    EXPECT_EQ(crowd(), std::set<QByteArray>{"Desk:first.jpg"});
    // One build for the first state, one for the second, the failed one and its repetition. The
    // text is the first page's again, but the inbox has changed twice since, so it had to be made
    // anew.
    EXPECT_EQ(made, 4);
}

} // namespace

// The free name of an upload, found by trying the names in turn: the folder is read
// once and then only again when something other than the uploads changed it.
TEST(ClaimFreeName, ReadsAFolderOnceAndNeverReplacesAName) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString inbox = tmp.filePath("inbox");
    const QString partials = tmp.filePath("partials");
    QDir().mkpath(inbox);
    QDir().mkpath(partials);
    // Enough names that reading the folder anew for every upload would be costly.
    for (int i = 0; i < 2000; ++i)
        test::writeRandomFile(QStringLiteral("%1/f%2.bin").arg(inbox).arg(i, 4, 10, QLatin1Char('0')), 1, quint32(i));
    // The second file differs from "a (2).jpg" only in case. The contents are kept so that the end
    // of the test can show that neither was replaced.
    const QMap<QString, QByteArray> existing{{"a.jpg", test::writeRandomFile(inbox + "/a.jpg", 10, 1)},
                                             {"A (2).JPG", test::writeRandomFile(inbox + "/A (2).JPG", 10, 2)}};
    const UniqueFd inboxFd(::open(QFile::encodeName(inbox).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd partialsFd(::open(QFile::encodeName(partials).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::RecordingFileOps ops;
    UploadLocks locks;
    int uploads = 0;
    // Makes a fresh partial of 5 bytes under a name of its own, moves it into the inbox as `base`
    // or the next free number, and returns the name it got.
    const auto claim = [&](const QString &base) {
        const QString partial = QStringLiteral("upload-%1").arg(++uploads);
        test::writeRandomFile(partials + '/' + partial, 5, quint32(uploads));
        int osCode = 0;
        const QString landed =
            claimFreeName(ops, locks, partialsFd.get(), QFile::encodeName(partial), inboxFd.get(), base, &osCode);
        EXPECT_EQ(osCode, 0);
        return landed;
    };
    // A folder is read for good once its last change is in the past of the clock's
    // tick; one changed within the current tick is read again at the next upload.
    // The steps below begin after such a tick, so each reading counts once.
    const auto nextTick = [&] {
        struct stat st {};
        ASSERT_EQ(::fstat(inboxFd.get(), &st), 0);
        // Waits until the coarse clock is strictly later than the folder's last change; the
        // nanoseconds decide only when the seconds are equal.
        timespec now{};
        do
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        while (now.tv_sec < st.st_mtim.tv_sec || (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec <= st.st_mtim.tv_nsec));
    };

    // Taken ignoring case, as before.
    nextTick();
    // a.jpg is taken, and "a (2).jpg" is taken by "A (2).JPG", so 3 is the first free number.
    EXPECT_EQ(claim("a.jpg"), "a (3).jpg");
    // A single attempt to rename: the taken names were passed over from the list kept in memory,
    // without trying them on disk.
    EXPECT_EQ(ops.lines().filter("place"), (QStringList{"place a (3).jpg"}));
    // The uploads' own names must be added to the kept list, or each round would need a new
    // reading. The first gets b.jpg itself, the last b (20).jpg.
    for (int n = 1; n <= 20; ++n)
        EXPECT_EQ(claim("b.jpg"), numberedName("b.jpg", n));
    EXPECT_EQ(locks.names.listings(), 1) << "one reading of the folder for 21 uploads";

    // Another program names a file in the folder: it is read again.
    nextTick();
    // The tick before this gives the folder a time of change other than the one left by the last
    // upload, which is how the stranger's file is noticed. The tick after it makes the new reading
    // count for good.
    test::writeRandomFile(inbox + "/C.JPG", 10, 3);
    nextTick();
    EXPECT_EQ(claim("c.jpg"), "c (2).jpg");
    EXPECT_EQ(locks.names.listings(), 2);

    // One makes the very name between the reading and the rename: the rename refuses
    // to replace it and the next number is taken.
    ops.clear();
    // Writes d.jpg at the last moment, just before the rename to that name, and then lets the real
    // rename run into it.
    ops.before = [&](const test::RecordingFileOps::Call &c) -> std::optional<int> {
        if (c.op == QLatin1String("place") && c.to == QLatin1String("d.jpg"))
            test::writeRandomFile(inbox + "/d.jpg", 10, 4);
        return std::nullopt;
    };
    EXPECT_EQ(claim("d.jpg"), "d (2).jpg");
    EXPECT_EQ(ops.lines().filter("place"), (QStringList{"place d.jpg", "place d (2).jpg"}));
    // 10 bytes is the other program's file; the upload has only 5, so it did not overwrite it.
    EXPECT_EQ(test::readFile(inbox + "/d.jpg").size(), 10);
    nextTick();
    // Both d.jpg and d (2).jpg are found in the new reading, so 3 is chosen at once and the hook
    // above, which waits for d.jpg, does not act again.
    EXPECT_EQ(claim("d.jpg"), "d (3).jpg");
    EXPECT_EQ(locks.names.listings(), 3) << "what was kept is read again once another program was seen";

    for (auto it = existing.begin(); it != existing.end(); ++it)
        EXPECT_EQ(test::readFile(inbox + '/' + it.key()), it.value()) << it.key().toStdString();
    // The 2000 files, the two existing ones, a (3).jpg, the twenty called b, C.JPG with c (2).jpg,
    // and three called d: 2028 in all, so no upload was lost and none replaced another.
    EXPECT_EQ(QDir(inbox).entryList(QDir::Files).size(), 2000 + 2 + 1 + 20 + 2 + 3);
}
