// The S3 destination against s3rver on loopback, with the sizes, part counts and
// thresholds buildTransport gives it.

#include "app/core/log.h"
#include "app/services/transport/build_transport.h"
#include "app/services/transport/s3/s3_resume.h"
#include "app/services/transport/s3/s3_transport.h"

#include "../test_files.h"
#include "s3_test_util.h"
#include "s3rver_fixture.h"
#include "mv_test/tool_output.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace mv;
using test::S3rver;

namespace {

constexpr qint64 kMiB = 1 << 20;
const QString kTag = QStringLiteral("s3");

// A key prefix of this run, so runs and tests never share objects.
QString unique(const char *name) { return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(::getpid()); }

std::unique_ptr<Transport> connectedTo(const TransferTarget &target) {
    std::unique_ptr<Transport> transport = buildTransport(target);
    EXPECT_TRUE(test::runSync(transport->connect()).isOk());
    return transport;
}

QString md5sumHex(const QString &file) {
    return QString::fromLatin1(test::toolOutput(QStringLiteral("md5sum"), {file}).left(32));
}

QString uploadIdOf(const std::optional<QString> &token) {
    const std::optional<S3MultipartState> state = S3MultipartState::fromToken(token);
    return state ? state->uploadId : QString();
}

TEST(S3rverTransport, FilesOfEverySizeLandWholeAndVerify) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    const QString base = unique("sizes");
    const auto transport = connectedTo(S3rver::target(QLatin1Char('/') + base + QLatin1Char('/')));
    const struct {
        const char *name;
        qint64 size;
        int parts; // 0: one PUT
    } cases[] = {
        {"empty.jpg", 0, 0},
        {"one.jpg", 1, 0},
        {"below.mov", 67'108'863, 0},
        {"threshold.mov", 67'108'864, 4},
        {"hundred.mov", 100 * kMiB, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name));
        test::writeRandomFile(file, c.size, quint32(c.size));
        test::UploadLog log;
        UploadRequest request = test::uploadRequest(file, QStringLiteral("2024/") + QLatin1String(c.name), std::nullopt, &log);
        request.blake3Hex = test::b3sumHex(file);
        const Result<QString> sent = test::runSync(transport->upload(request, log.onProgress()), std::chrono::minutes(3));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        const QString key = base + QStringLiteral("/2024/") + QLatin1String(c.name);
        EXPECT_EQ(sent.value(), S3rver::bucket() + QLatin1Char('/') + key);
        EXPECT_EQ(S3rver::b3sumOf(key, dir.path()), test::b3sumHex(file));
        if (c.size > 0) {
            ASSERT_FALSE(log.progress.empty());
            EXPECT_EQ(log.progress.back(), std::make_pair(c.size, c.size));
        }
        if (c.parts == 0) {
            EXPECT_TRUE(log.tokens.empty());
        } else {
            ASSERT_FALSE(log.tokens.empty());
            EXPECT_EQ(log.tokens.back(), std::nullopt);
            QList<int> expected;
            for (int n = 1; n <= c.parts; ++n)
                expected.append(n);
            QList<int> stored = S3rver::storedParts(uploadIdOf(log.tokens.front()));
            std::sort(stored.begin(), stored.end());
            EXPECT_EQ(stored, expected);
            const std::optional<S3MultipartState> beforeLast = S3MultipartState::fromToken(log.tokens[log.tokens.size() - 2]);
            ASSERT_TRUE(beforeLast);
            EXPECT_EQ(beforeLast->partSize, 16 * kMiB);
        }
        // s3rver gives a multipart object a plain MD5 ETag: both forms are checked by MD5.
        VerifyInput input = test::verifyInputFor(file);
        input.localFile = file;
        const std::optional<VerifyResult> checked =
            test::runSync(transport->verify(QStringLiteral("2024/") + QLatin1String(c.name), QString(), input));
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked->ok);
        EXPECT_EQ(checked->method, VerifyMethod::providerHash);
        EXPECT_EQ(checked->detail, md5sumHex(file));
        QFile::remove(file);
    }
}

