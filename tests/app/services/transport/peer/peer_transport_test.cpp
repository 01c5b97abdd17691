// The peer destination against a receiver of the peer wire contract on loopback (a
// scripted one: the receive server's own fixture is not used here).
#include "app/core/log.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/peer/peer_resume.h"
#include "app/services/transport/peer/peer_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "../transport_env.h"
#include "fake_receiver.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;

namespace {

// Drives PeerTransport against FakeReceiver and checks both ends: the result the caller gets, and
// the requests and files the receiver saw. The receiver's own handling covers ordinary uploads,
// while hooks and scripted answers produce replies it would not give by itself. Resuming is tested
// through the tokens an upload reports, which carry the upload id and file size. Each fixture test
// has a fresh receiver and folder, but within a test requests and files pile up, so clearSeen()
// goes before a count that must be exact.
constexpr qint64 kMiB = 1 << 20;

// User and password default to empty, which makes the transport send no Authorization header.
TransferTarget peerTarget(const QString &host, int port, const QString &user = {}, const QString &password = {},
                          const QString &basePath = {}) {
    return TransferTarget::blank(TargetKind::peer)
        .copyWith({.host = host, .port = port, .username = user, .password = password, .basePath = basePath});
}

// A receiver that asks for a password, and a folder for source files. target() gives the matching
// credentials, so a test has to opt out to be refused.
class PeerTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TransportEnv::get();
        receiver.requirePassword("murnavelle", "hunter2");
    }

    // The port is read from the running receiver, so the target is good for this test's receiver
    // alone.
    TransferTarget target(const QString &basePath = {}, const QString &password = QStringLiteral("hunter2")) {
        return peerTarget(QStringLiteral("127.0.0.1"), receiver.port(), QStringLiteral("murnavelle"), password,
                          basePath);
    }

    // The default seed repeats: two files of equal size made without a seed have the same bytes.
    // Pass different seeds where a mix-up must show.
    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(name);
        test::writeRandomFile(path, size, seed);
        return path;
    }


    // Ids of the upload POSTs seen since the last clearSeen(), in order of arrival. Two equal ids
    // mean a continued upload, two different ones a fresh start.
    std::vector<std::string> uploadIds() const {
        std::vector<std::string> ids;
        for (const auto &s : receiver.seen("POST", "/api/upload"))
            ids.push_back(s.param("uploadId"));
        return ids;
    }

    QTemporaryDir m_dir;
    test::FakeReceiver receiver;
};

TEST(PeerAddress, BaseAddressAndRemotePath) {
    // Port 0 means the default, 5580. Spaces around the host are trimmed, and an IPv6 address gets
    // the brackets a URL needs to keep its colons apart from the port.
    const struct {
        QString host;
        int port;
        QString expected;
    } addresses[] = {
        {"192.168.1.20", 0, "http://192.168.1.20:5580"},
        {"192.168.1.20", 6000, "http://192.168.1.20:6000"},
        {" studio.local ", 0, "http://studio.local:5580"},
        {"::1", 0, "http://[::1]:5580"},
    };
    for (const auto &c : addresses)
        EXPECT_EQ(PeerTransport::baseAddress(peerTarget(c.host, c.port)).toString(), c.expected) << c.host.toStdString();

    // Slashes at both ends of the base and at the start of the path go, while those inside the
    // base stay: //Trips//Rome/ and a.jpg give Trips//Rome/a.jpg. A base of / leaves nothing, and
    // then no slash is put in front.
    const struct {
        QString basePath;
        QString path;
        QString expected;
    } paths[] = {
        {"/Inbox/", "/2024/a.jpg", "Inbox/2024/a.jpg"},
        {"", "/2024/a.jpg", "2024/a.jpg"},
        {"/", "a.jpg", "a.jpg"},
        {"//Trips//Rome/", "a.jpg", "Trips//Rome/a.jpg"},
    };
    for (const auto &c : paths)
        EXPECT_EQ(PeerTransport::remotePath(c.basePath, c.path), c.expected) << c.basePath.toStdString();
}

