// The Dropbox destination against the local fake of the Dropbox API on loopback,
// with files small enough for one request (the session form is in
// dropbox_session_test.cpp).
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/dropbox/dropbox_transport.h"
#include "app/services/transport/cloud/local_file.h"

#include "../http_destination_util.h"
#include "../instant_clock.h"
#include "../test_files.h"
#include "../transport_env.h"
#include "dropbox_test_util.h"

#include "mv_test/fake_clock.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

// Drives the transport through its public calls and judges it from both ends: by the results it
// returns, and by the requests and files the fake holds afterwards. A typical test writes a source
// file, connects, uploads, compares the stored copy and passes the returned path on to verify. The
// fake's switches for failures and rate limits stay set until changed, so tests that go on after
// one turn it off again, and they clear the request list before counting. Waits run on substitute
// clocks, so a pause of a minute costs no real time.
constexpr qint64 kMiB = 1 << 20;

// This route is a prefix of the three session routes below. isContentCall relies on that, while
// fake.requests matches the whole path.
const std::string kUpload = "/2/files/upload";
const std::string kStart = "/2/files/upload_session/start";
const std::string kAppend = "/2/files/upload_session/append_v2";
const std::string kFinish = "/2/files/upload_session/finish";

// Waits timed on `clock`.
DropboxOptions timedBy(Clock &clock) {
    DropboxOptions options;
    // Only the address is kept, so the clock has to outlive the transport made with these options;
    // the tests declare it first.
    options.clock = &clock;
    return options;
}

// Sessions of 32 KiB pieces past 64 KiB, their waits on `clock`: the session form
// without large files.
DropboxOptions smallPieces(Clock &clock) {
    DropboxOptions options = timedBy(clock);
    // With these limits 10,000 bytes go in one request. 100,000 bytes are past 65,536 and are
    // split: 32,768 with start, then appends of 32,768, 32,768 and 1,696.
    options.singleUploadLimit = 64 * 1024;
    options.pieceSize = 32 * 1024;
    return options;
}

// rfind from position 0 can match only at the very beginning, which makes this a prefix check.
bool isContentCall(const std::string &path) { return path.rfind("/2/files/upload", 0) == 0; }

