// The S3 destination against a fake service in the test's process: the faults a
// real service shows rarely, the region look-up, the connection test's answers, and
// the requests as they reach the wire, signed the way botocore signs them.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/s3/s3_resume.h"
#include "app/services/transport/s3/s3_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "botocore_reference.h"
#include "fake_s3.h"
#include "s3_test_util.h"

#include "mv_test/tool_output.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using namespace mv;

namespace {

// Runs S3Transport over loopback HTTP against a FakeS3 that records the requests it gets and can
// be given a fault function to answer chosen ones. A fault that returns nullopt leaves the request
// to the fake's usual handling, and it stays in force until another is set. The tests judge an
// operation from several sides: the Result or exception it gives, the requests the fake saw, the
// objects it stored, the tokens and progress in an UploadLog, and the lines in the log. The Log is
// one instance for the whole process, so it has to be cleared wherever its lines are counted.
constexpr qint64 kPart = 256 << 10;
// Seven parts: six of 256 KiB and one of 100 KiB.
constexpr qint64 kBigSize = 6 * kPart + 100 * 1024;
const QString kSecret = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
const QString kTag = QStringLiteral("s3");

// With a threshold of 1 MiB, the 1,675,264 bytes of kBigSize go up in parts while the files of a
// few kilobytes go in a single PUT. Four parts in flight let them finish out of order.
S3Options smallParts() {
    S3Options options;
    options.multipartThreshold = 1 << 20;
    options.partSize = kPart;
    options.parallelParts = 4;
    return options;
}

// A loopback port on which nothing listens any more.
int deadPort() {
    test::FakeS3 gone;
    return gone.port();
}

// An empty log gives nullopt, since back() on an empty vector is undefined; the caller's
// ASSERT_TRUE then reports the lack of a token.
std::optional<S3MultipartState> lastState(const test::UploadLog &log) {
    if (log.tokens.empty())
        return std::nullopt;
    return S3MultipartState::fromToken(log.tokens.back());
}

// Parts sent in parallel may be recorded in whatever order they finish, so the numbers are sorted
// before they are compared with an ascending list.
std::vector<int> partNumbers(const S3MultipartState &state) {
    std::vector<int> numbers;
    for (const auto &part : state.parts)
        numbers.push_back(part.first);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// googletest builds a new fixture object for each test, so the fake's objects, its seen requests
// and the temporary directory start fresh every time, unlike the log.
class S3FaultTest : public ::testing::Test {
protected:
    void SetUp() override { Log::instance().clear(); }

    // An empty endpoint stands for the fake's own. An empty region is passed on as it is, which is
    // what makes the transport ask the service for it. The base path has a slash at both ends, yet
    // the keys the tests expect start with "Photos/" and have no leading slash.
    TransferTarget target(const QString &region = QStringLiteral("us-east-1"),
                          const QString &endpoint = QString()) const {
        return TransferTarget::blank(TargetKind::s3)
            .copyWith({.username = QStringLiteral("AKIDEXAMPLE"),
                       .password = kSecret,
                       .basePath = QStringLiteral("/Photos/"),
                       .bucket = QStringLiteral("photos"),
                       .region = region,
                       .endpoint = endpoint.isEmpty() ? fake.endpoint() : endpoint});
    }

    std::unique_ptr<S3Transport> connected(const QString &region = QStringLiteral("us-east-1")) {
        auto transport = std::make_unique<S3Transport>(target(region), smallParts());
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
        // transport is handed back even if connecting failed.
        EXPECT_TRUE(test::runSync(transport->connect()).isOk());
        return transport;
    }

    // Without a parameter name the method alone decides. With one, the query must carry it too:
    // PUT with "partNumber" picks the part uploads and leaves out single uploads.
    std::vector<test::FakeS3::Seen> seen(const std::string &method, const char *param = nullptr) const {
        std::vector<test::FakeS3::Seen> out;
        for (const auto &s : fake.seen()) {
            if (s.method == method && (!param || s.has(param)))
                out.push_back(s);
        }
        return out;
    }

    QString file(const char *name, qint64 size, quint32 seed = 3) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        test::writeRandomFile(path, size, seed);
        return path;
    }

    test::FakeS3 fake;
    QTemporaryDir dir;
};

// Covers the answers that must come without any request: before connecting, with a password that
// could not be read, and for paths that cannot become a key. The empty list of seen requests is
// the proof.
TEST_F(S3FaultTest, NotConnectedAndUnreadableSecrets) {
    S3Transport transport(target(), smallParts());
    const QString small = file("a.jpg", 10);
    const Result<QString> sent = test::runSync(transport.upload(test::uploadRequest(small, QStringLiteral("a.jpg")), {}));
    ASSERT_TRUE(sent.isErr());
    EXPECT_EQ(sent.message(), "Not connected");
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a.jpg"))));
    EXPECT_EQ(test::runSync(transport.verify(QStringLiteral("a.jpg"), QString(), test::verifyInputFor(small))),
              std::nullopt);
    // The token names a key and an upload, so abandon has something it could abort; without a
    // connection it must still send nothing.
    S3MultipartState state;
    state.key = QStringLiteral("Photos/a.jpg");
    state.uploadId = QStringLiteral("u");
    test::runSync(transport.abandon(state.toToken()));
    // Closing must be harmless on a transport that was never connected, and when repeated.
    test::runSync(transport.close());
    test::runSync(transport.close());

    S3Transport locked(target().copyWith({.secretsUnavailable = true}), smallParts());
    EXPECT_EQ(test::runSync(locked.connect()).message(), "The password could not be read from the keyring");
    EXPECT_EQ(test::runSync(locked.test()).message(), "The password could not be read from the keyring");
    EXPECT_TRUE(fake.seen().empty());

    const auto transportOk = connected();
    // A step to the parent folder, an empty path, a path of nothing but a slash, and a control
    // character.
    for (const char *bad : {"a/../b.jpg", "", "/", "x\ny.jpg"}) {
        const Result<QString> refused =
            test::runSync(transportOk->upload(test::uploadRequest(small, QString::fromUtf8(bad)), {}));
        ASSERT_TRUE(refused.isErr()) << bad;
        EXPECT_TRUE(refused.message().startsWith(QStringLiteral("S3 upload failed: invalid path "))) << bad;
    }
    // Still empty although connected() ran: connecting sends no request of its own, and the bad
    // paths are refused before one is made.
    EXPECT_TRUE(fake.seen().empty());
}

// One row of the multipart test. A default-constructed fault leaves the fake to behave normally,
// and kept matters just for the rows whose failure is followed by a second attempt.
struct MultipartFault {
    const char *name;
    bool fromGoneUpload;     // starts with a token whose upload the service does not know
    test::FakeS3::Fault fault;
    const char *error;       // empty: the upload succeeds; else the Err text or its start
    std::vector<int> kept;   // the parts in the last token after a failure
    int starts;              // POST ?uploads expected
};

// Each row uploads the same file under one fault. Rows that fail with a usable token then go on
// without the fault, to show that finished parts are not sent again.
TEST_F(S3FaultTest, MultipartFaultsKeepWhatFinishedAndResumeFromIt) {
    const QString big = file("big.mov", kBigSize);
    const QByteArray data = test::readFile(big);
    const QString key = QStringLiteral("Photos/2024/big.mov");
    // Key, size and part size agree with the real upload, so the upload id is what the service
    // objects to, and not a token made for some other file.
    S3MultipartState gone;
    gone.key = key;
    gone.size = kBigSize;
    gone.partSize = kPart;
    gone.uploadId = QStringLiteral("forgotten");
    gone.parts = {{1, QStringLiteral("0123")}};

    // Builds a fault for the part with this number, or for every part when the number is 0. The
    // number and the reply are captured by value because the fault is called long after this
    // lambda has returned.
    auto partAnswers = [](int number, test::FakeS3::Reply reply) -> test::FakeS3::Fault {
        return [number, reply](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
            if (s.method == "PUT" && s.has("partNumber") && (number == 0 || s.param("partNumber") == std::to_string(number)))
                return reply;
            return std::nullopt;
        };
    };
    // S3 may answer a completion with status 200 and still put an error in the body, so the status
    // alone does not prove success. The POST that starts an upload carries "uploads" and no
    // "uploadId", so it passes untouched.
    const test::FakeS3::Fault failedCompletion = [](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
        if (s.method == "POST" && s.has("uploadId"))
            return test::FakeS3::error(200, "InternalError");
        return std::nullopt;
    };
    // In the second row the fresh upload's parts get the 404 as well; one expected start means the
    // transport restarts once and then gives up. In the third row every part was accepted before
    // the completion failed, so all seven are kept.
    const MultipartFault cases[] = {
        {"a saved upload that is gone starts again", true, {}, "", {}, 1},
        {"an upload gone twice fails", true, partAnswers(0, test::FakeS3::error(404, "NoSuchUpload")),
         "S3 upload failed: S3 refused the part ", {}, 1},
        {"a completion that failed after its 200", false, failedCompletion,
         "S3 upload failed: S3 refused the upload: HTTP 200 InternalError", {1, 2, 3, 4, 5, 6, 7}, 1},
        {"a refused part lets the others finish", false, partAnswers(2, test::FakeS3::error(500, "InternalError")),
         "S3 upload failed: S3 refused the part 2: HTTP 500 InternalError", {1, 3, 4, 5, 6, 7}, 1},
    };
    for (const MultipartFault &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        // The fake lives through all the rows, so the requests of the row before must go or the
        // count of starts would include them.
        fake.clearSeen();
        fake.setFault(c.fault);
        const auto transport = connected();
        test::UploadLog log;
        std::optional<QString> token;
        if (c.fromGoneUpload)
            token = gone.toToken();
        const Result<QString> sent =
            test::runUpload(*transport, big, QStringLiteral("2024/big.mov"), token, &log);
        EXPECT_EQ(seen("POST", "uploads").size(), size_t(c.starts));
        if (c.fromGoneUpload) {
            EXPECT_TRUE(test::logged(kTag).contains(key + QStringLiteral(": the saved upload is gone, starting again")))
                << test::logged(kTag).join('\n').toStdString();
            // The saved token first, then cleared before the fresh start.
            ASSERT_GE(log.tokens.size(), 2u);
            EXPECT_EQ(S3MultipartState::fromToken(log.tokens[0])->uploadId, QStringLiteral("forgotten"));
            EXPECT_EQ(log.tokens[1], std::nullopt);
        }
        // An empty error text marks a row that must succeed.
        if (!*c.error) {
            ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
            // The value is the bucket and then the key: photos/Photos/2024/big.mov.
            EXPECT_EQ(sent.value(), QStringLiteral("photos/") + key);
            // A finished upload ends by clearing its token, so that a later attempt does not try
            // to resume it.
            EXPECT_EQ(log.tokens.back(), std::nullopt);
            ASSERT_TRUE(fake.object(key.toStdString()));
            EXPECT_TRUE(QByteArray::fromStdString(fake.object(key.toStdString())->data) == data);
            continue;
        }
        ASSERT_TRUE(sent.isErr());
        EXPECT_TRUE(sent.message().startsWith(QString::fromUtf8(c.error))) << sent.message().toStdString();
        // Which of the parallel parts fails first is not fixed, so the row's text stops before the
        // part number and the status is looked for separately. Nothing was kept, so there is
        // nothing to resume.
        if (c.fromGoneUpload) {
            EXPECT_TRUE(sent.message().contains(QStringLiteral("HTTP 404 NoSuchUpload"))) << sent.message().toStdString();
            continue;
        }
        const std::optional<S3MultipartState> last = lastState(log);
        ASSERT_TRUE(last);
        EXPECT_EQ(partNumbers(*last), c.kept);

        // The next attempt with that token sends only what is missing.
        fake.setFault({});
        // Cleared after the fault is lifted, so that the checks below see the second attempt's
        // requests alone.
        fake.clearSeen();
        test::UploadLog again;
        const Result<QString> resumed =
            test::runUpload(*transport, big, QStringLiteral("2024/big.mov"), log.tokens.back(), &again);
        ASSERT_TRUE(resumed.isOk()) << resumed.message().toStdString();
        // No new start: the attempt carries on under the upload id in the token.
        EXPECT_TRUE(seen("POST", "uploads").empty());
        // A set, because neither the order of the parallel parts nor a part sent twice matters
        // here.
        std::set<std::string> sentParts;
        for (const auto &s : seen("PUT", "partNumber"))
            sentParts.insert(s.param("partNumber"));
        // With 1, 3, 4, 5, 6 and 7 kept, just "2" is missing. With all seven kept the set is
        // empty, and the completion is what remains to be done.
        std::set<std::string> missing;
        for (int n = 1; n <= 7; ++n) {
            if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end())
                missing.insert(std::to_string(n));
        }
        EXPECT_EQ(sentParts, missing);
        EXPECT_TRUE(QByteArray::fromStdString(fake.object(key.toStdString())->data) == data);
        // The number in this line is the count of kept parts plus one, not the number of the part
        // that is missing: with part 2 missing and six kept it reads "at part 7 of 7".
        EXPECT_TRUE(test::logged(kTag).contains(
            QStringLiteral("resuming %1 at part %2 of 7").arg(key).arg(c.kept.size() + 1)));
    }
}

