// Uploads to the Google Drive destination against the local fake: chunks, resumed
// sessions, replaced files, expired tokens, concurrent uploads and cancelling.
#include "app/core/log.h"
#include "app/services/transport/drive/drive_api.h"

#include "drive_test_util.h"

#include "../instant_clock.h"
#include "mv_test/fake_clock.h"

#include <QFile>
#include <QUrlQuery>

#include <algorithm>

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1 << 20;

// Takes the session's id out of a resume token, for asking the fake about that session. The id is
// a query parameter of the session's uri, so the token must be one that DriveSession can read.
std::string uploadIdOf(const QString &token) {
    const auto session = drive::DriveSession::fromToken(token);
    EXPECT_TRUE(session);
    const QUrlQuery query(QUrl(session->uri).query());
    return query.queryItemValue(QStringLiteral("upload_id")).toStdString();
}

class DriveUploadTest : public test::DriveFixture {};

// Uploads on one transport, one after the other, each in its own session. 20 MiB + 1 is 20971521
// bytes: two full chunks of 8388608 bytes, then the last 4194305, whose range ends at 20971520
// because both ends count.
TEST_F(DriveUploadTest, ChunksOfEightMiBAndTheCopyMatches) {
    const struct {
        const char *name;
        qint64 size;
        std::vector<std::string> ranges;
        std::vector<std::pair<qint64, qint64>> progress; // empty: not compared
    } cases[] = {
        {"empty", 0, {"bytes */0"}, {{0, 0}}},
        {"one byte", 1, {"bytes 0-0/1"}, {}},
        {"20 MiB and 1", 20 * kMiB + 1,
         {"bytes 0-8388607/20971521", "bytes 8388608-16777215/20971521", "bytes 16777216-20971520/20971521"},
         {}},
    };
    auto transport = connected(target());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps every request it has seen; without this the ranges of earlier cases would
        // be counted again.
        fake.clearRequests();
        const QString file = source(QString::fromLatin1(c.name), c.size);
        test::UploadLog log;
        UploadRequest request = test::uploadRequest(file, QStringLiteral("2024/%1.jpg").arg(c.name), std::nullopt, &log);
        // Stored with the file under the property "blake3", which verify() compares later.
        request.blake3Hex = test::b3sumHex(file);
        const auto sent = test::runSync(transport->upload(request, log.onProgress()));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        const auto stored = fake.item(sent.value().toStdString());
        ASSERT_TRUE(stored);
        EXPECT_EQ(fake.contentOf(stored->id), test::readFile(file).toStdString());
        EXPECT_EQ(stored->appProperties.value("blake3", std::string()), request.blake3Hex->toStdString());
        EXPECT_EQ(sessionRanges(), c.ranges);
        if (!c.progress.empty()) {
            EXPECT_EQ(log.progress, c.progress);
        }
        // The last report must reach the full size, or a progress display would stop short of the
        // end.
        EXPECT_EQ(log.progress.back(), std::make_pair(c.size, c.size));
        // The token is reported twice: once when the session is open, so that a cut upload can be
        // resumed, and once as empty when the file is complete, so that nobody resumes a finished
        // session.
        ASSERT_EQ(log.tokens.size(), 2u);
        EXPECT_TRUE(log.tokens[0] && log.tokens[0]->startsWith(R"({"drive":1,"uri":")"));
        EXPECT_EQ(log.tokens[1], std::nullopt);
        const auto opened = fake.requests("POST", "/upload/drive/v3/files");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].param("uploadType"), "resumable");
        // The size is announced when the session is opened, before any byte of the file goes out.
        EXPECT_EQ(opened[0].header("X-Upload-Content-Length"), std::to_string(c.size));
        EXPECT_EQ(opened[0].header("X-Upload-Content-Type"), "image/jpeg");
        EXPECT_EQ(opened[0].header("Content-Type"), "application/json; charset=UTF-8");
        // The answer of the upload is passed on unchanged, which ties the two calls together as a
        // real transfer does.
        const auto checked = test::runSync(transport->verify(request.path, sent.value(), inputFor(file)));
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked->ok);
    }
}

