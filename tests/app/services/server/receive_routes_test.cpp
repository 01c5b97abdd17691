// The receive server on loopback, read-only side: the route table, compression,
// ranges, authentication, the path sanitiser and links in the inbox, and the
// server's start, stop and inbox list.

#include "raw_http.h"
#include "server_rig.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace mv;
using namespace mv::test;

namespace {

// Peak resident memory of this process in kB. A line such as "VmHWM:   5120 kB" loses its
// six-character label, is trimmed, and its first word gives 5120. Without such a line the result
// is 0.
long vmHwmKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// utimes takes the access time first and the modification time second. Both get the same whole
// second, so a test can predict the date shown and the order of the inbox list.
void setModified(const QString &path, qint64 secondsSinceEpoch) {
    const struct timeval times[2] = {{secondsSinceEpoch, 0}, {secondsSinceEpoch, 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

// A page builder that flattens what the server hands it into one line of text, so that RouteTable
// can compare the whole body. Entries are joined by semicolons, and each shows path, size, date
// and image flag, as in photo.jpg|2048|date|1.
QByteArray page(const server::InboxPage &page) {
    QStringList rows;
    for (const QVariant &entry : page.entries) {
        const QVariantMap map = entry.toMap();
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(map["path"].toString())
                    .arg(map["size"].toLongLong())
                    .arg(map["modified"].toString())
                    .arg(map["isImage"].toBool());
    }
    return QStringLiteral("<p>%1 %2 %3 [%4]</p>")
        .arg(page.name, page.platform)
        .arg(page.totalSize)
        .arg(rows.join(QLatin1Char(';')))
        .toUtf8();
}

TEST(ReceiveRoutes, RouteTable) {
    // The rig starts by hand here, so that the page builder, the file and its date are in place
    // before the start scans the inbox. That scan is what makes /api/count answer 1.
    ServerRig rig(ServerRig::unstarted());
    rig.server().setPageBuilder(page);
    writeRandomFile(rig.inbox("photo.jpg"), 2048, 1);
    setModified(rig.inbox("photo.jpg"), 1709820300); // 2024-03-07
    rig.start(ServerRig::openOptions());
    // The start writes its own "listening" line to the log. Clearing it here leaves just the lines
    // of the requests below, which are compared as a complete list at the end.
    Log::instance().clear();

    // This is the date of photo.jpg as set above, not the current day. It is read back from the
    // file and formatted by shortTime, because the text depends on the local time zone.
    const QString today = shortTime(QFileInfo(rig.inbox("photo.jpg")).lastModified());
    // One row per request, with the exact answer expected. The hash row with size=1 names a file
    // of 2048 bytes: the sizes differ, so the answer gives the real size and no digest. A known
    // path with the wrong method gets the same 404 as an unknown path.
    const struct {
        const char *method;
        const char *path;
        int status;
        const char *type;
        QByteArray body;
    } rows[] = {
        {"GET", "/", 200, "text/html; charset=utf-8",
         QStringLiteral("<p>Desk linux 2048 [photo.jpg|2048|%1|1]</p>").arg(today).toUtf8()},
        {"GET", "/api/hello", 200, "application/json",
         R"({"name":"Desk","platform":"linux","app":"Murnavelle","version":1,"library":false})"},
        {"GET", "/api/count", 200, "application/json", R"({"count":1})"},
        {"GET", "/api/exists?path=PHOTO.JPG", 200, "text/plain; charset=utf-8", "1"},
        {"GET", "/api/exists?path=other.jpg", 404, "text/plain; charset=utf-8", "0"},
        {"GET", "/api/exists", 400, "text/plain; charset=utf-8", "Bad Request"},
        {"GET", "/api/hash?path=photo.jpg&size=1", 200, "application/json", R"({"size":2048})"},
        {"GET", "/api/hash?path=gone.jpg", 404, "application/json", R"({"error":"not found"})"},
        {"GET", "/api/upload/status?uploadId=abcdefgh", 200, "application/json", R"({"received":0})"},
        {"GET", "/files/gone.jpg", 404, "text/plain; charset=utf-8", "Not found"},
        {"GET", "/nowhere?x=1", 404, "text/plain; charset=utf-8", "Route not found"},
        {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "Route not found"},
        {"PUT", "/api/upload?path=a.jpg", 404, "text/plain; charset=utf-8", "Route not found"},
        {"DELETE", "/files/photo.jpg", 404, "text/plain; charset=utf-8", "Route not found"},
        {"POST", "/api/hello", 404, "text/plain; charset=utf-8", "Route not found"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const CurlAnswer get = rig.curl(QString::fromUtf8(row.path), {"-X", row.method});
        EXPECT_EQ(get.status, row.status);
        EXPECT_EQ(get.header("Content-Type"), QByteArray(row.type));
        EXPECT_EQ(get.body, row.body);
        if (QByteArray(row.method) != "GET")
            continue;
        // HEAD: the same status and headers, and nothing after them on the connection.
        RawHttp http(quint16(rig.server().port()));
        http.send("HEAD " + QByteArray(row.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // A HEAD answer announces the length of the body a GET would bring but carries no body, so
        // the reader must be told not to wait for one.
        const std::optional<RawAnswer> head = http.read(/*head=*/true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, row.status);
        EXPECT_EQ(head->header("Content-Type"), QByteArray(row.type));
        EXPECT_EQ(head->header("Content-Length"), QByteArray::number(row.body.size()));
        // This second request on the same connection proves that HEAD sent no body. Stray bytes
        // would come before this answer, and the reader would take them for its start.
        http.send("GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::optional<RawAnswer> next = http.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, R"({"count":1})");
    }
    // Each refusal once for GET and once for HEAD; quiet 404s for /api/exists and the icon.
    EXPECT_EQ(serverLog(), (QStringList{"WARN GET /api/exists -> 400", "WARN HEAD /api/exists -> 400",
                                        "WARN GET /api/hash -> 404", "WARN HEAD /api/hash -> 404",
                                        "WARN GET /files/gone.jpg -> 404", "WARN HEAD /files/gone.jpg -> 404",
                                        "WARN GET /nowhere -> 404", "WARN HEAD /nowhere -> 404",
                                        "WARN PUT /api/upload -> 404", "WARN DELETE /files/photo.jpg -> 404",
                                        "WARN POST /api/hello -> 404"}));

    // Without a page builder, / is a route like any unknown one.
    ServerRig bare;
    EXPECT_EQ(bare.curl("/").body, "Route not found");
}

TEST(ReceiveRoutes, CompressionRangesAndUnreadBodies) {
    ServerRig rig;
    const QByteArray photo = writeRandomFile(rig.inbox("2024/photo.jpg"), 300000, 2);
    writeRandomFile(rig.inbox("notes.txt"), 1000, 3);

    // With --compressed, curl offers compression and also unpacks the answer. The header therefore
    // still shows gzip while the body can be compared as plain JSON.
    const CurlAnswer hello = rig.curl("/api/hello", {"--compressed"});
    EXPECT_EQ(hello.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(hello.body.startsWith(R"({"name":"Desk")"));
    // Received files go out as they are even to a client that accepts gzip, the text file
    // included. Content-Length is then the size of the file itself.
    for (const char *file : {"/files/2024/photo.jpg", "/files/notes.txt"}) {
        const CurlAnswer whole = rig.curl(file, {"--compressed"});
        EXPECT_EQ(whole.status, 200) << file;
        EXPECT_FALSE(whole.header("Content-Encoding")) << file;
        EXPECT_EQ(whole.header("Content-Length"), QByteArray::number(whole.body.size())) << file;
    }
    // Both ends of a byte range are included, so 100-199 is 100 bytes, the same as mid(100, 100).
    const CurlAnswer range = rig.curl("/files/2024/photo.jpg", {"-r", "100-199"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Range"), "bytes 100-199/300000");
    EXPECT_EQ(range.body, photo.mid(100, 100));

    // A body to an unknown path is read and dropped, never held. A sender that does
    // not wait for the answer reads it once its body is in, however slowly it comes
    // (here over seven seconds), as long as it keeps coming.
    const auto postZeros = [&](qint64 bytes, const QString &rate) {
        // Sends the given number of zero bytes and returns the status curl saw. Because "-T -"
        // reads a pipe, curl does not know the length and sends the body in chunks. The empty
        // Expect header makes it send at once instead of waiting for a 100 Continue. The body of
        // the answer is thrown away, so the output is the status alone.
        QProcess sender;
        sender.setStandardInputFile(QProcess::nullDevice());
        sender.start("sh", {"-c", QStringLiteral("head -c %1 /dev/zero | curl -q -s -o /dev/null -w '%{http_code}' "
                                                 "--limit-rate %2 -H 'Expect:' -T - -X POST %3")
                                  .arg(bytes)
                                  .arg(rate, rig.url("/nowhere"))});
        // No time limit, because the rate given to curl decides how long this takes: 1536 KiB at
        // 200 KiB a second is about 7.7 seconds.
        EXPECT_TRUE(sender.waitForFinished(-1));
        return sender.readAllStandardOutput();
    };
    EXPECT_EQ(postZeros(1024 * 1024, "1G"), "404");
    EXPECT_EQ(postZeros(1536 * 1024, "200K"), "404");
    // 256 MiB, more than the server drops in full: it reads and drops it for a few
    // seconds and then ends the connection if it is still coming (as on a busy
    // machine), with its memory flat either way and the server still answering.
    std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak count
    // The temporary stream above is closed at the end of its statement, so the peak has been reset
    // before this reading. The server runs inside this process while head and curl are processes
    // of their own, so the sender's memory is not counted.
    const long before = vmHwmKb();
    const QByteArray large = postZeros(268435456, "10G");
    // curl prints 000 when the connection ended before it had read a status, which is the case
    // where the server stopped dropping the body and closed.
    EXPECT_TRUE(large == "404" || large == "000") << large.constData();
    // The bound is 64 MiB, a quarter of the body, so a server that held the body in memory would
    // go far past it.
    EXPECT_LT(vmHwmKb() - before, 64 * 1024) << "kB more at the peak";
    EXPECT_EQ(rig.curl("/api/hello").status, 200);
}

TEST(ReceiveRoutes, BasicAuthenticationOnTheWire) {
    // The password itself holds a colon, so the credentials must be split at the first one:
    // "ana:s3cr:et" is user "ana" with password "s3cr:et". Port 0 lets the system pick a free
    // port.
    ServerRig rig({"Studio", "s3cr:et", 0, true, false, "ana"});
    const auto basic = [](const QByteArray &credentials) { return "Authorization: Basic " + credentials.toBase64(); };
    const struct {
        const char *what;
        QStringList args;
        int status;
    } rows[] = {
        {"no credentials", {}, 401},
        {"the scheme in lower case", {"-H", "Authorization: basic " + QByteArray("ana:s3cr:et").toBase64()}, 200},
        {"the scheme in lower case, wrong password",
         {"-H", "Authorization: basic " + QByteArray("ana:s3cr").toBase64()},
         401},
        {"wrong user", {"-H", basic("Ana:s3cr:et")}, 401},
        {"wrong password", {"-H", basic("ana:s3cr")}, 401},
        {"a password holding a colon", {"-u", "ana:s3cr:et"}, 200},
        {"blanks around the credentials", {"-H", "Authorization: Basic   " + QByteArray("ana:s3cr:et").toBase64() + " "}, 200},
    };
    for (const auto &row : rows) {
        const CurlAnswer answer = rig.curl("/files/x.jpg", row.args);
        const int status = answer.status == 404 ? 200 : answer.status; // past authentication: no such file
        EXPECT_EQ(status, row.status) << row.what;
        if (answer.status == 401) {
            EXPECT_EQ(answer.header("WWW-Authenticate"), R"(Basic realm="Murnavelle on Studio")") << row.what;
            EXPECT_EQ(answer.body, "Authentication required");
        }
    }
    // Four rows are refused: no credentials, the wrong password under either spelling of the
    // scheme, and the wrong user. Names are compared with case, so "Ana" is not "ana".
    EXPECT_EQ(serverLog().count("WARN GET /files/x.jpg -> 401"), 4);
    for (const QString &line : serverLog()) {
        // "s3cr" is the whole of the wrong password and the start of the right one, so this one
        // test finds either in plain form. The next line looks for the right credentials in their
        // encoded form.
        EXPECT_FALSE(line.contains("s3cr")) << line.toStdString();
        EXPECT_FALSE(line.contains(QByteArray("ana:s3cr:et").toBase64())) << line.toStdString();
    }

    // Required with no password: open.
    rig.start({"Studio", "", 0, true, false, "ana"});
    EXPECT_EQ(rig.curl("/api/count").status, 200);
}

TEST(ReceiveRoutes, ClientPathsStayInTheInbox) {
    ServerRig rig;
    writeRandomFile(rig.inbox("x.jpg"), 10, 1);
    writeRandomFile(rig.inbox("file"), 11, 2);
    writeRandomFile(rig.inbox("a/b"), 12, 3);
    writeRandomFile(rig.inbox("2024/a.jpg"), 13, 4);
    // The name on disk really contains "%25". The client sends "a%2525b.jpg", which decodes once
    // to this name. Decoding twice would give "a%b.jpg" and miss the file.
    writeRandomFile(rig.inbox("a%25b.jpg"), 14, 5);
    QDir().mkpath(rig.inbox("album"));

    // Each client path (as sent, percent-encoded) and where it leads: a file, a
    // folder, or nothing at all (refused with 400).
    const struct {
        // Parts that are "." or ".." are dropped, not resolved, and a backslash separates like a
        // slash. So "a%5C..%5C..%5Cb" decodes to a\..\..\b and leads to a/b, where resolving it
        // would have led to b. When no part is left, as for "%2F", the name becomes "file". A zero
        // byte or a line break in the name is refused.
        const char *sent;
        const char *target; // "" : refused
    } rows[] = {
        {"../../x.jpg", "x.jpg"},       {"%2F..%2F..%2Fx.jpg", "x.jpg"}, {".", "file"},
        {"..", "file"},                 {"%2F", "file"},                 {"a%5C..%5C..%5Cb", "a/b"},
        {"%2Fx.jpg", "x.jpg"},          {"2024%2Fa.jpg", "2024/a.jpg"},  {"a%2525b.jpg", "a%25b.jpg"},
        {"album", "album"},             {"x%00.jpg", ""},                {"x%0A.jpg", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sent);
        const QString sent = QString::fromUtf8(row.sent);
        const QString target = QString::fromUtf8(row.target);
        const bool refused = target.isEmpty();
        const bool folder = target == QLatin1String("album");

        // /files takes the path in the URL itself; an encoded "/" counts as one.
        const CurlAnswer file = rig.curl("/files/" + sent);
        // A folder has no content to send or hash, so "album" gives 404 here and for the hash
        // below, although the path itself is accepted.
        EXPECT_EQ(file.status, refused ? 400 : folder ? 404 : 200);
        if (!refused && !folder) {
            EXPECT_EQ(file.body, readFile(rig.inbox(target)));
        }

        const CurlAnswer hash = rig.curl("/api/hash?path=" + sent);
        EXPECT_EQ(hash.status, refused ? 400 : folder ? 404 : 200);
        if (!refused && !folder) {
            EXPECT_EQ(hash.body, QStringLiteral(R"({"size":%1,"blake3":"%2"})")
                                     .arg(QFileInfo(rig.inbox(target)).size())
                                     .arg(b3sum(rig.inbox(target)))
                                     .toUtf8());
        }

        const CurlAnswer exists = rig.curl("/api/exists?path=" + sent);
        // The folder counts as existing too: its name is taken, and an upload to "album" has to
        // land under another one.
        EXPECT_EQ(exists.status, refused ? 400 : 200);

        const QString source = rig.scratch("upload");
        writeRandomFile(source, 5, 9);
        const CurlAnswer upload = rig.upload("path=" + sent, source);
        EXPECT_EQ(upload.status, refused ? 400 : 201);
        if (!refused) {
            // Beside the file it names, under a free name.
            const QString landed = QString::fromUtf8(upload.body).section('"', 3, 3);
            // The landed path is the fourth piece of the answer when it is cut at its quotes.
            // Dropping the last part of both paths compares their folders: "2024" for 2024/a.jpg,
            // and empty for a file directly in the inbox.
            EXPECT_EQ(landed.section('/', 0, -2), target.section('/', 0, -2));
            EXPECT_EQ(readFile(rig.inbox(landed)), readFile(source));
            // Several rows lead to the same target, so the upload is removed to let the next row
            // start from the same inbox.
            QFile::remove(rig.inbox(landed));
        }
    }
    EXPECT_TRUE(snapshot(rig.partials()).isEmpty());
}

TEST(ReceiveRoutes, LinksOutOfTheInboxLeadNowhere) {
    ServerRig rig;
    const QString outside = rig.scratch("outside");
    writeRandomFile(outside + "/secret.jpg", 100, 1);
    const QByteArray inside = writeRandomFile(rig.inbox("x.jpg"), 50, 2);
    writeRandomFile(rig.inbox("sub/y.jpg"), 60, 3);
    // Stands for an upload that was not finished. It has to outlive both the restart and the
    // clearing of the inbox further down.
    writeRandomFile(rig.partials() + "/abcdefgh-partial", 7, 4);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/secret.jpg"), QFile::encodeName(rig.inbox("out.jpg"))), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside), QFile::encodeName(rig.inbox("outdir"))), 0);
    // Relative targets are resolved from the folder that holds the link. This one stays in the
    // inbox, while "sub/up" leads back to the inbox itself, so a scan that followed it blindly
    // would go round through sub/up/sub/up.
    ASSERT_EQ(::symlink("x.jpg", QFile::encodeName(rig.inbox("in.jpg"))), 0);
    ASSERT_EQ(::symlink("..", QFile::encodeName(rig.inbox("sub/up"))), 0); // a cycle
    const QMap<QString, qint64> outsideBefore = snapshot(outside);

    for (const char *path : {"out.jpg", "outdir/secret.jpg"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(rig.curl(QStringLiteral("/files/%1").arg(path)).status, 404);
        EXPECT_EQ(rig.curl(QStringLiteral("/api/hash?path=%1").arg(path)).status, 404);
        EXPECT_EQ(rig.curl(QStringLiteral("/api/exists?path=%1").arg(path)).body, "0");
    }
    EXPECT_EQ(rig.curl("/files/in.jpg").body, inside);
    EXPECT_EQ(rig.curl("/files/sub/up/x.jpg").body, inside) << "a link that stays inside is followed";
    EXPECT_EQ(rig.curl("/api/exists?path=IN.JPG").body, "1");
    const QString source = rig.scratch("new.jpg");
    writeRandomFile(source, 5, 9);
    EXPECT_EQ(rig.upload("path=outdir/new.jpg", source).status, 400);
    // The folder "deeper" does not exist yet, so the link has to be noticed in the part of the
    // path that does exist, before a folder is made for the upload.
    EXPECT_EQ(rig.upload("path=outdir/deeper/new.jpg", source).status, 400);
    EXPECT_EQ(snapshot(outside), outsideBefore) << "nothing made outside";

    // The rescan follows the inside links, skips the outside ones and stops at the cycle.
    rig.start(ServerRig::openOptions());
    QStringList listed;
    for (const ReceivedFile &f : rig.server().received())
        listed << f.path;
    listed.sort();
    // x.jpg can also be reached as sub/up/x.jpg, but it is listed once. The names were sorted
    // first because this check is not about the order of the list.
    EXPECT_EQ(listed, (QStringList{"in.jpg", "sub/y.jpg", "x.jpg"}));

    runSync(rig.server().clearInbox());
    EXPECT_TRUE(snapshot(rig.inbox()).isEmpty());
    EXPECT_EQ(snapshot(outside), outsideBefore) << "links go, not what they point at";
    EXPECT_EQ(snapshot(rig.partials()).keys(), QStringList{"abcdefgh-partial"});
    EXPECT_TRUE(rig.server().received().isEmpty());
}

TEST(ReceiveRoutes, HashMatchesTheReferenceTool) {
    ServerRig rig;
    // 3 MiB plus 17 bytes makes 3145745, which is not a multiple of BLAKE3's 1024-byte chunk, so
    // the digest must also cover a short last chunk.
    writeRandomFile(rig.inbox("Big.MOV"), 3 * 1024 * 1024 + 17, 5);
    // With size=0 the digest is computed although the file is larger, unlike size=1 in RouteTable,
    // which gets the size alone.
    const CurlAnswer hash = rig.curl("/api/hash?path=Big.MOV&size=0");
    EXPECT_EQ(hash.body, QStringLiteral(R"({"size":3145745,"blake3":"%1"})").arg(b3sum(rig.inbox("Big.MOV"))).toUtf8());
    EXPECT_EQ(rig.curl("/api/hash?path=big.mov").status, 404) << "the hash needs the exact name";
    EXPECT_EQ(rig.curl("/api/exists?path=big.mov").body, "1") << "the test for a name does not";
}

TEST(ReceiveRoutes, MountedRoutesComeLastAndSeeTheSharingSwitch) {
    ServerRig rig(ServerRig::unstarted());
    int mounts = 0;
    rig.server().setRouteMount([&mounts](http::Router &router, std::function<bool()> libraryShared) {
        ++mounts;
        // The handler keeps its own copy of libraryShared and calls it at each request, so the
        // answer follows the switch and not the moment the route was added.
        router.get("/api/library/albums", [libraryShared](const http::Request &, http::RequestBody &) {
            return libraryShared() ? http::Response::json(200, Json::array())
                                   : http::Response::text(403, QStringLiteral("Library sharing is off"));
        });
        // Registered under a built-in path on purpose: if mounted routes were looked up first, the
        // answer would be "mounted".
        router.get("/api/hello", [](const http::Request &, http::RequestBody &) {
            return http::Response::text(200, QStringLiteral("mounted"));
        });
    });
    ReceiveServerApi::StartOptions options = ServerRig::openOptions();
    options.librarySharing = true;
    rig.start(options);
    EXPECT_EQ(rig.curl("/api/library/albums").body, "[]");
    EXPECT_TRUE(rig.curl("/api/hello").body.endsWith(R"("library":true})")) << "the built-in route answers first";

    options.librarySharing = false;
    rig.start(options);
    EXPECT_EQ(mounts, 2) << "a new router at every start";
    // The route is still there when sharing is off and refuses with 403. A server without a mount,
    // below, does not know the path at all.
    EXPECT_EQ(rig.curl("/api/library/albums").status, 403);

    ServerRig bare;
    EXPECT_EQ(bare.curl("/api/library/albums").body, "Route not found");
}

TEST(ReceiveServerLife, StartsAndStopsRunInCallOrder) {
    ServerRig rig(ServerRig::unstarted());
    // A QCoro task begins to run when it is called, not when it is awaited, so these five calls
    // reach the server in this order before the event loop gets a turn.
    QCoro::Task<> first = rig.server().start(ServerRig::openOptions("First"));
    QCoro::Task<> stopping = rig.server().stop();
    QCoro::Task<> second = rig.server().start(ServerRig::openOptions("Second"));
    QCoro::Task<> stoppingAgain = rig.server().stop();
    QCoro::Task<> third = rig.server().start(ServerRig::openOptions("Third"));
    runSync(std::move(third));
    EXPECT_TRUE(rig.server().bound());
    EXPECT_TRUE(rig.curl("/api/hello").body.startsWith(R"({"name":"Third")"));
    // The earlier tasks are awaited only after the third server has answered. If one of the stops
    // were still waiting, it would run now and the last check would find the server unbound. A
    // task can be moved but not copied, hence the move.
    for (QCoro::Task<> *task : {&first, &stopping, &second, &stoppingAgain})
        runSync(std::move(*task));
    EXPECT_TRUE(rig.server().bound()) << "nothing queued before the last start ran after it";
}

TEST(ReceiveServerLife, ListensAndNamesItsAddress) {
    QTemporaryDir tmp;
    Log::instance().clear();
    // Bound to every interface, the server has no single address of its own, so the callback
    // supplies the one to show. The port is added once it is known.
    ReceiveServer everywhere({tmp.path(), "0.0.0.0", [] { return std::optional<QString>("192.0.2.7"); }, {}});
    runSync(everywhere.start(ServerRig::openOptions()));
    const QString url = QStringLiteral("http://192.0.2.7:%1").arg(everywhere.port());
    EXPECT_EQ(everywhere.address(), url);
    EXPECT_TRUE(serverLog().contains("INFO listening on " + url));
    runSync(everywhere.stop());
    EXPECT_FALSE(everywhere.bound());
    EXPECT_FALSE(everywhere.address());

    // With no address to show, the server still starts and listens, but address() is empty and the
    // log gives the port alone.
    ReceiveServer offline({tmp.path(), "0.0.0.0", [] { return std::optional<QString>(); }, {}});
    runSync(offline.start(ServerRig::openOptions()));
    EXPECT_FALSE(offline.address());
    EXPECT_TRUE(serverLog().contains(QStringLiteral("INFO listening on :%1").arg(offline.port())));
    runSync(offline.stop());
}

TEST(ReceiveServerLife, APortInUseFailsTheStart) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    ServerRig rig(ServerRig::unstarted());
    ReceiveServerApi::StartOptions options = ServerRig::openOptions();
    options.port = holder.serverPort();
    try {
        rig.start(options);
        // Reached only if the start did not throw. FAIL leaves the test at once, so the checks
        // below do not run on a server that should not be up.
        FAIL() << "started on a held port";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Address already in use");
    }
    EXPECT_FALSE(rig.server().bound());
    EXPECT_TRUE(serverLog().contains(
        QStringLiteral("ERROR could not bind port %1: Address already in use").arg(holder.serverPort())));

    // Nor can a second server take the port of a running one.
    rig.start(ServerRig::openOptions());
    ServerRig second(ServerRig::unstarted());
    options.port = rig.server().port();
    EXPECT_THROW(second.start(options), std::exception);
    // The failed attempt of the second server must not disturb the first, which still answers on
    // its port.
    EXPECT_EQ(rig.curl("/api/count").status, 200);
}

TEST(ReceiveServerLife, RestartsRescanAndAnnounce) {
    ServerRig rig(ServerRig::unstarted());
    writeRandomFile(rig.inbox("new.jpg"), 30, 1);
    writeRandomFile(rig.inbox("2023/old.jpg"), 10, 2);
    writeRandomFile(rig.inbox("mid.mov"), 20, 3);
    // The dates are set before the first start, since the scan reads them. They differ from the
    // order of writing, so the list can come out as new, mid, old only if it is sorted by
    // modification time.
    setModified(rig.inbox("new.jpg"), 1700000300);
    setModified(rig.inbox("2023/old.jpg"), 1700000100);
    setModified(rig.inbox("mid.mov"), 1700000200);
    QSignalSpy changed(&rig.server(), &ReceiveServerApi::receivedChanged);

    rig.start(ServerRig::openOptions("First"));
    const int firstPort = rig.server().port();
    // There is no stop in between: starting a running server has to close the old one itself,
    // which the refused connection below confirms.
    rig.start(ServerRig::openOptions("Second"));
    EXPECT_TRUE(rig.curl("/api/hello").body.startsWith(R"({"name":"Second")"));
    // curl ran and could not connect (its status 7): the first server is closed.
    const ToolRun refused = runTool(QStringLiteral("curl"), {"-q", "-s", "-o", "/dev/null",
                                                            QStringLiteral("http://127.0.0.1:%1/api/hello").arg(firstPort)});
    EXPECT_EQ(refused.exitCode, 7) << refused.why(QStringLiteral("curl")).toStdString();

    const QList<ReceivedFile> files = rig.server().received();
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].path, "new.jpg") << "newest first";
    EXPECT_EQ(files[1].path, "mid.mov");
    EXPECT_EQ(files[2].path, "2023/old.jpg");
    // Files found by a scan carry no sender, so they are shown as "earlier".
    EXPECT_EQ(files[2].from, "earlier");
    EXPECT_EQ(files[2].size, 10);
    EXPECT_EQ(files[2].absPath, rig.inbox("2023/old.jpg"));
    EXPECT_EQ(files[2].time.toSecsSinceEpoch(), 1700000100);
    // The signal may arrive after the start has finished, so events are processed until both
    // starts have been announced.
    EXPECT_TRUE(processEventsUntil([&] { return changed.count() >= 2; })) << "each rescan is announced";
}

} // namespace
