// The receive-server fixture as the tests of its clients use it: the port, the
// credentials and the name it wrote down, and its inbox in the state folder.
#include "mv_test/fixture.h"

#include "raw_http.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QString value(const char *key) { return mv::test::fixtureValue("receive-server", QString::fromLatin1(key)); }

TEST(ReceiveFixture, AnswersWithItsCredentialsAndKeepsWhatItGets) {
    const QString port = value("port");
    ASSERT_FALSE(port.isEmpty()) << "fixture did not run";
    const QByteArray credentials = (value("user") + ':' + value("password")).toUtf8().toBase64();

    mv::test::RawHttp http(quint16(port.toUInt()));
    http.send("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(http.read()->status, 401);
    http.send("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials + "\r\n\r\n");
    EXPECT_TRUE(http.read()->body.contains("\"name\":\"" + value("name").toUtf8() + "\""));

    http.send("POST /api/upload?path=fixture-check.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials +
              "\r\nContent-Length: 5\r\n\r\nhello");
    const std::optional<mv::test::RawAnswer> uploaded = http.read();
    ASSERT_TRUE(uploaded);
    const QString landed = QString::fromUtf8(uploaded->body).section('"', 3, 3);
    QFile file(mv::test::fixtureDir("receive-server") + "/Documents/Murnavelle Inbox/" + landed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    EXPECT_EQ(file.readAll(), "hello");
}

} // namespace