// Drive may keep less than it was sent. Here the first chunk covers 8388608 bytes but only 8126464
// are kept, 262144 fewer, so the next range must start at 8126464. Going on from the chunk's own
// end would leave a hole in the file.
TEST_F(DriveUploadTest, AShortCommitIsSentAgainFromTheRange) {
    auto transport = connected(target());
    const QString file = source("a.mov", 10 * kMiB);
    fake.commitLessOnce();
    const auto sent = test::runUpload(*transport, file, "a.mov");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    EXPECT_EQ(sessionRanges(), (std::vector<std::string>{"bytes 0-8388607/10485760", "bytes 8126464-10485759/10485760"}));
    EXPECT_EQ(fake.contentOf(sent.value().toStdString()), test::readFile(file).toStdString());
}

TEST_F(DriveUploadTest, ATokenResumesWhereDriveStands) {
    auto transport = connected(target());
    const QString file = source("a.mov", 20 * kMiB + 1);

    // Drive takes the first chunk and then no more: three answers without progress.
    fake.stallAt(8 * kMiB);
    test::UploadLog first;
    auto sent = test::runUpload(*transport, file, "2024/a.mov", std::nullopt, &first);
    EXPECT_EQ(sent.message(), "Google Drive upload failed: Drive stopped accepting data");
    // Only the opening report is there: after a failure the token is not withdrawn, as the session
    // can still be used.
    ASSERT_EQ(first.tokens.size(), 1u);
    const QString token = *first.tokens[0];
    // The stall set in after one full chunk, so this is where the next attempt has to begin.
    EXPECT_EQ(fake.committed(uploadIdOf(token)), 8 * kMiB);
    fake.stallAt(std::nullopt);

    // Clearing the requests and the log makes sure that the ranges and the log line checked below
    // come from the second attempt.
    fake.clearRequests();
    Log::instance().clear();
    test::UploadLog second;
    sent = test::runUpload(*transport, file, "2024/a.mov", token, &second);
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    // The first request asks how far the session got and carries no data. The answer is 8388608
    // bytes, so the first chunk is not sent again.
    EXPECT_EQ(sessionRanges(), (std::vector<std::string>{"bytes */20971521", "bytes 8388608-16777215/20971521",
                                                         "bytes 16777216-20971520/20971521"}));
    EXPECT_TRUE(fake.requests("POST", "/upload/drive/v3/files").empty());
    // A resumed session reports its token again before sending, then withdraws it at the end, as a
    // new one does.
    EXPECT_EQ(second.tokens, (std::vector<std::optional<QString>>{token, std::nullopt}));
    EXPECT_EQ(fake.contentOf(sent.value().toStdString()), test::readFile(file).toStdString());
    bool logged = false;
    // 8 MiB are 8192 KiB, the figure in the log line. The line names the path but not the session.
    for (const LogEntry &entry : Log::instance().entries())
        logged = logged || (entry.tag == "drive" && entry.message == "resuming 2024/a.mov at 8192 KiB");
    EXPECT_TRUE(logged);

    // Finished already: nothing is sent, the stored file is the answer.
    fake.clearRequests();
    test::UploadLog third;
    const auto again = test::runUpload(*transport, file, "2024/a.mov", token, &third);
    ASSERT_TRUE(again.isOk()) << again.message().toStdString();
    EXPECT_EQ(again.value(), sent.value());
    // The question alone settles it: Drive answers with the finished file, so the id is the same
    // and no copy is made.
    EXPECT_EQ(sessionRanges(), std::vector<std::string>{"bytes */20971521"});
    // No token is reported for a session that turned out to be finished; the one stored by the
    // caller is just withdrawn.
    EXPECT_EQ(third.tokens, (std::vector<std::optional<QString>>{std::nullopt}));
}