// Each progress entry is a pair of bytes sent and total. Four parts report at once, so their
// counts have to be added up into one figure that does not fall back when another part reports.
TEST_F(S3FaultTest, ProgressOfPartsInParallelOnlyGrowsAndEndsAtTheTotal) {
    const QString big = file("big.mov", kBigSize);
    const auto transport = connected();
    test::UploadLog log;
    const Result<QString> sent = test::runUpload(*transport, big, QStringLiteral("p.mov"), std::nullopt, &log);
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    ASSERT_FALSE(log.progress.empty());
    // Starts at 1 because each entry is compared with the one before it. Equal neighbours are
    // allowed.
    for (size_t i = 1; i < log.progress.size(); ++i) {
        EXPECT_GE(log.progress[i].first, log.progress[i - 1].first);
        EXPECT_LE(log.progress[i].first, kBigSize);
    }
    EXPECT_EQ(log.progress.back(), std::make_pair(kBigSize, kBigSize));
    // A token after the start and after each of the seven parts, then none.
    ASSERT_EQ(log.tokens.size(), 9u);
    EXPECT_EQ(log.tokens.back(), std::nullopt);
    // Token 0 is the start with no parts and each later one adds a part, so index 7 is the last
    // before the clearing at index 8.
    EXPECT_EQ(partNumbers(*S3MultipartState::fromToken(log.tokens[7])), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

// md5sum's digests of `file` cut by `split` into parts of `partSize`, as S3 forms
// a multipart ETag from them.
QString etagBySplitAndMd5sum(const QString &file, qint64 partSize, const QString &scratch) {
    // The -d option gives numbered suffixes, part.00 to part.06 for the big file, so sorting by
    // name restores the order of the parts. The scratch folder must hold no other part.* files,
    // since all that match are digested.
    test::toolOutput(QStringLiteral("split"), {QStringLiteral("-b"), QString::number(partSize), QStringLiteral("-d"),
                                               file, scratch + QStringLiteral("/part.")});
    QDir parts(scratch);
    QByteArray digests;
    const QStringList names = parts.entryList({QStringLiteral("part.*")}, QDir::Files, QDir::Name);
    // md5sum's line: 32 hex digits, then the name.
    const auto md5 = [](const QStringList &args, const QByteArray &input) {
        const QByteArray line = test::toolOutput(QStringLiteral("md5sum"), args, input);
        const QByteArray digest = line.left(32);
        // fromHex skips characters that are not hex digits, so text that is no digest does not
        // survive the way there and back unchanged.
        if (digest.size() != 32 || QByteArray::fromHex(digest).toHex() != digest)
            ADD_FAILURE() << "md5sum printed \"" << line.left(200).toStdString() << "\"";
        return digest;
    };
    // The digests are joined as raw bytes, 16 for each part, not as hex text: seven parts give 112
    // bytes.
    for (const QString &name : names)
        digests += QByteArray::fromHex(md5({parts.filePath(name)}, {}));
    // The outer digest is taken over those joined bytes on standard input, and the part count
    // follows a dash, so the big file's tag ends in "-7".
    return QString::fromLatin1(md5({}, digests)) + QLatin1Char('-') + QString::number(names.size());
}

// Walks through what verify can rely on: the digest stored with the object, the ETag worked out
// again from the local file, and the bare length. The method and detail in each result show which
// of them decided.
TEST_F(S3FaultTest, VerifyByTheEtagAndTheStoredDigest) {
    const auto transport = connected();
    const QString big = file("big.mov", kBigSize);
    const QString small = file("small.jpg", 5000);
    // The big file is stored with its BLAKE3 digest and the small one without, so the checks below
    // can tell the two situations apart.
    UploadRequest withDigest = test::uploadRequest(big, QStringLiteral("big.mov"));
    withDigest.blake3Hex = test::b3sumHex(big);
    ASSERT_TRUE(test::runSync(transport->upload(withDigest, {})).isOk());
    ASSERT_TRUE(test::runUpload(*transport, small, QStringLiteral("small.jpg")).isOk());

    QTemporaryDir scratch;
    // split and md5sum give a reference that shares no code with the transport. Both the fake's
    // ETag and s3::multipartEtag must match it, or the two could agree on the same mistake.
    const QString splitEtag = etagBySplitAndMd5sum(big, kPart, scratch.path());
    EXPECT_EQ(QString::fromStdString(fake.object("Photos/big.mov")->etag), splitEtag);
    EXPECT_EQ(s3::multipartEtag(big, kPart), splitEtag);

    VerifyInput input = test::verifyInputFor(big);
    input.localFile = big;
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("big.mov"), QString(), input)),
              (VerifyResult{true, VerifyMethod::providerHash, splitEtag}));
    VerifyInput smallInput = test::verifyInputFor(small);
    smallInput.localFile = small;
    const std::optional<VerifyResult> single = test::runSync(transport->verify(QStringLiteral("small.jpg"), QString(), smallInput));
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->ok);
    EXPECT_EQ(single->method, VerifyMethod::providerHash);
    // An object sent in one PUT has the plain MD5 of its content as ETag, with no part count.
    EXPECT_EQ(single->detail, QString::fromLatin1(s3::fileMd5Hex(small)));

    // One changed byte in the local copy: its parts' digests no longer make the ETag.
    QByteArray changed = test::readFile(big);
    // Offset 262,149 lies in the second part. Flipping one bit changes the byte whatever its value
    // was, and the length stays the same, so a size check could not notice it.
    changed[kPart + 5] = char(changed[kPart + 5] ^ 1);
    const QString other = dir.filePath(QStringLiteral("changed.mov"));
    {
        // The inner scope closes the file, which flushes it before verify reads it.
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(changed);
    }
    VerifyInput changedInput = input;
    changedInput.localFile = other;
    // The rest of the input still describes the original file, so the ETag is what fails here. The
    // detail is the remote tag, not the one made from the changed copy.
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("big.mov"), QString(), changedInput)),
              (VerifyResult{false, VerifyMethod::providerHash, splitEtag}));

    // A stored digest that differs fails the check whatever else matches, sizes only too.
    VerifyInput wrongDigest = test::verifyInputFor(small);
    // File and size are those of the stored object while the digest comes from the small file, so
    // nothing but the digest can fail. The detail gives the stored digest.
    wrongDigest.localFile = big;
    wrongDigest.size = kBigSize;
    for (bool sizeOnly : {false, true}) {
        wrongDigest.sizeOnly = sizeOnly;
        EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("big.mov"), QString(), wrongDigest)),
                  (VerifyResult{false, VerifyMethod::providerHash, test::b3sumHex(big)}));
    }
    // The digest in this input is the right one, and with sizeOnly set the result is credited to
    // the size although the local file is there to be hashed.
    input.sizeOnly = true;
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("big.mov"), QString(), input)),
              (VerifyResult{true, VerifyMethod::size, QString::number(kBigSize)}));
    // No local copy: the length alone.
    VerifyInput noLocal = test::verifyInputFor(small);
    // The path is replaced after the input was made from the real file, so the size is still 5000
    // while there is nothing left to hash. This object also has no stored digest to fall back on.
    noLocal.localFile = dir.filePath(QStringLiteral("gone.jpg"));
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("small.jpg"), QString(), noLocal)),
              (VerifyResult{true, VerifyMethod::size, QStringLiteral("5000")}));
    // A copy that is not there.
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("none.jpg"), QString(), smallInput)),
              (VerifyResult{false, VerifyMethod::size, std::nullopt}));
}