TEST(S3rverTransport, StoredDigestsAndSizesDecideTheCheck) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    const QString base = unique("verify");
    const auto transport = connectedTo(S3rver::target(base));
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    test::writeRandomFile(file, 4096, 9);
    const QString other = dir.filePath(QStringLiteral("b.jpg"));
    test::writeRandomFile(other, 4096, 10);
    UploadRequest request = test::uploadRequest(file, QStringLiteral("a.jpg"));
    request.blake3Hex = test::b3sumHex(other); // a stored digest that is not the file's
    ASSERT_TRUE(test::runSync(transport->upload(request, {})).isOk());
    ASSERT_TRUE(test::runUpload(*transport, file, QStringLiteral("plain.jpg")).isOk());

    VerifyInput input = test::verifyInputFor(file);
    input.localFile = file;
    for (bool sizeOnly : {false, true}) {
        input.sizeOnly = sizeOnly;
        EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("a.jpg"), QString(), input)),
                  (VerifyResult{false, VerifyMethod::providerHash, test::b3sumHex(other)}));
    }
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("plain.jpg"), QString(), input)),
              (VerifyResult{true, VerifyMethod::size, QStringLiteral("4096")}));
    input.sizeOnly = false;
    input.localFile = other;
    const std::optional<VerifyResult> wrongFile = test::runSync(transport->verify(QStringLiteral("plain.jpg"), QString(), input));
    ASSERT_TRUE(wrongFile);
    EXPECT_FALSE(wrongFile->ok);
    EXPECT_EQ(wrongFile->method, VerifyMethod::providerHash);
    EXPECT_TRUE(test::runSync(transport->exists(QStringLiteral("plain.jpg"))));
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("none.jpg"))));
    EXPECT_EQ(test::runSync(transport->verify(QStringLiteral("none.jpg"), QString(), input)),
              (VerifyResult{false, VerifyMethod::size, std::nullopt}));
}

TEST(S3rverTransport, OddKeysLandAsThemselves) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    const QString base = unique("odd");
    const auto transport = connectedTo(S3rver::target(base));
    const QString file = dir.filePath(QStringLiteral("f"));
    test::writeRandomFile(file, 1000, 4);
    QStringList names = {QStringLiteral("a b+c!(1)'*~.jpg"), QString::fromUtf8("Été/Zoë 📷.heic"),
                         QStringLiteral("x#y?z%=&.jpg"), QStringLiteral("IMG (2).jpg"), QStringLiteral("50%.jpg")};
    for (const QString &name : names) {
        const Result<QString> sent = test::runUpload(*transport, file, name);
        ASSERT_TRUE(sent.isOk()) << name.toStdString() << ": " << sent.message().toStdString();
        EXPECT_TRUE(test::runSync(transport->exists(name))) << name.toStdString();
    }
    names.sort();
    EXPECT_EQ(S3rver::list(base), names);
}