TEST(PeerResumeToken, OnlyThisKindsTokensCount) {
    const QString id = QStringLiteral("0b6f0e1c-3c4f-4a52-9d55-8f7f0d9f2a11");
    const PeerResume resume{id, 5000};
    // The exact text matters, since a token may outlive the run that made it and must still be
    // readable.
    EXPECT_EQ(resume.toToken(), QStringLiteral(R"({"peer":1,"id":"%1","size":5000})").arg(id));
    const auto back = PeerResume::fromToken(resume.toToken());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->size, 5000);
    // Apart from the ones that are no JSON object, each spoils a single field: the version, its
    // type, the id's type, a fractional or negative size, or an id with path characters. The id
    // abcdefgh has 8 characters, the fewest the receiver takes, so it is not what gets the others
    // refused.
    for (const QString &other :
         {QStringLiteral("webdav"), QStringLiteral("not json {"), QStringLiteral(R"({"peer":2,"id":"abcdefgh","size":1})"),
          QStringLiteral(R"({"peer":"1","id":"abcdefgh","size":1})"), QStringLiteral(R"({"peer":1,"id":7,"size":1})"),
          QStringLiteral(R"({"peer":1,"id":"abcdefgh","size":1.5})"),
          QStringLiteral(R"({"peer":1,"id":"abcdefgh","size":-1})"),
          QStringLiteral(R"({"peer":1,"id":"../../x","size":1})"), QStringLiteral("[1]")}) {
        EXPECT_EQ(PeerResume::fromToken(other), std::nullopt) << other.toStdString();
    }
    EXPECT_EQ(PeerResume::fromToken(std::nullopt), std::nullopt);
}

TEST_F(PeerTransportTest, ConnectionTestAnswers) {
    PeerTransport transport(target());
    auto answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
    EXPECT_EQ(answer.value(), "Connected to Studio (linux)");

    // Without a platform the greeting leaves the field out, and the message must then drop the
    // brackets as well.
    receiver.platform.clear();
    answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
    EXPECT_EQ(answer.value(), "Connected to Studio");

    // The receiver's 401 becomes a message about the password and not a bare status number.
    PeerTransport wrong(target({}, QStringLiteral("wrong")));
    answer = test::runSync(wrong.test());
    ASSERT_TRUE(answer.isErr());
    EXPECT_EQ(answer.message(), "The receiving device rejected the password");

    // A 200 alone is not enough: something else may be answering on that port, so the body has to
    // be the expected JSON.
    receiver.setHook([](const httplib::Request &q) -> std::optional<test::FakeReceiver::Answer> {
        if (q.path == "/api/hello")
            return test::FakeReceiver::Answer{200, "<html>not json</html>"};
        return std::nullopt;
    });
    answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isErr());
    EXPECT_TRUE(answer.message().startsWith("Could not reach 127.0.0.1: the receiver's answer to /api/hello is not"))
        << answer.message().toStdString();

    // A refusal other than 401 is reported by number, because the password may well be right.
    receiver.setHook([](const httplib::Request &) -> std::optional<test::FakeReceiver::Answer> {
        return test::FakeReceiver::Answer{403, ""};
    });
    answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isErr());
    EXPECT_EQ(answer.message(), "Receiver replied HTTP 403");

    // Nothing listens there.
    receiver.server().stop();
    answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isErr());
    EXPECT_TRUE(answer.message().startsWith("Could not reach 127.0.0.1: connection refused"))
        << answer.message().toStdString();
}