// Extra slashes at the outer ends of either part must vanish: "//Trips//" and "//Rome/a.jpg" give
// "/Trips/Rome/a.jpg". An empty base and "/" both mean the root.
TEST(DropboxPaths, BaseAndRelativePartJoinWithOneSlash) {
    const struct {
        QString base;
        QString path;
        QString expected;
    } cases[] = {
        {"/", "2024/05/IMG_1.jpg", "/2024/05/IMG_1.jpg"},
        {"Camera/", "2024/05/IMG_1.jpg", "/Camera/2024/05/IMG_1.jpg"},
        {"", "/a.jpg", "/a.jpg"},
        {"//Trips//", "//Rome/a.jpg", "/Trips/Rome/a.jpg"},
        {"Caméra", "Été/Zoë 📷.jpg", "/Caméra/Été/Zoë 📷.jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DropboxTransport::dropboxPath(c.base, c.path), c.expected) << c.base.toStdString();
}

TEST(DropboxApiArg, EverythingFrom0x7FIsEscaped) {
    Json arg = Json::object();
    arg["path"] = "/Caméra/\x7f\"'\\/Zoë 📷.jpg";
    arg["mode"] = "add";
    EXPECT_EQ(DropboxTransport::apiArg(arg).toStdString(),
              R"({"path":"/Cam\u00e9ra/\u007f\"'\\/Zo\u00eb \ud83d\udcf7.jpg","mode":"add"})");
}

class DropboxTransportTest : public test::DropboxFixture {};

// Both cases are decided from the target alone, before any network traffic, which the empty
// request list at the end confirms. The second target does hold a token, yet the unreadable
// keyring takes precedence.
TEST_F(DropboxTransportTest, ConnectNeedsAReadableToken) {
    const struct {
        const char *name;
        TransferTarget target;
        const char *expected;
    } cases[] = {
        {"empty token", target({}, QString()), "No Dropbox access token set"},
        {"keyring unreadable", target().copyWith({.secretsUnavailable = true}),
         "The password could not be read from the keyring"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DropboxTransport transport = make(c.target);
        EXPECT_EQ(test::runSync(transport.connect()).message(), c.expected);
        EXPECT_EQ(test::runSync(transport.test()).message(), c.expected);
        // Without a connection exists answers false instead of failing, whereas upload reports an
        // error of its own and not the reason connect gave.
        EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));
        EXPECT_EQ(test::runSync(transport.upload(test::uploadRequest(source("a.jpg", 10), "a.jpg"), {})).message(),
                  "Not connected");
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DropboxTransportTest, ConnectionTestNamesTheAccountOrSaysWhatFailed) {
    DropboxTransport transport = make(target());
    // No connect comes first: test opens the connection it needs and closes it again.
    auto answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
    EXPECT_EQ(answer.value(), "Connected as Ada Lovelace");
    // A call without arguments sends null as JSON: the service refuses an empty body.
    const auto account = fake.requests("POST", "/2/users/get_current_account");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0].header("Content-Type"), "application/json");
    EXPECT_EQ(account[0].body, "null");
    EXPECT_EQ(account[0].header("Authorization"), "Bearer " + kToken);
    // test closes: nothing is connected afterwards.
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));

    // The fake accepts only kToken, so any other text stands for a revoked token. A 401 gets its
    // own wording, unlike the HTTP 500 below.
    DropboxTransport refused = make(target({}, QStringLiteral("revoked")));
    EXPECT_EQ(test::runSync(refused.test()).message(), "Dropbox rejected the token (HTTP 401)");

    fake.failEverything(true);
    // The same transport can be tested again after test has closed it. Only the beginning of the
    // message is compared, since more text may follow the status.
    answer = test::runSync(transport.test());
    ASSERT_TRUE(answer.isErr());
    EXPECT_TRUE(answer.message().startsWith("Dropbox request failed: HTTP 500")) << answer.message().toStdString();
}

TEST_F(DropboxTransportTest, WriteModeFollowsTheOverwriteRule) {
    const struct {
        bool avoidOverwrite;
        std::string expected;
    } cases[] = {
        {true, R"({"path":"/Camera/a.jpg","mode":"add","autorename":true,"mute":true})"},
        {false, R"({"path":"/Camera/a.jpg","mode":"overwrite","autorename":false,"mute":true})"},
    };
    const QString file = source("a.jpg", 1000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        fake.clearRequests();
        DropboxTransport transport = make(target(QStringLiteral("Camera"), QString::fromStdString(kToken), c.avoidOverwrite));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        // The second round finds the first round's copy at the same path. With "overwrite" and no
        // autorename the name stays a.jpg, so both rounds expect the same answer.
        const auto sent = test::runUpload(transport, file, "a.jpg");
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value(), "/Camera/a.jpg");
        const auto uploads = fake.requests("POST", "/2/files/upload");
        ASSERT_EQ(uploads.size(), 1u);
        // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces
        // count too.
        EXPECT_EQ(uploads[0].header("Dropbox-API-Arg"), c.expected);
        EXPECT_EQ(uploads[0].header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(uploads[0].header("Content-Length"), "1000");
        EXPECT_EQ(test::readFile(stored("/Camera/a.jpg")), test::readFile(file));
    }
}