TEST_F(DriveUploadTest, AnUnusableTokenStartsANewSession) {
    auto transport = connected(target());
    const QString file = source("a.jpg", kMiB);
    // Opens a session and keeps it at 0 bytes, which yields a real token without leaving a file
    // behind.
    fake.stallAt(0);
    test::UploadLog cut;
    ASSERT_TRUE(test::runUpload(*transport, file, "a.jpg", std::nullopt, &cut).isErr());
    fake.stallAt(std::nullopt);
    const QString token = *cut.tokens[0];

    const struct {
        const char *name;
        // A function, because the first case has to drop the session just before its upload, and
        // the next one builds its token from the real uri.
        std::function<QString()> token;
        std::vector<std::string> ranges;
    } cases[] = {
        {"session gone",
         [&] {
             fake.dropSession(uploadIdOf(token));
             return token;
         },
         {"bytes */1048576", "bytes 0-1048575/1048576"}},
        {"another size", [&] { return drive::DriveSession{drive::DriveSession::fromToken(token)->uri, 7}.toToken(); },
         {"bytes 0-1048575/1048576"}},
        {"another kind's token", [] { return QStringLiteral("webdav"); }, {"bytes 0-1048575/1048576"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Called before the requests are cleared, so that whatever the case prepares is not
        // counted.
        const QString given = c.token();
        fake.clearRequests();
        const auto sent = test::runUpload(*transport, file, "a.jpg", given);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        // Only the lost session costs a question, since nothing in its token looks wrong. A size
        // of 7 against 1048576, or another kind's token, is turned down without asking, and the
        // upload starts at byte 0.
        EXPECT_EQ(sessionRanges(), c.ranges);
        // The first case creates the file with a POST, the later ones find it and replace it with
        // a PATCH. The sum shows that each upload opens exactly one session either way.
        EXPECT_EQ(fake.requests("PATCH", "/upload/drive/v3/files/" + sent.value().toStdString()).size() +
                      fake.requests("POST", "/upload/drive/v3/files").size(),
                  1u);
        EXPECT_EQ(fake.contentOf(sent.value().toStdString()), test::readFile(file).toStdString());
    }
}

// Drive allows several files of one name in a folder, so an upload must look for the name first
// and update the file it finds. The id stays the same, and links to the file go on working.
TEST_F(DriveUploadTest, AnExistingNameIsReplacedInPlace) {
    const std::string folder = fake.addFolder("root", "Murnavelle");
    const std::string id = fake.addFile(folder, "a.jpg", "the older photo");
    auto transport = connected(target());
    const QString file = source("a.jpg", 300 * 1024);
    const auto sent = test::runUpload(*transport, file, "a.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    EXPECT_EQ(sent.value().toStdString(), id);
    const auto patched = fake.requests("PATCH", "/upload/drive/v3/files/" + id);
    ASSERT_EQ(patched.size(), 1u);
    // An empty object: neither the name nor the folder is sent for a file that already has both.
    EXPECT_EQ(patched[0].body, "{}");
    EXPECT_EQ(fake.itemsNamed("a.jpg").size(), 1u);
    EXPECT_EQ(fake.contentOf(id), test::readFile(file).toStdString());
}

TEST_F(DriveUploadTest, AbandonDropsTheSessionAndNeverFails) {
    auto transport = connected(target());
    // The upload fails at byte 0 and leaves an open session behind, which is what abandon() is
    // for.
    fake.stallAt(0);
    test::UploadLog cut;
    ASSERT_TRUE(test::runUpload(*transport, source("a.jpg", 1000), "a.jpg", std::nullopt, &cut).isErr());
    const QString token = *cut.tokens[0];
    const std::string id = uploadIdOf(token);
    fake.clearRequests();
    test::runSync(transport->abandon(token));
    const auto deleted = fake.requests("DELETE", "/upload/drive/v3/files");
    ASSERT_EQ(deleted.size(), 1u);
    // The session is deleted through its own uri, in which the upload id is enough; the access
    // token stays out of the request.
    EXPECT_EQ(deleted[0].param("upload_id"), id);
    EXPECT_FALSE(deleted[0].hasHeader("Authorization"));
    // The fake answers -1 for a session it no longer has.
    EXPECT_EQ(fake.committed(id), -1);

    // Unknown now, unreachable, or no Drive token at all: nothing is thrown.
    test::runSync(transport->abandon(token));
    test::runSync(transport->abandon(drive::DriveSession{QStringLiteral("http://127.0.0.1:1/upload?upload_id=x"), 1}.toToken()));
    test::runSync(transport->abandon(QStringLiteral("not a token")));
}

TEST_F(DriveUploadTest, FailuresInTheirWords) {
    auto transport = connected(target());
    const QString file = source("a.jpg", 1000);
    // The session's uri comes in the Location header of the opening answer. Without it there is
    // nowhere to send the file, so the upload must fail and not guess.
    fake.omitLocation(true);
    auto sent = test::runUpload(*transport, file, "a.jpg");
    EXPECT_EQ(sent.message(), "Google Drive upload failed: Drive didn’t open an upload session");
    fake.omitLocation(false);

    fake.clearRequests();
    // A climb out of the base, a control character and an empty path are all refused by the path
    // check.
    for (const QString &bad : {QStringLiteral("../a.jpg"), QStringLiteral("a\tb.jpg"), QString()}) {
        sent = test::runUpload(*transport, file, bad);
        EXPECT_TRUE(sent.message().startsWith("Google Drive upload failed: invalid path")) << sent.message().toStdString();
    }
    // The check runs before the first lookup, so a bad path cannot even create a folder.
    EXPECT_TRUE(fake.requests().empty());

    // Only the prefix is compared, because the remainder describes why the local file could not be
    // read.
    sent = test::runUpload(*transport, m_dir.filePath("missing.jpg"), "a.jpg");
    EXPECT_TRUE(sent.message().startsWith("Google Drive upload failed: ")) << sent.message().toStdString();
}

// Six uploads start with the same expired access token and are refused around the same time. They
// have to share one renewal, and each then repeats what was refused.
TEST_F(DriveUploadTest, ExpiredTokensAreRenewedOnceForEveryone) {
    auto transport = connected(target());
    // The base folder exists, so that the six begin with their own lookups.
    ASSERT_TRUE(test::runSync(transport->test()).isOk());
    // The fake numbers its access tokens as it issues them, so this count also gives the names of
    // the old and the new token below.
    const int issued = fake.tokensIssued();
    fake.expireAccessTokens();
    std::vector<QString> files;
    // Sizes and seeds differ, so a mix-up between uploads would show in the stored contents.
    for (int i = 0; i < 6; ++i)
        files.push_back(source(QStringLiteral("f%1.jpg").arg(i), 300 * 1024 + i, quint32(i + 1)));
    fake.clearRequests();
    // Sized before the uploads start: each coroutine keeps a pointer to its slot, and a growing
    // vector would move the slots away.
    std::vector<std::optional<Result<QString>>> results(6);
    // Captures nothing and takes its arguments by value, as a coroutine copies its parameters into
    // its frame but not the captures of the lambda.
    auto one = [](DriveTransport *t, UploadRequest r, std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> sending = t->upload(std::move(r), {});
        out->emplace(co_await sending);
    };
    std::vector<QCoro::Task<>> running;
    for (int i = 0; i < 6; ++i)
        running.push_back(one(transport.get(), test::uploadRequest(files[i], QStringLiteral("2024/05/f%1.jpg").arg(i)),
                              &results[i]));
    // The uploads share this thread's event loop, so they only move on while it is being run.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return std::all_of(results.begin(), results.end(), [](const auto &r) { return r.has_value(); });
    }, std::chrono::seconds(30)));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(results[i]->isOk()) << results[i]->message().toStdString();
        EXPECT_EQ(fake.contentOf(results[i]->value().toStdString()), test::readFile(files[i]).toStdString());
    }
    // Exactly one more token: six renewals would give issued + 6.
    EXPECT_EQ(fake.tokensIssued(), issued + 1);
    // Each refused request went once more with the new token.
    const std::string old = "Bearer ya29.fake-access-" + std::to_string(issued);
    const std::string renewed = "Bearer ya29.fake-access-" + std::to_string(issued + 1);
    std::map<std::string, int> refused;
    std::map<std::string, int> resent;
    // Requests are counted by method and full target, once under the old token and once under the
    // new.
    for (const auto &r : fake.requests()) {
        if (r.header("Authorization") == old)
            ++refused[r.method + r.target];
        else if (r.header("Authorization") == renewed)
            ++resent[r.method + r.target];
    }
    EXPECT_FALSE(refused.empty());
    // An entry missing from resent counts as 0 and fails the check. The new count may be higher,
    // since an upload can make the same request for the first time after the renewal.
    for (const auto &[request, count] : refused)
        EXPECT_LE(count, resent[request]) << request;
    // Six uploads into a new "2024/05": one folder of each name.
    EXPECT_EQ(fake.itemsNamed("2024").size(), 1u);
    EXPECT_EQ(fake.itemsNamed("05").size(), 1u);

    // A renewed token that Drive refuses as well: the upload fails, once.
    fake.refuseAllTokens(true);
    fake.clearRequests();
    const auto sent = test::runUpload(*transport, files[0], "2024/05/again.jpg");
    EXPECT_TRUE(sent.message().startsWith("Google Drive upload failed: Drive: Request had invalid authentication"))
        << sent.message().toStdString();
    // One further renewal and no more, even though its token was refused again.
    EXPECT_EQ(fake.tokensIssued(), issued + 2);
    EXPECT_EQ(fake.requests().size(), 3u); // the lookup, the renewal, the lookup once more
    expectNoSecret(sent.message());
}