TEST_F(PeerTransportTest, CredentialsAreSentOnlyWhenThereAreSome) {
    // Turns the receiver's own check off, so that each combination is answered and its header can
    // be looked at.
    receiver.requirePassword("", "");
    const struct {
        QString user;
        QString password;
        // A header that was not sent must be told apart from one sent empty, hence the marker.
        std::string expected; // "<none>": no header at all
    } cases[] = {
        {"", "", "<none>"},
        {"", "pw", "Basic " + QByteArray(":pw").toBase64().toStdString()},
        {"anna", "pw", "Basic " + QByteArray("anna:pw").toBase64().toStdString()},
        {"änna", "", "Basic " + QStringLiteral("änna:").toUtf8().toBase64().toStdString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user.toStdString() + ":" + c.password.toStdString());
        // The receiver serves all cases, so without clearing, the count of 1 below would fail from
        // the second case on.
        receiver.server().clearSeen();
        PeerTransport transport(peerTarget(QStringLiteral("127.0.0.1"), receiver.port(), c.user, c.password));
        ASSERT_TRUE(test::runSync(transport.test()).isOk());
        const auto hello = receiver.seen("GET", "/api/hello");
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0].header("Authorization"), c.expected);
    }
}

TEST_F(PeerTransportTest, UnreadableSecretsSendNothing) {
    // The target still holds the right password, so the flag alone must stop the request. Sending
    // anyway could end as a rejected password and mislead the user about the cause.
    PeerTransport transport(target().copyWith({.secretsUnavailable = true}));
    EXPECT_EQ(test::runSync(transport.test()).message(), "The password could not be read from the keyring");
    EXPECT_EQ(test::runSync(transport.connect()).message(), "The password could not be read from the keyring");
    // exists() has no way to report an error, so it answers false when it could not ask.
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));
    EXPECT_TRUE(receiver.server().seen().empty());
}