TEST_F(DropboxTransportTest, AutorenamedCopyIsAnsweredAndChecked) {
    fake.putFile("/Camera/a.jpg", "the older photo");
    DropboxTransport transport = make(target(QStringLiteral("Camera")));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 5000);
    const auto sent = test::runUpload(transport, file, "a.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    // The caller has to keep this answer: the name that was asked for still belongs to the older
    // photo.
    EXPECT_EQ(sent.value(), "/Camera/a (1).jpg");
    EXPECT_EQ(test::readFile(stored("/Camera/a.jpg")), "the older photo");
    EXPECT_EQ(test::readFile(stored("/Camera/a (1).jpg")), test::readFile(file));

    // The path says a.jpg, but the remote from the upload names the renamed copy. Checking the
    // path instead would hash the older photo and fail.
    const auto checked = test::runSync(transport.verify("a.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->ok);
    EXPECT_EQ(checked->method, VerifyMethod::providerHash);
}

// The path takes two routes here: upload sends it in the escaped header, verify in a JSON body.
// Both have to arrive at the same stored name, with accents, emoji, quote and backslash intact.
TEST_F(DropboxTransportTest, NamesOutsideAsciiAndQuotesAreStoredAsGiven) {
    const struct {
        QString base;
        QString path;
        std::string stored;
    } cases[] = {
        {"Caméra", "Été/Zoë 📷.jpg", "/Caméra/Été/Zoë 📷.jpg"},
        {"/", "it's \\ok.jpg", "/it's \\ok.jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        fake.clearRequests();
        DropboxTransport transport = make(target(c.base));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        const QString file = source("named.jpg", 3000);
        const auto sent = test::runUpload(transport, file, c.path);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value().toStdString(), c.stored);
        EXPECT_EQ(test::readFile(stored(c.stored)), test::readFile(file));
        EXPECT_TRUE(test::runSync(transport.exists(c.path)));
        const auto checked = test::runSync(transport.verify(c.path, sent.value(), inputFor(file)));
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked->ok);
    }
}

TEST_F(DropboxTransportTest, ContentHashMatchesHashlib) {
    // The sizes sit on the edges of the 4 MiB blocks: no block at all, a single byte, exactly one
    // block with no empty one after it, one block and a byte, and 4 + 4 + 1 MiB.
    for (const qint64 size : {qint64(0), qint64(1), 4 * kMiB, 4 * kMiB + 1, 9 * kMiB}) {
        SCOPED_TRACE(size);
        const QString file = source(QStringLiteral("hash-%1").arg(size), size, quint32(size + 7));
        const QString expected = test::pythonContentHash(file);
        // A SHA-256 digest has 64 hex digits. Anything else means python3 gave no usable hash, and
        // comparing against it would prove nothing.
        ASSERT_EQ(expected.size(), 64);
        EXPECT_EQ(test::runSync(dropboxContentHash(file)), expected);
    }
    // A file that cannot be read must raise an error, not yield the hash of an empty file.
    EXPECT_THROW(test::runSync(dropboxContentHash(m_dir.filePath("missing"))), FileSystemError);
}

TEST_F(DropboxTransportTest, VerifyComparesTheContentHashAndSize) {
    DropboxTransport transport = make(target(QStringLiteral("Camera")));
    // Before connect there is no verdict at all: nullopt, which differs from a result whose ok is
    // false.
    EXPECT_EQ(test::runSync(transport.verify("a.jpg", "/Camera/a.jpg", inputFor(source("x", 1)))), std::nullopt);
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 6 * kMiB);
    const auto sent = test::runUpload(transport, file, "2024/a.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    const QString hash = test::pythonContentHash(file);

    auto checked = test::runSync(transport.verify("2024/a.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::providerHash, hash}));

    // Sizes only, or no local copy: the size decides.
    checked = test::runSync(transport.verify("2024/a.jpg", sent.value(), inputFor(file, true)));
    // The detail follows the method: here it is the size in bytes as text, "6291456", where the
    // check above gave the hash.
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::size, QString::number(6 * kMiB)}));
    VerifyInput noCopy = inputFor(file);
    noCopy.localFile.reset();
    checked = test::runSync(transport.verify("2024/a.jpg", sent.value(), noCopy));
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::size, QString::number(6 * kMiB)}));

    // From here on the stored copy differs from what was sent. The detail must then no longer
    // equal the local hash, so it cannot simply echo the local side.
    ASSERT_TRUE(fake.alterFile("/Camera/2024/a.jpg"));
    checked = test::runSync(transport.verify("2024/a.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->ok);
    EXPECT_EQ(checked->method, VerifyMethod::providerHash);
    EXPECT_NE(checked->detail, hash);

    // A remote that begins with "/" is what gets asked, whatever the path says.
    fake.clearRequests();
    checked = test::runSync(transport.verify("elsewhere/b.jpg", "/Camera/gone.jpg", inputFor(file)));
    // A copy that is not there is a definite answer: ok is false and there is no detail, because
    // there was neither a size nor a hash to report.
    EXPECT_EQ(*checked, (VerifyResult{false, VerifyMethod::size, std::nullopt}));
    const auto asked = fake.requests("POST", "/2/files/get_metadata");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].body, R"({"path":"/Camera/gone.jpg"})");
    EXPECT_EQ(asked[0].header("Content-Type"), "application/json");

    fake.failEverything(true);
    // When the service cannot be asked, verify throws, so a server error is not mistaken for a
    // damaged or absent copy.
    EXPECT_THROW(test::runSync(transport.verify("2024/a.jpg", sent.value(), inputFor(file))), HttpError);
}