// Separates two refusals of HEAD. A 403 means the key may not look, so verify gives nullopt,
// neither passed nor failed; a 500 is an error and verify throws. exists answers false for both.
TEST_F(S3FaultTest, AForbiddenHeadIsNoCheckAndNoCopy) {
    const auto transport = connected();
    const QString small = file("small.jpg", 100);
    ASSERT_TRUE(test::runUpload(*transport, small, QStringLiteral("small.jpg")).isOk());
    // Shows first that exists can tell the two names apart, so the false under the faults below
    // comes from the refusal.
    EXPECT_TRUE(test::runSync(transport->exists(QStringLiteral("small.jpg"))));
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("other.jpg"))));
    fake.setFault([](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
        if (s.method == "HEAD")
            return test::FakeS3::Reply{403, {}, {}};
        return std::nullopt;
    });
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("small.jpg"))));
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("small.jpg"), QString(), test::verifyInputFor(small))),
              std::nullopt);
    fake.setFault([](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
        if (s.method == "HEAD")
            return test::FakeS3::Reply{500, {}, {}};
        return std::nullopt;
    });
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("small.jpg"))));
    // Caught by hand, and not with EXPECT_THROW, so that the message can be checked as well. It
    // ends at the status because the reply has no body to name an error code.
    try {
        test::runSync(transport->verify(QStringLiteral("small.jpg"), QString(), test::verifyInputFor(small)));
        ADD_FAILURE() << "a refused check passed";
    } catch (const HttpError &e) {
        EXPECT_STREQ(e.what(), "S3 refused the check: HTTP 500");
    }
}