TEST_F(PeerTransportTest, FilesLandWhereTheBasePathSaysWithTheirBytes) {
    // The base is given with outer slashes, empty, and bare, and the sizes cover an empty body,
    // one byte, and one byte past 5 MiB.
    const struct {
        const char *name;
        QString basePath;
        QString path;
        qint64 size;
        QString landed;
    } cases[] = {
        {"empty", "/Inbox/", "/2024/a.jpg", 0, "Inbox/2024/a.jpg"},
        {"one byte", "", "/2024/b.jpg", 1, "2024/b.jpg"},
        {"5 MiB and 1", "Trips", "c.mov", 5 * kMiB + 1, "Trips/c.mov"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerTransport transport(target(c.basePath));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        // Shows that the path was free beforehand, so the true after the upload comes from this
        // file.
        EXPECT_FALSE(test::runSync(transport.exists(c.path)));
        const QString file = source(QString::fromLatin1(c.name), c.size);
        test::UploadLog log;
        const auto written = test::runUpload(transport, file, c.path, std::nullopt, &log);
        ASSERT_TRUE(written.isOk()) << written.message().toStdString();
        EXPECT_EQ(written.value(), c.landed);
        EXPECT_EQ(test::b3sumHex(receiver.inbox() + "/" + c.landed), test::b3sumHex(file));
        EXPECT_TRUE(test::runSync(transport.exists(c.path)));
        // One token when the upload gets its id, then an empty one that tells the caller to forget
        // it. A retry would add another in between.
        ASSERT_EQ(log.tokens.size(), 2u);
        const auto token = PeerResume::fromToken(log.tokens[0]);
        ASSERT_TRUE(token);
        // The size in the token is what a later attempt compares with the file to notice that it
        // has changed.
        EXPECT_EQ(token->size, c.size);
        EXPECT_EQ(log.tokens[1], std::nullopt);
        // An empty file has no bytes to report, so its progress is not checked.
        if (c.size > 0) {
            EXPECT_EQ(log.progress.back(), std::make_pair(c.size, c.size));
        }
    }
}

TEST_F(PeerTransportTest, ARepeatedNameIsCheckedUnderTheNameItGot) {
    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString first = source(QStringLiteral("first.jpg"), 4000, 1);
    // Same size as the first but another seed, so only the digest can tell the two apart.
    const QString second = source(QStringLiteral("second.jpg"), 4000, 2);
    ASSERT_TRUE(test::runUpload(transport, first, QStringLiteral("2024/a.jpg")).isOk());
    const auto written = test::runUpload(transport, second, QStringLiteral("2024/A.JPG"));
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    // The receiver compares names without regard to case, so A.JPG collides with a.jpg. The new
    // name keeps the sender's spelling, with the number before the extension.
    EXPECT_EQ(written.value(), "2024/A (2).JPG");
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("2024/a.jpg"))));
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("2024/a (3).jpg"))));

    // Verify asks for the name the receiver chose, so it finds the second file.
    const auto checked =
        test::runSync(transport.verify(QStringLiteral("2024/A.JPG"), written.value(), test::verifyInputFor(second)));
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->ok);
    EXPECT_EQ(checked->method, VerifyMethod::blake3);
    EXPECT_EQ(checked->detail, test::b3sumHex(second));
    // The last hash request carries the name the receiver gave back, not the 2024/A.JPG that was
    // asked for.
    EXPECT_EQ(receiver.seen("GET", "/api/hash").back().param("path"), "2024/A (2).JPG");

    // One byte flipped on the receiver.
    {
        // The scope closes the file before the receiver hashes it. One byte is overwritten in
        // place, so the size stays 4000 and a size check would not notice.
        QFile landed(receiver.inbox() + QStringLiteral("/2024/A (2).JPG"));
        ASSERT_TRUE(landed.open(QIODevice::ReadWrite));
        landed.seek(100);
        landed.putChar('\x5a');
    }
    const auto flipped =
        test::runSync(transport.verify(QStringLiteral("2024/A.JPG"), written.value(), test::verifyInputFor(second)));
    ASSERT_TRUE(flipped);
    EXPECT_FALSE(flipped->ok);

    // Size only: size=1 is asked, and a digest in the answer does not count.
    receiver.setHook([](const httplib::Request &q) -> std::optional<test::FakeReceiver::Answer> {
        if (q.path == "/api/hash" && q.get_param_value("size") == "1")
            return test::FakeReceiver::Answer{200, R"({"size":4000,"blake3":"00"})"};
        return std::nullopt;
    });
    const auto bySize =
        test::runSync(transport.verify(QStringLiteral("2024/A.JPG"), written.value(), test::verifyInputFor(second, true)));
    ASSERT_TRUE(bySize);
    EXPECT_EQ(*bySize, (VerifyResult{true, VerifyMethod::size, QStringLiteral("4000")}));

    // The copy is gone: the receiver's 404 has a body.
    receiver.setHook({});
    QFile::remove(receiver.inbox() + QStringLiteral("/2024/A (2).JPG"));
    const auto gone =
        test::runSync(transport.verify(QStringLiteral("2024/A.JPG"), written.value(), test::verifyInputFor(second)));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (VerifyResult{false, VerifyMethod::size, std::nullopt}));

    // A receiver that cannot check answers 404 without a body.
    receiver.setHook([](const httplib::Request &q) -> std::optional<test::FakeReceiver::Answer> {
        if (q.path == "/api/hash")
            return test::FakeReceiver::Answer{404, ""};
        return std::nullopt;
    });
    EXPECT_EQ(test::runSync(transport.verify(QStringLiteral("2024/a.jpg"), QStringLiteral("2024/a.jpg"),
                                             test::verifyInputFor(first))),
              std::nullopt);
    // A closed transport gives no verdict either; calling the copy bad would be wrong when nothing
    // was asked.
    test::runSync(transport.close());
    EXPECT_EQ(test::runSync(transport.verify(QStringLiteral("2024/a.jpg"), QStringLiteral("2024/a.jpg"),
                                             test::verifyInputFor(first))),
              std::nullopt);
}