// Closes the transport while the first chunk is on its way. The upload must end with an error, its
// token must stay usable, and the same transport must be able to connect and finish the file.
TEST_F(DriveUploadTest, CloseCutsAnUploadThatTheTokenResumes) {
    auto transport = connected(target());
    const QString file = source("a.mov", 20 * kMiB);
    fake.stallAt(std::nullopt);
    test::UploadLog log;
    std::optional<Result<QString>> result;
    auto run = [](DriveTransport *t, UploadRequest r, ProgressCallback p,
                  std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> sending = t->upload(std::move(r), std::move(p));
        out->emplace(co_await sending);
    };
    // Holds back the answer to the chunk, so the upload is certain to be waiting when close()
    // comes.
    fake.holdSessionRequests(true);
    QCoro::Task<> running = run(transport.get(), test::uploadRequest(file, "a.mov", std::nullopt, &log),
                                log.onProgress(), &result);
    // By now the session is open and its token reported; closing earlier could cut the upload
    // before there is anything to resume.
    ASSERT_TRUE(test::processEventsUntil([&] { return fake.heldSessionRequests() == 1; }));
    test::runSync(transport->close());
    // close() may return before the cut upload has delivered its result, so the result is waited
    // for separately.
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->isErr());
    EXPECT_TRUE(result->message().startsWith("Google Drive upload failed: cancelled")) << result->message().toStdString();
    expectNoSecret(result->message());
    // A closed transport refuses work until connect() is called again.
    EXPECT_EQ(test::runSync(transport->upload(test::uploadRequest(file, "a.mov"), {})).message(), "Not connected");
    fake.holdSessionRequests(false);

    // One report means that the cut did not withdraw the token.
    ASSERT_EQ(log.tokens.size(), 1u);
    ASSERT_TRUE(test::runSync(transport->connect()).isOk());
    const auto sent = test::runUpload(*transport, file, "a.mov", log.tokens[0]);
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    EXPECT_EQ(fake.contentOf(sent.value().toStdString()), test::readFile(file).toStdString());
    // The cut attempt and the resumed one must leave a single file.
    EXPECT_EQ(fake.itemsNamed("a.mov").size(), 1u);
}