// text is the value when ok is set and the error message otherwise.
struct TestCase {
    const char *name;
    test::FakeS3::Fault fault;
    bool ok;
    QString text;
};

// A HEAD with an empty key is the check on the bucket itself. The probe is known by its exact key
// and its range of a single byte; a probe of nullopt lets the fake serve the stored object.
test::FakeS3::Fault bucketAndProbe(int bucketStatus, std::optional<test::FakeS3::Reply> probe) {
    return [bucketStatus, probe](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
        if (s.method == "HEAD" && s.key.empty())
            return test::FakeS3::Reply{bucketStatus, {}, {}};
        if (s.method == "GET" && s.key == "Photos/.murnavelle-probe" && s.header("Range") == "bytes=0-0")
            return probe;
        return std::nullopt;
    };
}

// A key that may only write gets a 403 for the bucket, and so does a wrong secret. The transport
// tells them apart by reading one small object and looking at the error code that comes back.
TEST_F(S3FaultTest, TheConnectionTestAndTheWriteOnlyProbe) {
    // Stored in advance so that the row where the probe can be read has something to read.
    fake.putObject("Photos/.murnavelle-probe", {"x", "9dd4e461268c8034f5c8564e155c67a6", ""});
    const QString writeOnly = QStringLiteral("Connected to photos (write-only key)");
    // After a 403 on the bucket, a missing probe, AccessDenied and a readable probe all count as a
    // working key, since the service accepted the signature. Other answers to the probe fail the
    // test and are quoted in the text. A 404 or 500 on the bucket is reported as it stands.
    const TestCase cases[] = {
        {"the bucket is there", {}, true, QStringLiteral("Connected to photos at 127.0.0.1")},
        {"no such bucket", bucketAndProbe(404, std::nullopt), false,
         QStringLiteral("Bucket “photos” was not found at 127.0.0.1")},
        {"write-only, the probe is missing", bucketAndProbe(403, test::FakeS3::error(404, "NoSuchKey")), true, writeOnly},
        {"write-only, reading is denied", bucketAndProbe(403, test::FakeS3::error(403, "AccessDenied")), true, writeOnly},
        {"the probe can be read", bucketAndProbe(403, std::nullopt), true, writeOnly},
        {"a wrong secret", bucketAndProbe(403, test::FakeS3::error(403, "SignatureDoesNotMatch")), false,
         QStringLiteral("S3 refused the credentials: S3 refused the check: HTTP 403 SignatureDoesNotMatch")},
        {"an unknown key id", bucketAndProbe(403, test::FakeS3::error(403, "InvalidAccessKeyId")), false,
         QStringLiteral("S3 refused the credentials: S3 refused the check: HTTP 403 InvalidAccessKeyId")},
        {"the probe fails", bucketAndProbe(403, test::FakeS3::error(503, "SlowDown")), false,
         QStringLiteral("S3 refused the credentials: S3 refused the check: HTTP 503 SlowDown")},
        {"another refusal", bucketAndProbe(500, std::nullopt), false,
         QStringLiteral("S3 request failed: S3 refused the check: HTTP 500")},
    };
    for (const TestCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake.setFault(c.fault);
        // A new transport for each row, not connected beforehand: test() opens the connection
        // itself and must leave it closed, as the refused upload below shows.
        S3Transport transport(target(), smallParts());
        const Result<QString> answer = test::runSync(transport.test());
        EXPECT_EQ(answer.isOk(), c.ok);
        EXPECT_EQ(answer.isOk() ? answer.value() : answer.message(), c.text);
        // Closed after the answer.
        const Result<QString> after =
            test::runSync(transport.upload(test::uploadRequest(file("t.jpg", 1), QStringLiteral("t.jpg")), {}));
        EXPECT_EQ(after.message(), "Not connected");
    }
    S3Transport nobody(target(QStringLiteral("us-east-1"), QStringLiteral("http://127.0.0.1:%1").arg(deadPort())));
    const Result<QString> unreachable = test::runSync(nobody.test());
    ASSERT_TRUE(unreachable.isErr());
    EXPECT_TRUE(unreachable.message().startsWith(QStringLiteral("S3 request failed: connection refused")))
        << unreachable.message().toStdString();
    // Port 99999 is above the highest possible, 65535, so this fails while the endpoint is read
    // and not as a failed request.
    S3Transport badEndpoint(target(QStringLiteral("us-east-1"), QStringLiteral("https://host:99999")));
    EXPECT_TRUE(test::runSync(badEndpoint.test()).message().startsWith(QStringLiteral("S3 setup failed: ")));
}