TEST_F(PeerTransportTest, AnInterruptedUploadGoesOnFromWhatTheReceiverHas) {
    const QString file = source(QStringLiteral("clip.mov"), 30 * kMiB, 3);
    const QString id = QStringLiteral("5e0c8f0a-2b1d-4d7e-8a51-0f6a2c9b7d30");
    // 10 MiB of it sent earlier under this id, without a total: the receiver keeps it.
    {
        // Uses the bare HTTP client and not the transport, because a cut after exactly 10 MiB
        // could not be arranged with a normal upload.
        HttpClient client({});
        const QByteArray first10 = test::readFile(file).left(10 * kMiB);
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/upload?path=clip.mov&uploadId=%2&offset=0")
                     .arg(receiver.port())
                     .arg(id));
        const HttpResponse answer = test::runSync(client.send(
            "POST", url, {{"Authorization", basicAuthorization(QStringLiteral("murnavelle"), QStringLiteral("hunter2"))}},
            HttpBody::bytes(first10)));
        // 202 and not 201: with no total the receiver cannot finish the file, so the partial stays
        // for the transport to find.
        ASSERT_EQ(answer.status, 202);
    }
    // Takes the planted POST out of the record, so that the counts below cover the resumed upload
    // alone.
    receiver.server().clearSeen();
    Log::instance().clear();
    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    test::UploadLog log;
    const auto written = test::runUpload(transport, file, QStringLiteral("clip.mov"), PeerResume{id, 30 * kMiB}.toToken(), &log);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(test::b3sumHex(receiver.inbox() + QStringLiteral("/clip.mov")), test::b3sumHex(file));

    // The transport asks once how much is there instead of trusting the token, which holds the
    // size of the file but not how far the upload got.
    EXPECT_EQ(receiver.seen("GET", "/api/upload/status").size(), 1u);
    const auto posts = receiver.seen("POST", "/api/upload");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].param("uploadId"), id.toStdString());
    // 10 MiB is 10 × 1048576 = 10485760 and 30 MiB is 31457280. The body is the remaining 20 MiB,
    // as Content-Length confirms.
    EXPECT_EQ(posts[0].param("offset"), "10485760");
    EXPECT_EQ(posts[0].param("total"), "31457280");
    EXPECT_EQ(posts[0].header("Content-Length"), std::to_string(20 * kMiB));
    ASSERT_FALSE(log.progress.empty());
    // The first report is already above 10 MiB, so progress starts from what the receiver had and
    // a progress bar does not jump back.
    EXPECT_GT(log.progress.front().first, 10 * kMiB);
    EXPECT_EQ(log.progress.back(), std::make_pair(30 * kMiB, 30 * kMiB));
    bool logged = false;
    for (const LogEntry &entry : Log::instance().entries())
        logged = logged || (entry.tag == "peer" && entry.message == "resuming clip.mov at 10240 KiB");
    EXPECT_TRUE(logged);
}

TEST_F(PeerTransportTest, TokensThatDoNotFitStartAfresh) {
    const QString file = source(QStringLiteral("a.jpg"), 1000, 4);
    const QString id = QStringLiteral("1d7c2a0e-9f3b-4c1e-b6a8-2e5d7f9c0b14");
    // A partial under the token's id, longer than the file.
    {
        QFile partial(receiver.partials() + QLatin1Char('/') + id);
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(QByteArray(2000, 'x'));
    }
    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    test::UploadLog log;
    const auto written = test::runUpload(transport, file, QStringLiteral("a.jpg"), PeerResume{id, 1000}.toToken(), &log);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(test::readFile(receiver.inbox() + QStringLiteral("/a.jpg")), test::readFile(file));
    const auto ids = uploadIds();
    // The first POST uses the token's id and gets 409, as the partial holds 2000 bytes. That is
    // past the end of the file, so the second POST goes under a new id.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], id.toStdString()) << "the first try keeps the token's id";
    EXPECT_NE(ids[1], id.toStdString());
    // The id from the token, the new id, then the empty one. Had the second not been reported, a
    // later attempt would return to the unusable partial.
    ASSERT_EQ(log.tokens.size(), 3u);
    EXPECT_EQ(PeerResume::fromToken(log.tokens[1])->id.toStdString(), ids[1]);
    EXPECT_EQ(log.tokens[2], std::nullopt);

    // Another kind's token, another version, another size: a new id and no status query.
    for (const QString &token : {QStringLiteral("webdav"), QStringLiteral(R"({"peer":2,"id":"%1","size":1000})").arg(id),
                                 PeerResume{id, 999}.toToken()}) {
        SCOPED_TRACE(token.toStdString());
        receiver.server().clearSeen();
        ASSERT_TRUE(test::runUpload(transport, file, QStringLiteral("b.jpg"), token).isOk());
        EXPECT_TRUE(receiver.seen("GET", "/api/upload/status").empty());
        ASSERT_EQ(uploadIds().size(), 1u);
        EXPECT_NE(uploadIds()[0], id.toStdString());
        EXPECT_EQ(receiver.seen("POST", "/api/upload")[0].param("offset"), "0");
    }
}