TEST_F(DriveUploadTest, RefusalsForNowAreWaitedOutAndTheUploadGoesOnFromDrivesWord) {
    using Refusal = fakes::FakeDrive::Refusal;
    // Two chunks of the smallest size Drive takes: the first is mid-upload, the
    // second finishes it.
    const qint64 chunk = fakes::FakeDrive::kChunkUnit;
    // One byte more than a chunk: 262144 + 1 = 262145. The first request carries bytes 0 to
    // 262143, the second only byte 262144, so a refusal can be aimed at either the middle or the
    // finish.
    const qint64 size = chunk + 1;
    const std::string c0 = "bytes 0-262143/262145";
    const std::string c1 = "bytes 262144-262144/262145";
    const std::string asked = "bytes */262145";
    const QString failed = QStringLiteral("Google Drive upload failed: ");
    const QString limiting = QStringLiteral("Google Drive is limiting how many requests Murnavelle may send");
    const QString still = QStringLiteral(", still after 3 waits. Try again in a few minutes.");
    const struct {
        const char *name;
        // Run after connecting, so that fetching the access token uses up none of the refusals.
        std::function<void()> refuse;
        std::vector<std::chrono::milliseconds> waits; // each at least this, less than half a second more
        // After a refused chunk it is unknown whether Drive took it, so the upload asks before
        // sending more. If it was not taken, c0 goes again; if it was, c1 follows. Refused
        // questions count as well: c0 and two questions refused make waits of 1, 2 and 4 seconds,
        // and the third question is answered.
        std::vector<std::string> ranges;              // of the session's requests, in order
        // Three waits are the limit. With four refusals in a row, c1 and three questions fail, and
        // the upload gives up. A requested pause of 120 seconds is not waited out at all, hence
        // the empty list of waits.
        QString failure;                              // empty: the copy lands
    } cases[] = {
        {"rate-limited lookups (403)", [&] { fake.refuseApiCalls(2, Refusal{403}); }, {1s, 2s}, {c0, c1}, {}},
        {"429 with a Retry-After", [&] { fake.refuseApiCalls(1, Refusal{429, 7}); }, {7s}, {c0, c1}, {}},
        {"opening the session, 503 twice",
         [&] { fake.refuseApiCalls(2, Refusal{503}, "/upload/drive/v3/files"); }, {1s, 2s}, {c0, c1}, {}},
        // Only the upload's own requests are sent again after a server error.
        {"a lookup, 503", [&] { fake.refuseApiCalls(1, Refusal{503}, "/drive/v3/files"); }, {}, {},
         failed + "Drive: Backend Error"},
        {"mid-upload, 500 before taking", [&] { fake.refuseSessionRequests(1, Refusal{500}); }, {1s},
         {c0, asked, c0, c1}, {}},
        {"mid-upload, 503 after taking", [&] { fake.refuseSessionRequests(1, Refusal{503, -1, true}); }, {1s},
         {c0, asked, c1}, {}},
        {"mid-upload, the questions refused too", [&] { fake.refuseSessionRequests(3, Refusal{429}); },
         {1s, 2s, 4s}, {c0, asked, asked, asked, c0, c1}, {}},
        {"at the finish, 403 after taking", [&] { fake.refuseSessionRequests(1, Refusal{403, -1, true}, chunk); },
         {1s}, {c0, c1, asked}, {}},
        {"at the finish, 503 four times", [&] { fake.refuseSessionRequests(4, Refusal{503}, chunk); },
         {1s, 2s, 4s}, {c0, c1, asked, asked, asked}, failed + "Google Drive has a server problem (HTTP 503)" + still},
        {"a pause past a minute", [&] { fake.refuseSessionRequests(1, Refusal{429, 120}, chunk); }, {}, {c0, c1},
         failed + limiting + ", and asks for a pause of 2m 0s. Try again later."},
    };
    const QString file = source("a.mov", size);
    const std::string bytes = test::readFile(file).toStdString();
    // Records each wait and lets it pass at once. The transports keep a pointer to it, so it is
    // declared before them.
    test::InstantClock clock;
    DriveOptions options;
    options.clock = &clock;
    options.chunkSize = chunk;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case, so no wait or folder remembered from the case before
        // plays a part.
        auto transport = connected(target(), options);
        fake.clearRequests();
        clock.clear();
        c.refuse();
        // Each case writes to its own path, so none of them replaces the file of another.
        const QString path = QStringLiteral("2024/f%1.mov").arg(++n);
        test::UploadLog log;
        const auto sent = test::runUpload(*transport, file, path, std::nullopt, &log);
        const auto waits = clock.delays();
        // Must stop here on a mismatch, as the loop uses the same index for both lists.
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) {
            // A wait is the planned time plus a little extra: a Retry-After of 7 may give 7000 to
            // 7499 ms, but never less than what was asked for.
            EXPECT_GE(waits[i], c.waits[i]);
            EXPECT_LT(waits[i], c.waits[i] + 500ms);
        }
        EXPECT_EQ(sessionRanges(), c.ranges);
        // Takes back refusals that were not used up; they would otherwise hit the resumed upload
        // below.
        fake.refuseApiCalls(0, Refusal{});
        fake.refuseSessionRequests(0, Refusal{});
        if (c.failure.isEmpty()) {
            ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
            EXPECT_EQ(fake.contentOf(sent.value().toStdString()), bytes);
            EXPECT_EQ(log.progress.back(), std::make_pair(size, size));
            continue;
        }
        EXPECT_EQ(sent.message(), c.failure);
        // The refused lookup fails before a session is opened, so that case has no token to
        // resume.
        if (log.tokens.empty())
            continue;
        // The session is still Drive's: the next attempt asks where it stands and
        // sends only the chunk it refused.
        fake.clearRequests();
        const auto resumed = test::runUpload(*transport, file, path, log.tokens[0]);
        ASSERT_TRUE(resumed.isOk()) << resumed.message().toStdString();
        EXPECT_EQ(fake.contentOf(resumed.value().toStdString()), bytes);
        // Both remaining failures hit the finish, so the first chunk is already stored and byte
        // 262144 is all that is left.
        EXPECT_EQ(sessionRanges(), (std::vector<std::string>{asked, c1}));
    }
}

