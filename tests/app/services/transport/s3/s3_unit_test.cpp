// The S3 destination's pure parts: part sizes, object keys, addresses, resume
// tokens, refusals and the access policy.

#include "app/services/transport/s3/s3_address.h"
#include "app/services/transport/s3/s3_error.h"
#include "app/services/transport/s3/s3_resume.h"
#include "app/services/transport/s3/s3_transport.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;

TEST(S3Transport, PartSizesKeepEveryUploadWithinTenThousandParts) {
    const struct {
        qint64 size;
        qint64 partSize;
    } cases[] = {
        {0, 16 * kMiB},
        {67'108'864, 16 * kMiB},
        {104'857'600, 16 * kMiB},
        {167'772'160'000, 16 * kMiB},
        {167'772'160'001, 32 * kMiB},
        {335'544'320'001, 48 * kMiB},
    };
    for (const auto &c : cases)
        EXPECT_EQ(S3Transport::partSizeFor(c.size), c.partSize) << c.size;
    EXPECT_EQ(S3Transport::partSizeFor(10'001, 1), 2);
}

TEST(S3Transport, ObjectKeysJoinTheBasePathAndThePath) {
    const struct {
        QString base, path, key;
    } cases[] = {
        {QStringLiteral("/Photos/"), QStringLiteral("2024/05/IMG_1.jpg"), QStringLiteral("Photos/2024/05/IMG_1.jpg")},
        {QString(), QStringLiteral("/a.jpg"), QStringLiteral("a.jpg")},
        {QStringLiteral("//x/y//"), QStringLiteral("b.jpg"), QStringLiteral("x/y/b.jpg")},
        {QStringLiteral("/"), QStringLiteral(".murnavelle-probe"), QStringLiteral(".murnavelle-probe")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(S3Transport::objectKey(c.base, c.path), c.key) << c.base.toStdString() << " + " << c.path.toStdString();
}

struct AddressCase {
    const char *name;
    QString endpoint;
    QString bucket;
    const char *url;         // of the object "k 1.jpg"; empty: the endpoint is refused
    const char *hostHeader;
    const char *messageHost; // what test() names
};

TEST(S3Address, EndpointsAndAddressing) {
    const AddressCase cases[] = {
        {"AWS, virtual-hosted", QString(), QStringLiteral("photos"),
         "https://photos.s3.eu-west-1.amazonaws.com/k%201.jpg", "photos.s3.eu-west-1.amazonaws.com",
         "s3.eu-west-1.amazonaws.com"},
        {"AWS, a bucket with a dot is path-style", QStringLiteral("  "), QStringLiteral("my.photos"),
         "https://s3.eu-west-1.amazonaws.com/my.photos/k%201.jpg", "s3.eu-west-1.amazonaws.com",
         "s3.eu-west-1.amazonaws.com"},
        {"AWS, a bucket that is no host name label is path-style", QString(), QStringLiteral("Old_Bucket"),
         "https://s3.eu-west-1.amazonaws.com/Old_Bucket/k%201.jpg", "s3.eu-west-1.amazonaws.com",
         "s3.eu-west-1.amazonaws.com"},
        {"no scheme: https, path-style", QStringLiteral("minio.local:9000"), QStringLiteral("photos"),
         "https://minio.local:9000/photos/k%201.jpg", "minio.local:9000", "minio.local"},
        {"plain http with a port", QStringLiteral("http://127.0.0.1:4568"), QStringLiteral("photos"),
         "http://127.0.0.1:4568/photos/k%201.jpg", "127.0.0.1:4568", "127.0.0.1"},
        {"the scheme's own port is not named", QStringLiteral("http://nas:80/"), QStringLiteral("photos"),
         "http://nas/photos/k%201.jpg", "nas", "nas"},
        {"https on 443", QStringLiteral(" https://s3.example.net:443 "), QStringLiteral("photos"),
         "https://s3.example.net/photos/k%201.jpg", "s3.example.net", "s3.example.net"},
        {"any scheme but http is secure", QStringLiteral("HTTPS://Wasabi.example"), QStringLiteral("photos"),
         "https://wasabi.example/photos/k%201.jpg", "wasabi.example", "wasabi.example"},
        {"IPv6", QStringLiteral("http://[::1]:9000"), QStringLiteral("photos"), "http://[::1]:9000/photos/k%201.jpg",
         "[::1]:9000", "::1"},
        {"no host", QStringLiteral("http://"), QStringLiteral("photos"), "", "", ""},
        {"a port out of range", QStringLiteral("https://host:99999"), QStringLiteral("photos"), "", "", ""},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.name);
        QString why;
        const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(c.endpoint, &why);
        if (!*c.url) {
            EXPECT_FALSE(endpoint);
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        ASSERT_TRUE(endpoint) << why.toStdString();
        const S3Address address =
            s3Address(*endpoint, QStringLiteral("eu-west-1"), c.bucket, QStringLiteral("k 1.jpg"), QByteArray());
        EXPECT_EQ(address.url.toEncoded(), QByteArray(c.url));
        EXPECT_EQ(address.hostHeader, QByteArray(c.hostHeader));
        EXPECT_EQ(endpoint->hostFor(QStringLiteral("eu-west-1")), QString::fromLatin1(c.messageHost));
    }
}

TEST(S3Address, TheRegionALocationAnswerNames) {
    const struct {
        QByteArray body;
        std::optional<QString> region;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>",
         QStringLiteral("us-east-1")},
        {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">EU</LocationConstraint>",
         QStringLiteral("eu-west-1")},
        {"  <LocationConstraint>eu-central-1</LocationConstraint>", QStringLiteral("eu-central-1")},
        {"<LocationConstraint>evil.example/x</LocationConstraint>", std::nullopt},
        {"<Error><Code>AccessDenied</Code></Error>", std::nullopt},
        {"not xml", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(regionFromLocation(c.body), c.region) << c.body.toStdString();
}

TEST(S3Error, RefusalsNameTheStatusAndTheServicesCode) {
    const struct {
        QString what;
        int status;
        QByteArray body;
        const char *text;
    } cases[] = {
        {QStringLiteral("check"), 403,
         "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
         "S3 refused the check: HTTP 403 AccessDenied"},
        {QStringLiteral("part 3"), 500, "", "S3 refused the part 3: HTTP 500"},
        {QStringLiteral("upload"), 400, "<Error><Code>A</Code><Code>B</Code></Error>", "S3 refused the upload: HTTP 400 A"},
    };
    for (const auto &c : cases) {
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        try {
            checkS3(response, c.what, QStringLiteral("s3://photos/a.jpg"));
            ADD_FAILURE() << c.text << ": passed";
        } catch (const HttpError &e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.status(), c.status);
        }
    }
    HttpResponse fine;
    fine.status = 204;
    EXPECT_NO_THROW(checkS3(fine, QStringLiteral("upload"), QString()));
}

TEST(S3MultipartState, TokensRoundTripAndMisshapenOnesAreNone) {
    S3MultipartState state;
    state.key = QStringLiteral("Photos/Été.mov");
    state.size = 104'857'600;
    state.partSize = 16 * kMiB;
    state.uploadId = QStringLiteral("2~a+b/c=");
    state.parts = {{2, QStringLiteral("e2")}, {1, QStringLiteral("e1")}};
    const QString token = state.toToken();
    EXPECT_EQ(token, QString::fromUtf8("{\"s3\":1,\"key\":\"Photos/Été.mov\",\"size\":104857600,\"partSize\":16777216,"
                                       "\"uploadId\":\"2~a+b/c=\",\"parts\":{\"2\":\"e2\",\"1\":\"e1\"}}"));
    const std::optional<S3MultipartState> back = S3MultipartState::fromToken(token);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, state.key);
    EXPECT_EQ(back->size, state.size);
    EXPECT_EQ(back->partSize, state.partSize);
    EXPECT_EQ(back->uploadId, state.uploadId);
    EXPECT_EQ(back->parts, state.parts);

    const char *none[] = {
        "{\"s3\":1,\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{",
        "{\"s3\":2,\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{}}",
        "{\"s3\":\"1\",\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{}}",
        "{\"s3\":1,\"key\":\"k\",\"size\":\"1\",\"partSize\":1,\"uploadId\":\"u\",\"parts\":{}}",
        "{\"s3\":1,\"key\":\"k\",\"size\":1.5,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{}}",
        "{\"s3\":1,\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{\"one\":\"e\"}}",
        "{\"s3\":1,\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{\"1\":7}}",
        "{\"s3\":1,\"key\":\"k\",\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":[]}",
        "{\"s3\":1,\"key\":\"k\",\"size\":1,\"partSize\":1,\"parts\":{}}",
        "{\"s3\":1,\"key\":7,\"size\":1,\"partSize\":1,\"uploadId\":\"u\",\"parts\":{}}",
        "{\"peer\":1,\"id\":\"abcdefgh\",\"size\":1}",
        "webdav",
        "",
    };
    for (const char *text : none)
        EXPECT_FALSE(S3MultipartState::fromToken(QString::fromUtf8(text))) << text;
    EXPECT_FALSE(S3MultipartState::fromToken(std::nullopt));
}

TEST(S3Transport, TheWriteOnlyPolicy) {
    EXPECT_EQ(S3Transport::iamPolicy(QStringLiteral("photos")), QStringLiteral(R"({
  "Version": "2012-10-17",
  "Statement": [
    {
      "Sid": "MurnavelleWrite",
      "Effect": "Allow",
      "Action": [
        "s3:PutObject",
        "s3:AbortMultipartUpload",
        "s3:ListMultipartUploadParts",
        "s3:GetObject"
      ],
      "Resource": "arn:aws:s3:::photos/*"
    }
  ]
})"));
    EXPECT_TRUE(S3Transport::iamPolicy(QString()).contains(QStringLiteral("\"Resource\": \"arn:aws:s3:::<bucket>/*\"")));
}

} // namespace