// One conversation: the receiver's answers to successive POSTs and what the transport should make
// of them. The number of offsets is also the expected number of POSTs.
struct ScriptCase {
    const char *name;
    std::deque<test::FakeReceiver::Answer> answers;
    QString expected; // the Ok value, or the start of the Err message
    bool ok;
    std::vector<std::string> offsets; // of the POSTs, in order
    // Looked at only when there were two POSTs: true if the second must start under another id,
    // false if it must continue the first.
    bool newIdOnSecond = false;
};

TEST_F(PeerTransportTest, WhatTheReceiverAnswersToAnUpload) {
    const QString file = source(QStringLiteral("s.jpg"), 5000, 6);
    // A 409 whose count lies within the 5000 bytes is followed under the same id; a second one
    // ends the upload, so the two sides cannot go round forever. A count of -5 or 9000 cannot be a
    // position in the file, so the transport begins at 0 with a new id. A 202 to a full body is an
    // error that keeps the upload resumable, and a 201 without a path falls back to the path asked
    // for.
    const std::vector<ScriptCase> cases = {
        {"409 at 1000", {{409, R"({"received":1000})"}, {201, R"({"path":"s.jpg","size":5000})"}}, "s.jpg", true,
         {"0", "1000"}},
        {"two 409s", {{409, R"({"received":1000})"}, {409, R"({"received":2000})"}},
         "The receiver and Murnavelle couldn’t agree where the upload stood", false, {"0", "1000"}},
        {"409 below zero", {{409, R"({"received":-5})"}, {201, R"({"path":"s.jpg"})"}}, "s.jpg", true, {"0", "0"}, true},
        {"409 past the end", {{409, R"({"received":9000})"}, {201, R"({"path":"s.jpg"})"}}, "s.jpg", true, {"0", "0"},
         true},
        {"202", {{202, R"({"received":300})"}}, "The receiver has 300 of 5000 bytes; will carry on", false, {"0"}},
        {"401", {{401, ""}}, "The receiving device rejected the password", false, {"0"}},
        {"403", {{403, ""}}, "Receiver replied HTTP 403", false, {"0"}},
        {"500", {{500, "disk full"}}, "Send failed: HTTP 500", false, {"0"}},
        {"201 without a path", {{201, "{}"}}, "s.jpg", true, {"0"}},
        {"409 not JSON", {{409, "busy"}}, "Send failed: the receiver's answer to /api/upload is not a JSON object", false,
         {"0"}},
    };
    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    for (const ScriptCase &c : cases) {
        SCOPED_TRACE(c.name);
        receiver.server().clearSeen();
        // Replaces the previous case's hook together with its queue, so unused answers do not leak
        // into this case.
        receiver.scriptUploads(c.answers);
        const auto written = test::runUpload(transport, file, QStringLiteral("s.jpg"));
        if (c.ok) {
            ASSERT_TRUE(written.isOk()) << written.message().toStdString();
            EXPECT_EQ(written.value(), c.expected);
        } else {
            ASSERT_TRUE(written.isErr());
            EXPECT_TRUE(written.message().startsWith(c.expected)) << written.message().toStdString();
        }
        const auto posts = receiver.seen("POST", "/api/upload");
        std::vector<std::string> offsets;
        for (const auto &post : posts) {
            offsets.push_back(post.param("offset"));
            // The body is what remains after the offset: 5000 bytes from 0, 4000 from 1000.
            EXPECT_EQ(post.header("Content-Length"), std::to_string(5000 - std::stoll(post.param("offset"))));
            EXPECT_EQ(post.header("Content-Type"), "image/jpeg");
        }
        EXPECT_EQ(offsets, c.offsets);
        if (posts.size() == 2) {
            EXPECT_EQ(posts[0].param("uploadId") != posts[1].param("uploadId"), c.newIdOnSecond);
        }
    }
}