// The refusal asks for a pause of 30 seconds, on a clock that stands still. close() must wake the
// waiting upload and end it with the same "cancelled" message as a cut request.
TEST_F(DriveUploadTest, CloseEndsAWaitAtOnce) {
    test::FakeClock clock;
    DriveOptions options;
    options.clock = &clock;
    auto transport = connected(target(), options);
    fake.refuseSessionRequests(1, fakes::FakeDrive::Refusal{503, 30});
    std::optional<Result<QString>> result;
    auto run = [](DriveTransport *t, UploadRequest r, std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> sending = t->upload(std::move(r), {});
        out->emplace(co_await sending);
    };
    QCoro::Task<> running = run(transport.get(), test::uploadRequest(source("a.jpg", 1000), "a.jpg"), &result);
    // One pending timer shows that the refusal has arrived and the upload is now in its wait, not
    // still sending.
    ASSERT_TRUE(test::processEventsUntil([&] { return clock.pendingTimers() == 1; }));
    // Cleared during the wait, so that the last check sees only what goes out from the close on.
    fake.clearRequests();
    test::runSync(transport->close());
    // The clock never moves: only the close can end the wait.
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->message().startsWith("Google Drive upload failed: cancelled")) << result->message().toStdString();
    expectNoSecret(result->message());
    // The timer must go away with the wait; one left behind could fire for an upload that has
    // ended.
    EXPECT_EQ(clock.pendingTimers(), 0);
    // The upload must not use its wake-up to ask or send once more.
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