TEST(S3rverTransport, AnUploadCutByCloseResumesWithItsMissingParts) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    const QString base = unique("resume");
    const TransferTarget target = S3rver::target(base);
    const QString file = dir.filePath(QStringLiteral("clip.mov"));
    test::writeRandomFile(file, 100 * kMiB, 11);
    const QString key = base + QStringLiteral("/clip.mov");
    Log::instance().clear();

    // Closed once the token holds three parts.
    auto transport = buildTransport(target);
    ASSERT_TRUE(test::runSync(transport->connect()).isOk());
    std::optional<QString> saved;
    UploadRequest request = test::uploadRequest(file, QStringLiteral("clip.mov"));
    request.onResumeToken = test::tokensTo([&](const std::optional<QString> &token) {
        const std::optional<S3MultipartState> state = S3MultipartState::fromToken(token);
        if (!saved && state && state->parts.size() == 3) {
            saved = token;
            QCoro::Task<> closing = transport->close();
        }
    });
    const Result<QString> cut = test::runSync(transport->upload(request, {}), std::chrono::minutes(2));
    ASSERT_TRUE(cut.isErr());
    EXPECT_TRUE(cut.message().startsWith(QStringLiteral("S3 upload failed: "))) << cut.message().toStdString();
    ASSERT_TRUE(saved);
    const S3MultipartState state = *S3MultipartState::fromToken(saved);

    // With that token the next attempt sends only the parts it does not hold.
    const auto again = connectedTo(target);
    const qsizetype logBefore = S3rver::log().size();
    test::UploadLog log;
    const Result<QString> resumed =
        test::runUpload(*again, file, QStringLiteral("clip.mov"), saved, &log);
    ASSERT_TRUE(resumed.isOk()) << resumed.message().toStdString();
    EXPECT_TRUE(test::logged(kTag).contains(QStringLiteral("resuming %1 at part 4 of 7").arg(key)))
        << test::logged(kTag).join('\n').toStdString();
    EXPECT_EQ(uploadIdOf(log.tokens.front()), state.uploadId);
    // A part the cut attempt had in flight may still be stored after the cut, so may be
    // logged twice from here on; a part the token holds was stored before the token
    // named it, so any line of it from here on was sent again.
    QList<int> sentNow = S3rver::storedParts(state.uploadId, logBefore);
    std::sort(sentNow.begin(), sentNow.end());
    sentNow.erase(std::unique(sentNow.begin(), sentNow.end()), sentNow.end());
    QList<int> missing;
    for (int n = 1; n <= 7; ++n) {
        if (!state.hasPart(n))
            missing.append(n);
    }
    EXPECT_EQ(sentNow, missing);
    EXPECT_EQ(S3rver::b3sumOf(key, dir.path()), test::b3sumHex(file));

    // A token of another part size, size or key starts a new upload.
    const QString other = dir.filePath(QStringLiteral("other.mov"));
    test::writeRandomFile(other, 100 * kMiB + 1, 12);
    S3MultipartState otherPartSize = state;
    otherPartSize.partSize = 32 * kMiB;
    const struct {
        const char *name;
        QString file;
        QString path;
        QString token;
    } fresh[] = {
        {"another part size", file, QStringLiteral("clip.mov"), otherPartSize.toToken()},
        {"another size", other, QStringLiteral("clip.mov"), state.toToken()},
        {"another key", file, QStringLiteral("elsewhere.mov"), state.toToken()},
    };
    for (const auto &c : fresh) {
        SCOPED_TRACE(c.name);
        auto t = buildTransport(target);
        ASSERT_TRUE(test::runSync(t->connect()).isOk());
        std::vector<std::optional<QString>> tokens;
        UploadRequest r = test::uploadRequest(c.file, c.path, c.token);
        r.onResumeToken = test::tokensTo([&](const std::optional<QString> &token) {
            tokens.push_back(token);
            QCoro::Task<> closing = t->close(); // the new upload id is all this needs
        });
        EXPECT_TRUE(test::runSync(t->upload(r, {})).isErr());
        ASSERT_FALSE(tokens.empty());
        const std::optional<S3MultipartState> started = S3MultipartState::fromToken(tokens.front());
        ASSERT_TRUE(started);
        EXPECT_NE(started->uploadId, state.uploadId);
        EXPECT_TRUE(started->parts.empty());
    }
}

TEST(S3rverTransport, TheConnectionTestAndAbandon) {
    MV_REQUIRE_S3RVER();
    const struct {
        const char *name;
        TransferTarget target;
        bool ok;
        QString text; // the whole answer, or the end of an Err
    } cases[] = {
        {"the bucket is there", S3rver::target(QString()), true,
         QStringLiteral("Connected to %1 at 127.0.0.1").arg(S3rver::bucket())},
        {"no such bucket", S3rver::target(QString(), QStringLiteral("nope")), false,
         QStringLiteral("Bucket “nope” was not found at 127.0.0.1")},
        {"an unknown key id", S3rver::target(QString(), S3rver::bucket(), QStringLiteral("NOBODY")), false,
         QStringLiteral("InvalidAccessKeyId")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result<QString> answer = test::runSync(buildTransport(c.target)->test());
        ASSERT_EQ(answer.isOk(), c.ok) << answer.message().toStdString();
        if (c.ok) {
            EXPECT_EQ(answer.value(), c.text);
        } else if (c.text.startsWith(QLatin1String("Bucket"))) {
            EXPECT_EQ(answer.message(), c.text);
        } else {
            EXPECT_TRUE(answer.message().startsWith(QStringLiteral("S3 refused the credentials: ")));
            EXPECT_TRUE(answer.message().endsWith(c.text)) << answer.message().toStdString();
        }
    }

    // s3rver answers 405 to an abort: logged as sent, nothing thrown.
    Log::instance().clear();
    const auto transport = connectedTo(S3rver::target(QString()));
    S3MultipartState state;
    state.key = unique("abandoned") + QStringLiteral(".mov");
    state.size = 1;
    state.partSize = 16 * kMiB;
    state.uploadId = QStringLiteral("0123456789abcdef");
    EXPECT_NO_THROW(test::runSync(transport->abandon(state.toToken())));
    EXPECT_EQ(test::logged(kTag), QStringList{QStringLiteral("aborted the unfinished upload of ") + state.key});
}

} // namespace