TEST_F(PeerTransportTest, BadPathsAndNoConnection) {
    PeerTransport transport(target());
    const QString file = source(QStringLiteral("a.jpg"), 10);
    // Before connect() an upload fails with a message, while exists() can only say false.
    EXPECT_EQ(test::runUpload(transport, file, QStringLiteral("a.jpg")).message(), "Not connected");
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    EXPECT_TRUE(receiver.server().seen().empty()) << "connect sends nothing";
    // Refused before a request is made, as the empty record below confirms. The tab appears as a
    // backslash and a t, so the message stays readable on one line.
    EXPECT_EQ(test::runUpload(transport, file, QStringLiteral("2024/../../a\t.jpg")).message(),
              "Send failed: invalid path 2024/../../a\\t.jpg");
    EXPECT_TRUE(receiver.server().seen().empty());
}

TEST_F(PeerTransportTest, CloseEndsAnUploadInFlight) {
    // A big sparse file that the receiver takes slowly.
    const QString file = m_dir.filePath(QStringLiteral("huge.mov"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Setting the size without writing makes a file of 1 GiB quickly, and on file systems with
        // sparse files it takes hardly any disk space.
        ASSERT_TRUE(f.resize(1024 * kMiB));
    }
    // The wait comes before the body is read, so the socket buffers fill and the upload is still
    // under way when close() is called.
    receiver.setHook([](const httplib::Request &q) -> std::optional<test::FakeReceiver::Answer> {
        if (q.method == "POST")
            std::this_thread::sleep_for(std::chrono::seconds(2));
        return std::nullopt;
    });
    PeerTransport transport(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    std::optional<Result<QString>> result;
    qint64 sent = 0;
    // A coroutine lambda must not rely on captures, which live in the lambda object and not in the
    // coroutine's frame. Everything it needs therefore comes in as parameters.
    auto run = [](PeerTransport *t, UploadRequest request, ProgressCallback progress,
                  std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> uploading = t->upload(std::move(request), std::move(progress));
        *out = co_await uploading;
    };
    // The task is kept in a variable while events are processed. The transport, result and counter
    // it points to are declared earlier, so they outlive it.
    QCoro::Task<> task = run(&transport, test::uploadRequest(file, QStringLiteral("huge.mov")),
                             [&sent](qint64 s, qint64) { sent = s; }, &result);
    // Waits until bytes have gone out; closing sooner would test an upload that had not begun.
    ASSERT_TRUE(test::processEventsUntil([&] { return sent > 0; }));
    test::runSync(transport.close());
    // Waited for separately, because close() returning does not by itself show that the upload's
    // coroutine has resumed and stored its result.
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(result->isErr());
    EXPECT_TRUE(result->message().startsWith("Send failed: cancelled")) << result->message().toStdString();
    // Fewer bytes than the whole file, so the upload was cut off and did not simply finish before
    // the close.
    EXPECT_LT(sent, 1024 * kMiB);
}

} // namespace