// Takes the region out of the signature's credential scope:
// AKIDEXAMPLE/20240110/eu-west-1/s3/aws4_request gives eu-west-1. Without a match the capture is
// empty, which then fails the comparison.
QString scopeRegion(const test::FakeS3::Seen &s) {
    static const QRegularExpression scope(QStringLiteral("Credential=[^/]+/\\d{8}/([^/]+)/s3/aws4_request"));
    return scope.match(QString::fromStdString(s.header("Authorization"))).captured(1);
}

TEST_F(S3FaultTest, AnEmptyRegionIsAskedOfTheServiceOnce) {
    // The refused row sets a location other than us-east-1, so the expected region can only come
    // from the fallback and not from an answer that slipped through.
    const struct {
        const char *name;
        std::string location;
        bool refused;
        const char *region;
    } cases[] = {
        {"empty is us-east-1", "", false, "us-east-1"},
        {"EU is eu-west-1", "EU", false, "eu-west-1"},
        {"a region is kept", "ap-southeast-2", false, "ap-southeast-2"},
        {"a refused look-up is us-east-1", "eu-north-1", true, "us-east-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        fake.clearSeen();
        fake.setLocation(c.location);
        const bool refused = c.refused;
        fake.setFault([refused](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
            if (refused && s.has("location"))
                return test::FakeS3::error(403, "AccessDenied");
            return std::nullopt;
        });
        // A new transport for each case, so that a region learned in the case before cannot be
        // reused.
        const auto transport = connected(QString());
        // Two operations at once share one look-up.
        const auto both = [](S3Transport *t) -> QCoro::Task<int> {
            // A QCoro task starts running when it is called, so both operations are under way
            // before the first co_await. Awaiting each call in turn would not test the sharing.
            QCoro::Task<bool> first = t->exists(QStringLiteral("a.jpg"));
            QCoro::Task<bool> second = t->exists(QStringLiteral("b.jpg"));
            const bool a = co_await std::move(first);
            const bool b = co_await std::move(second);
            co_return int(a) + int(b);
        };
        EXPECT_EQ(test::runSync(both(transport.get())), 0);
        const std::vector<test::FakeS3::Seen> lookups = seen("GET", "location");
        ASSERT_EQ(lookups.size(), 1u);
        // The look-up has to be signed before the region is known, so it uses us-east-1.
        EXPECT_EQ(scopeRegion(lookups[0]), QStringLiteral("us-east-1"));
        const std::vector<test::FakeS3::Seen> heads = seen("HEAD");
        ASSERT_EQ(heads.size(), 2u);
        for (const auto &head : heads)
            EXPECT_EQ(scopeRegion(head), QString::fromLatin1(c.region));
        // The refusal is logged once for the shared look-up, not once for each operation waiting
        // on it.
        EXPECT_EQ(test::logged(kTag).filter(QStringLiteral("could not be looked up")).size(), c.refused ? 1 : 0);
    }
}

TEST_F(S3FaultTest, AbandonAbortsTheUploadAndNeverThrows) {
    const QString big = file("big.mov", kBigSize);
    // Refusing part 3 makes the upload fail while it is still open at the service, with a token
    // that names it.
    fake.setFault([](const test::FakeS3::Seen &s) -> std::optional<test::FakeS3::Reply> {
        if (s.method == "PUT" && s.param("partNumber") == "3")
            return test::FakeS3::error(500, "InternalError");
        return std::nullopt;
    });
    const auto transport = connected();
    test::UploadLog log;
    ASSERT_TRUE(test::runUpload(*transport, big, QStringLiteral("big.mov"), std::nullopt, &log).isErr());
    ASSERT_EQ(fake.openUploads(), 1u);
    const QString token = *log.tokens.back();
    test::runSync(transport->abandon(token));
    EXPECT_EQ(fake.openUploads(), 0u);
    EXPECT_TRUE(test::logged(kTag).contains(QStringLiteral("aborted the unfinished upload of Photos/big.mov")));
    const std::vector<test::FakeS3::Seen> aborts = seen("DELETE", "uploadId");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].param("uploadId"), S3MultipartState::fromToken(token)->uploadId.toStdString());

    // Cleared so that the single line expected below can come from the second transport alone.
    Log::instance().clear();
    S3Transport nobody(target(QStringLiteral("us-east-1"), QStringLiteral("http://127.0.0.1:%1").arg(deadPort())),
                       smallParts());
    // Connecting succeeds even though nothing listens on the port, because it sends no request;
    // the refusal first appears in abandon, which logs it and returns.
    ASSERT_TRUE(test::runSync(nobody.connect()).isOk());
    EXPECT_NO_THROW(test::runSync(nobody.abandon(token)));
    const QStringList lines = test::logged(kTag);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("abort of Photos/big.mov failed: connection refused")))
        << lines[0].toStdString();
    EXPECT_NO_THROW(test::runSync(nobody.abandon(QStringLiteral("not a token"))));
}

