// The receive server on loopback against the web pages its user opens: a Host that
// names another computer, uploads from a foreign page, and received files that a
// browser must save rather than show as the server's own pages.

#include "server_rig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

// Creates missing parent folders first, so a nested name such as sub/x.jpg works. The ASSERT
// macros leave only this helper: a failure marks the test failed, but the caller carries on. The
// file is closed on return, so its bytes are there for the next request.
void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Turns each header into two curl arguments, so {"Origin: null"} becomes -H and Origin: null. An
// empty list adds nothing. A Host given this way replaces the one curl would send itself.
QStringList headerArgs(const QList<QByteArray> &headers) {
    QStringList args;
    for (const QByteArray &header : headers)
        args << QStringLiteral("-H") << QString::fromUtf8(header);
    return args;
}

TEST(ReceiveGuard, UploadsFromPagesAndHosts) {
    ServerRig rig;
    const QString self = QStringLiteral("127.0.0.1:%1").arg(rig.server().port());
    const QString payload = rig.scratch(QStringLiteral("page.html"));
    put(payload, "<script>fetch('/api/count')</script>");

    struct Case {
        const char *what;
        QString name;
        QList<QByteArray> headers;
        int status;
    };
    // A foreign Origin or Referer under the right Host gets 403, a foreign Host 421. In the f.html
    // row Origin and Host agree with each other, so comparing the two would not catch it; only
    // checking the Host itself does.
    const std::vector<Case> cases{
        {"a foreign page's fetch", QStringLiteral("a.html"), {"Origin: http://attacker.example"}, 403},
        {"a foreign page's form, its origin hidden", QStringLiteral("b.html"), {"Origin: null"}, 403},
        {"a foreign page on this computer's other port", QStringLiteral("c.html"), {"Origin: http://127.0.0.1:1"}, 403},
        {"an old browser with only a Referer", QStringLiteral("d.html"), {"Referer: http://attacker.example/x"}, 403},
        {"a page whose name points here", QStringLiteral("e.html"),
         {"Host: attacker.example:" + QByteArray::number(rig.server().port())}, 421},
        {"the rebound page sends its own origin too", QStringLiteral("f.html"),
         {"Host: attacker.example:" + QByteArray::number(rig.server().port()),
          "Origin: http://attacker.example:" + QByteArray::number(rig.server().port())}, 421},
        {"the server's own page", QStringLiteral("own.html"), {"Origin: http://" + self.toUtf8()}, 201},
        {"the server's own page by name", QStringLiteral("own-by-name.html"),
         {"Host: localhost:" + QByteArray::number(rig.server().port()),
          "Origin: http://localhost:" + QByteArray::number(rig.server().port())}, 201},
        {"a client that sends no Origin", QStringLiteral("plain.html"), {}, 201},
    };
    // Every row uploads under its own name, so a file found in the inbox can only come from that
    // row.
    for (const Case &c : cases) {
        const CurlAnswer answer =
            rig.upload(QStringLiteral("path=") + c.name, payload, headerArgs(c.headers));
        EXPECT_EQ(answer.status, c.status) << c.what;
        // The status alone is not enough: a refused upload must leave no file either.
        EXPECT_EQ(QFile::exists(rig.inbox(c.name)), c.status == 201) << c.what;
    }
    // The program's own client, as peers send.
    EXPECT_EQ(rig.qtPost(QStringLiteral("/api/upload?path=peer.jpg"), "jpeg bytes").status, 201);
    EXPECT_TRUE(QFile::exists(rig.inbox(QStringLiteral("peer.jpg"))));

    // Reads under a foreign name are refused too, and the refusal is logged.
    EXPECT_EQ(rig.curl(QStringLiteral("/api/count"), headerArgs({"Host: attacker.example"})).status, 421);
    // plain.html was stored by the table's last row, so the 421 is about the Host and not a
    // missing file.
    EXPECT_EQ(rig.curl(QStringLiteral("/files/plain.html"), headerArgs({"Host: attacker.example"})).status, 421);
    EXPECT_EQ(rig.curl(QStringLiteral("/api/count"), headerArgs({"Host: localhost"})).status, 200);
    // Exactly one line matches: the other refusals are POSTs or ask for another path.
    EXPECT_TRUE(serverLog().filter(QStringLiteral("GET /api/count -> 421 (Host attacker.example)")).size() == 1)
        << serverLog().join(u'\n').toStdString();
}

TEST(ReceiveGuard, ReceivedFilesAreDownloadsThatNeverRun) {
    ServerRig rig;
    struct Case {
        QString name;
        QByteArray contentType;
        QByteArray disposition;
    };
    // The last row shows both forms of a name. The folder is dropped, and in the plain form each
    // byte of a non-ASCII letter, each quote and each percent sign becomes an underscore, so Ü,
    // two bytes in UTF-8, gives two. The starred form keeps the full name, percent-encoded.
    const std::vector<Case> cases{
        {QStringLiteral("x.html"), "text/html", "attachment; filename=\"x.html\"; filename*=UTF-8''x.html"},
        {QStringLiteral("drawing.svg"), "image/svg+xml",
         "attachment; filename=\"drawing.svg\"; filename*=UTF-8''drawing.svg"},
        {QStringLiteral("sub/Ünï \"q\" %;.jpg"), "image/jpeg",
         "attachment; filename=\"__n__ _q_ _;.jpg\"; filename*=UTF-8''%C3%9Cn%C3%AF%20%22q%22%20%25%3B.jpg"},
    };
    for (const Case &c : cases) {
        // The same scripted SVG goes under every name, so the expected image/jpeg must follow from
        // the extension, not the content.
        put(rig.inbox(c.name), "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
        // The slash is left unencoded so that sub/ remains a folder in the URL.
        const QString href = QStringLiteral("/files/") + QString::fromLatin1(QUrl::toPercentEncoding(c.name, "/"));
        // Asks for the whole file, then its first four bytes: a 206 answer must carry the same
        // protective headers as a 200.
        for (const QStringList &args : {QStringList{}, QStringList{QStringLiteral("-r"), QStringLiteral("0-3")}}) {
            const CurlAnswer answer = rig.curl(href, args);
            EXPECT_EQ(answer.status, args.isEmpty() ? 200 : 206) << c.name.toStdString();
            EXPECT_EQ(answer.header("Content-Type"), c.contentType) << c.name.toStdString();
            EXPECT_EQ(answer.header("Content-Disposition"), c.disposition) << c.name.toStdString();
            EXPECT_EQ(answer.header("X-Content-Type-Options"), QByteArray("nosniff")) << c.name.toStdString();
            EXPECT_EQ(answer.header("Content-Security-Policy"), QByteArray("sandbox")) << c.name.toStdString();
        }
    }
}

} // namespace