TEST_F(DropboxTransportTest, ExistsAndFreeSpace) {
    fake.putFile("/Camera/2024/a.jpg", "x");
    fake.setSpace(3000, 10000);
    DropboxTransport transport = make(target(QStringLiteral("Camera")));
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("2024/a.jpg"))));
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("2024/a.jpg"))));
    // A folder counts as existing too, although only the file inside it was put there.
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("2024"))));
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("2024/b.jpg"))));
    // Read literally, this path leads back to the stored file, but a path with ".." is turned down
    // and so counts as not existing.
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("../Camera/2024/a.jpg"))));
    // Free space is the allocation less what is used: 10000 - 3000 = 7000.
    EXPECT_EQ(test::runSync(transport.freeSpace()), 7000);
    fake.failEverything(true);
    // Unlike verify, these two swallow a server error: false for exists and nullopt for the space.
    // A false here is therefore no proof that the file is absent.
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("2024/a.jpg"))));
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
}

TEST_F(DropboxTransportTest, UploadFailuresInTheirWords) {
    DropboxTransport transport = make(target(QStringLiteral("Camera")));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 2000);

    fake.refuseUploads(true);
    auto sent = test::runUpload(transport, file, "a.jpg");
    ASSERT_TRUE(sent.isErr());
    // For a refusal with a 409 the service's answer is passed on word for word, so the reason,
    // here the lack of space, reaches the user.
    EXPECT_EQ(sent.message(),
              R"(Dropbox returned HTTP 409: {"error_summary":"path/insufficient_space/..","error":{".tag":"path","reason":{".tag":"insufficient_space"}}})");
    fake.refuseUploads(false);

    fake.failEverything(true);
    sent = test::runUpload(transport, file, "a.jpg");
    EXPECT_TRUE(sent.message().startsWith("Dropbox upload failed: HTTP 500")) << sent.message().toStdString();
    fake.failEverything(false);

    // The local file does not exist. That comes back as an error result with the usual prefix, not
    // as an exception.
    sent = test::runUpload(transport, m_dir.filePath("missing.jpg"), "a.jpg");
    EXPECT_TRUE(sent.message().startsWith("Dropbox upload failed: ")) << sent.message().toStdString();

    fake.clearRequests();
    // One path climbs out of the base, one holds a control character and one names no file. They
    // are refused locally, so the request list stays empty.
    for (const QString &bad : {QStringLiteral("../a.jpg"), QStringLiteral("a\nb.jpg"), QStringLiteral("/")}) {
        sent = test::runUpload(transport, file, bad);
        EXPECT_TRUE(sent.message().startsWith("Dropbox upload failed: invalid path")) << sent.message().toStdString();
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DropboxTransportTest, ProgressRunsToTheSize) {
    DropboxTransport transport = make(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.mov", 3 * kMiB);
    test::UploadLog log;
    ASSERT_TRUE(test::runUpload(transport, file, "a.mov", std::nullopt, &log).isOk());
    ASSERT_FALSE(log.progress.empty());
    EXPECT_EQ(log.progress.back(), std::make_pair(3 * kMiB, 3 * kMiB));
    // Starts at 1 because each entry is compared with the one before. Equal neighbours are
    // allowed; only a step backwards fails.
    for (std::size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_LE(log.progress[i - 1].first, log.progress[i].first);
    // Nothing resumes: no token is ever handed out.
    EXPECT_TRUE(log.tokens.empty());
}

TEST_F(DropboxTransportTest, TheTokenNeverReachesALogOrAMessage) {
    // The log is one instance for the whole process, so entries from earlier tests would otherwise
    // be searched as well.
    Log::instance().clear();
    std::vector<QString> messages;
    DropboxTransport transport = make(target(QStringLiteral("Camera")));
    // fold takes the text of either outcome, so the message is searched whether the call succeeded
    // or failed.
    messages.push_back(test::runSync(transport.test()).fold([](const QString &t) { return t; },
                                                            [](const QString &m) { return m; }));
    // Has to come after test, which closes the connection when it is done.
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 100);
    messages.push_back(test::runUpload(transport, file, "a.jpg").fold([](const QString &t) { return t; },
                                                                     [](const QString &m) { return m; }));
    fake.failEverything(true);
    messages.push_back(test::runUpload(transport, file, "b.jpg").message());
    try {
        test::runSync(transport.verify("a.jpg", "/Camera/a.jpg", inputFor(file)));
    } catch (const std::exception &e) {
        messages.push_back(QString::fromUtf8(e.what()));
    }
    // With the server gone the message describes a failed connection instead of an HTTP answer,
    // which is another way for text from the request to slip in.
    fake.stop();
    messages.push_back(test::runUpload(transport, file, "c.jpg").message());
    // Two calls that work, a failed upload, verify's exception and the upload after the stop. The
    // count also proves that verify threw, as only the catch adds its message.
    EXPECT_EQ(messages.size(), 5u);
    for (const QString &message : messages)
        EXPECT_FALSE(message.contains(QString::fromStdString(kToken))) << message.toStdString();
    for (const LogEntry &entry : Log::instance().entries())
        EXPECT_FALSE(entry.message.contains(QString::fromStdString(kToken))) << entry.message.toStdString();
}

TEST_F(DropboxTransportTest, RateLimitsAreWaitedOutWithinTheirBounds) {
    const QString writes = QStringLiteral("Dropbox upload failed: Dropbox is limiting how many files this account may "
                                          "take at once");
    const QString requests =
        QStringLiteral("Dropbox upload failed: Dropbox is limiting how many requests Murnavelle may send");
    const QString still = QStringLiteral(", still after 3 waits. Try again in a few minutes.");
    // The rules behind the rows: at most three waits, so a fourth refusal ends the upload; without
    // a stated pause the waits grow, 1 s and then 2 s; a pause of 60 s is still waited out, while
    // 61 s fails at once. The reason picks the wording, files for write operations and requests
    // otherwise.
    const struct {
        const char *name;
        qint64 size; // 10,000: one request; 100,000: a start, three appends and a finish
        std::string route;
        int times;
        int retryAfter; // negative: the answer does not say
        std::string reason;
        std::vector<std::chrono::milliseconds> waits; // each at least this, less than half a second more
        QString failure;                              // empty: the copy lands
    } cases[] = {
        {"upload, twice", 10'000, kUpload, 2, 2, "too_many_write_operations", {2s, 2s}, {}},
        {"upload, no wait said", 10'000, kUpload, 2, -1, "too_many_requests", {1s, 2s}, {}},
        {"start", 100'000, kStart, 1, 1, "too_many_requests", {1s}, {}},
        {"append, three times", 100'000, kAppend, 3, 4, "too_many_write_operations", {4s, 4s, 4s}, {}},
        {"finish, a whole minute", 100'000, kFinish, 1, 60, "too_many_write_operations", {60s}, {}},
        {"upload, four times", 10'000, kUpload, 4, 1, "too_many_write_operations", {1s, 1s, 1s}, writes + still},
        {"start, four times", 100'000, kStart, 4, 1, "too_many_requests", {1s, 1s, 1s}, requests + still},
        {"append, four times", 100'000, kAppend, 4, 1, "too_many_write_operations", {1s, 1s, 1s}, writes + still},
        {"finish, four times", 100'000, kFinish, 4, 1, "too_many_write_operations", {1s, 1s, 1s}, writes + still},
        {"a pause past a minute", 100'000, kAppend, 1, 61, "too_many_write_operations", {},
         writes + QStringLiteral(", and asks for a pause of 1m 1s. Try again later.")},
    };
    test::InstantClock clock;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        clock.clear();
        fake.rateLimit(c.route, c.times, c.retryAfter, c.reason);
        DropboxTransport transport = make(target(), smallPieces(clock));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        // A new name and seed for each row, so a copy left by an earlier row can neither cause a
        // rename nor pass for this one.
        const QString name = QStringLiteral("f%1.jpg").arg(++n);
        const QString file = source(name, c.size, quint32(n));
        const auto sent = test::runUpload(transport, file, name);

        const auto waits = clock.delays();
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same i.
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_GE(waits[i], c.waits[i]);
            EXPECT_LT(waits[i], c.waits[i] + 500ms);
        }
        // Each call went once, and once more after each wait.
        const std::size_t calls = c.failure.isEmpty() && c.route == kAppend ? 3 : 1;
        EXPECT_EQ(fake.requests("POST", c.route).size(), calls + c.waits.size());
        if (c.failure.isEmpty()) {
            ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
            EXPECT_EQ(test::readFile(stored(sent.value().toStdString())), test::readFile(file));
        } else {
            EXPECT_EQ(sent.message(), c.failure);
            EXPECT_FALSE(fake.hasFile("/" + name.toStdString()));
            // Nothing went out after the call that stayed refused.
            EXPECT_EQ(fake.requests().back().path, c.route);
        }
        // Takes back any refusals not used up, so they cannot spill into the next row.
        fake.rateLimit(c.route, 0);
    }
}

// These refusals differ from rate limits: sending the piece again could not help, so the upload
// gives up at the first one, and each cause has its own message.
TEST_F(DropboxTransportTest, ARefusedPieceEndsTheSession) {
    using Fault = fakes::FakeDropbox::SessionFault;
    const struct {
        const char *name;
        Fault fault;
        QString message;
    } cases[] = {
        {"lost piece", Fault::lostPiece,
         "Dropbox upload failed: Dropbox holds 0 bytes of the upload where 32768 were sent."},
        {"closed", Fault::closed,
         "Dropbox upload failed: Dropbox closed the upload session before the file was complete."},
        {"gone", Fault::gone, "Dropbox upload failed: Dropbox no longer knows the upload session (it may have expired)."},
    };
    test::InstantClock clock;
    const QString file = source("a.mov", 100'000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        DropboxTransport transport = make(target(), smallPieces(clock));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        // Takes effect at the first append, after start has delivered 32,768 bytes. That is the
        // number in the lost-piece message.
        fake.breakSessionAtNextAppend(c.fault);
        const auto sent = test::runUpload(transport, file, "a.mov");
        EXPECT_EQ(sent.message(), c.message);
        // The refused piece was the last to go out: no more bytes, no finish.
        std::vector<std::string> calls;
        std::uint64_t bytes = 0;
        for (const auto &r : fake.requests()) {
            if (isContentCall(r.path)) {
                calls.push_back(r.path);
                bytes += r.bodySize;
            }
        }
        EXPECT_EQ(calls, (std::vector<std::string>{kStart, kAppend}));
        // Start and one append of 32,768 bytes each make 65,536 of the 100,000; the remaining
        // 34,464 must stay unsent.
        EXPECT_EQ(bytes, 2u * 32 * 1024);
        EXPECT_FALSE(fake.hasFile("/a.mov"));
    }
    // The clock is not cleared between the cases, so this covers all three: none of them waited
    // before giving up.
    EXPECT_TRUE(clock.delays().empty());
}

TEST_F(DropboxTransportTest, CloseEndsAWaitAtOnce) {
    test::FakeClock clock;
    DropboxTransport transport = make(target(), timedBy(clock));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    fake.rateLimit(kUpload, 1, 30);
    std::optional<Result<QString>> result;
    // Everything comes in as a parameter, since parameters are copied into the coroutine's frame
    // while captures would stay in the lambda object. The transport and the result are passed as
    // pointers and must outlive the run.
    auto run = [](DropboxTransport *t, UploadRequest r, std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> sending = t->upload(std::move(r), {});
        out->emplace(co_await sending);
    };
    QCoro::Task<> running = run(&transport, test::uploadRequest(source("a.jpg", 1000), "a.jpg"), &result);
    // A pending timer shows that the upload has had its refusal and is now waiting. Closing any
    // earlier would interrupt the request itself and not the wait.
    ASSERT_TRUE(test::processEventsUntil([&] { return clock.pendingTimers() == 1; }));
    test::runSync(transport.close());
    // The clock never moves: only the close can end the wait.
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->message().startsWith("Dropbox upload failed: cancelled")) << result->message().toStdString();
    // The timer must be gone as well, and the single upload request shows that the end of the wait
    // did not lead to another attempt.
    EXPECT_EQ(clock.pendingTimers(), 0);
    EXPECT_EQ(fake.requests("POST", kUpload).size(), 1u);
    EXPECT_FALSE(fake.hasFile("/a.jpg"));
}

TEST_F(DropboxTransportTest, QuestionsWaitOutRateLimitsToo) {
    test::InstantClock clock;
    DropboxTransport transport = make(target(), timedBy(clock));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 5000);
    const auto sent = test::runUpload(transport, file, "a.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();

    // A limited question is asked again, not taken for a missing copy.
    fake.rateLimit("/2/files/get_metadata", 1, 1, "too_many_requests");
    const auto checked = test::runSync(transport.verify("a.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::providerHash, test::pythonContentHash(file)}));
    fake.rateLimit("/2/files/get_metadata", 1, 1, "too_many_requests");
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));
    fake.setSpace(3000, 10000);
    fake.rateLimit("/2/users/get_space_usage", 1, 1, "too_many_requests");
    EXPECT_EQ(test::runSync(transport.freeSpace()), 7000);
    // One wait each for verify, exists and freeSpace, exactly as long as the service asked,
    // without the extra margin the upload rows allow for.
    EXPECT_EQ(clock.delays(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));

    // Past the bound the caller hears why.
    const std::string why = "Dropbox is limiting how many requests Murnavelle may send, still after 3 waits. Try again "
                            "in a few minutes.";
    // Four refusals use up the three waits and leave one over, which verify hands on as an
    // HttpError with status 429.
    fake.rateLimit("/2/files/get_metadata", 4, 1, "too_many_requests");
    try {
        test::runSync(transport.verify("a.jpg", sent.value(), inputFor(file)));
        ADD_FAILURE() << "no error";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.what(), why);
        EXPECT_EQ(e.status(), 429);
    }
    fake.rateLimit("/2/users/get_current_account", 4, 1, "too_many_requests");
    // test reports the same text as an error result with its prefix, where verify throws.
    EXPECT_EQ(test::runSync(transport.test()).message().toStdString(), "Dropbox request failed: " + why);
}

TEST_F(DropboxTransportTest, PathsCompareWithoutRegardToCase) {
    fake.putFile("/Camera/Été/IMG_1.JPG", "the older photo");
    DropboxTransport transport = make(target(QStringLiteral("camera")));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    // Base, folder and file name all differ from the stored path in case, including É against é,
    // so folding ASCII letters alone would not be enough.
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("été/img_1.jpg"))));

    // Other bytes under a name that differs only in case: a new name, in the folders as stored.
    const QString file = source("img_1.jpg", 4000);
    auto sent = test::runUpload(transport, file, "ÉTÉ/img_1.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    // The folders take the stored spelling, but the file keeps the case it was sent with and gains
    // a number, as another file already holds the name.
    EXPECT_EQ(sent.value(), "/Camera/Été/img_1 (1).jpg");
    EXPECT_EQ(test::readFile(stored("/Camera/Été/IMG_1.JPG")), "the older photo");
    const auto checked = test::runSync(transport.verify("ÉTÉ/img_1.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->ok);

    // The same bytes under another case: the copy already there is the answer.
    fake.putFile("/Camera/Été/IMG_2.JPG", test::readFile(file).toStdString());
    sent = test::runUpload(transport, file, "été/img_2.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    // No "(1)" this time: identical content creates no second copy, and the path returned has the
    // stored case, not the one requested.
    EXPECT_EQ(sent.value(), "/Camera/Été/IMG_2.JPG");
}

} // namespace