// Every request as it reached the server, signed again by botocore from what was
// sent, gives the signature it carried: nothing is re-encoded after signing.
TEST_F(S3FaultTest, RequestsOnTheWireCarryBotocoresSignature) {
    // The names hold characters that URL encoders treat differently, letters outside ASCII, an
    // emoji, and characters such as ? and # that would cut the path short if left unescaped.
    const auto transport = connected();
    const QString small = file("small.jpg", 3000);
    const QString big = file("big.mov", kBigSize);
    const QString names[] = {QStringLiteral("a b+c!(1)'*~.jpg"), QString::fromUtf8("Été/Zoë 📷.heic"),
                             QStringLiteral("x#y?z%=&.jpg")};
    for (const QString &name : names) {
        UploadRequest request = test::uploadRequest(small, name);
        request.blake3Hex = test::b3sumHex(small);
        const Result<QString> sent = test::runSync(transport->upload(request, {}));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value(), QStringLiteral("photos/Photos/") + name);
        EXPECT_TRUE(fake.object((QStringLiteral("Photos/") + name).toStdString())) << name.toStdString();
        EXPECT_TRUE(test::runSync(transport->exists(name)));
    }
    // Sent in parts, so that the start, the part uploads and the completion are signed and
    // compared too.
    UploadRequest bigRequest = test::uploadRequest(big, names[1]);
    bigRequest.blake3Hex = test::b3sumHex(big);
    ASSERT_TRUE(test::runSync(transport->upload(bigRequest, {})).isOk());

    test::Botocore botocore;
    const std::vector<test::FakeS3::Seen> requests = fake.seen();
    // Three single uploads, three HEADs, a start, seven parts and a completion make at least 15
    // requests. The bound keeps the loop from passing on an almost empty list.
    ASSERT_GT(requests.size(), 10u);
    std::vector<QByteArray> sentSignatures;
    for (const auto &s : requests) {
        const QString authorization = QString::fromStdString(s.header("Authorization"));
        static const QRegularExpression parts(QStringLiteral("SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$"));
        const QRegularExpressionMatch match = parts.match(authorization);
        ASSERT_TRUE(match.hasMatch()) << authorization.toStdString();
        HttpHeaders headers;
        for (const QString &name : match.captured(1).split(QLatin1Char(';'))) {
            // The names come from the signed list and the values from the request as received, so
            // a header changed after signing would give another signature.
            headers.append(std::pair<QByteArray, QByteArray>(name.toLatin1(), QByteArray::fromStdString(s.header(name.toLatin1().constData()))));
            // Besides host, just the x-amz- headers may be signed.
            if (name != QLatin1String("host")) {
                EXPECT_TRUE(name.startsWith(QLatin1String("x-amz-"))) << name.toStdString();
            }
        }
        EXPECT_TRUE(match.captured(1).contains(QLatin1String("x-amz-date")));
        // The digest is stored as metadata when an object is created, which is the single PUT or
        // the start of a multipart upload. Part uploads and completions are left out of this
        // check.
        if (s.has("uploads") || (s.method == "PUT" && !s.has("partNumber"))) {
            EXPECT_TRUE(match.captured(1).contains(QLatin1String("x-amz-meta-blake3"))) << s.target;
        }
        sentSignatures.push_back(match.captured(2).toLatin1());
        // The raw request target is used, so the path and query keep the encoding they were sent
        // with. The time comes from the request's own x-amz-date, since another second would give
        // another signature.
        botocore.sign({QByteArray::fromStdString(s.method),
                       "http://127.0.0.1:" + QByteArray::number(fake.port()) + QByteArray::fromStdString(s.target),
                       headers, QByteArray::fromStdString(s.header("x-amz-date")), QStringLiteral("us-east-1"),
                       QStringLiteral("AKIDEXAMPLE"), kSecret});
    }
    // Requests were queued in the order they were seen, so answers, sent signatures and requests
    // share an index. The sizes are compared first because the loop indexes all three.
    const std::vector<test::BotocoreAnswer> answers = botocore.run();
    ASSERT_EQ(answers.size(), sentSignatures.size());
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].signature, sentSignatures[i]) << requests[i].method << " " << requests[i].target;

    // Neither the secret nor a signature reaches the log.
    for (const LogEntry &entry : Log::instance().entries()) {
        EXPECT_FALSE(entry.message.contains(kSecret));
        for (const QByteArray &signature : sentSignatures)
            EXPECT_FALSE(entry.message.contains(QString::fromLatin1(signature)));
    }
}

} // namespace
