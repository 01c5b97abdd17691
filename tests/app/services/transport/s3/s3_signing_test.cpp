// Signature Version 4: the published S3 examples, and botocore as the reference over
// the addresses, keys and queries the destination sends.

#include "app/services/transport/http/url_text.h"
#include "app/services/transport/s3/s3_address.h"
#include "app/services/transport/s3/s3_digests.h"
#include "app/services/transport/s3/sigv4_signer.h"

#include "botocore_reference.h"
#include "mv_test/fake_clock.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

const QString kKeyId = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
const QString kSecret = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
const QByteArray kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2013-05-24T00:00:00Z
const Timestamp kExampleTime = Timestamp::fromMs(1369353600000LL);

struct PublishedCase {
    const char *name;
    QByteArray method;
    QString key; // empty: the bucket
    QList<std::pair<QString, QString>> query;
    HttpHeaders extraHeaders; // signed beside host and the x-amz- ones
    QByteArray body;
    QByteArray signature;
};

std::vector<PublishedCase> publishedCases() {
    return {
        {"GET object with a range", "GET", QStringLiteral("test.txt"), {}, {{"Range", "bytes=0-9"}}, {},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         "PUT",
         QStringLiteral("test$file.text"),
         {},
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "Welcome to Amazon S3.",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle", "GET", QString(), {{QStringLiteral("lifecycle"), QString()}}, {}, {},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket list",
         "GET",
         QString(),
         {{QStringLiteral("max-keys"), QStringLiteral("2")}, {QStringLiteral("prefix"), QStringLiteral("J")}},
         {},
         {},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
}

TEST(SigV4Signer, ThePublishedExamplesSignAsPublishedByUsAndByBotocore) {
    test::FakeClock clock(kExampleTime);
    const SigV4Signer signer(kKeyId, kSecret, QStringLiteral("us-east-1"), clock);
    test::Botocore botocore;
    for (const PublishedCase &c : publishedCases()) {
        SCOPED_TRACE(c.name);
        SigV4Request request;
        request.method = c.method;
        request.encodedPath = '/' + encodePath(c.key);
        request.query = c.query;
        request.headers.append(std::pair<QByteArray, QByteArray>("Host", "examplebucket.s3.amazonaws.com"));
        request.headers += c.extraHeaders;
        request.payloadHash = s3::sha256Hex(c.body);
        const SigV4Signature signature = signer.sign(request);
        EXPECT_EQ(signature.amzDate, "20130524T000000Z");
        EXPECT_EQ(signature.signature, c.signature) << signature.canonicalRequest.toStdString();
        EXPECT_EQ(signature.authorization,
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                  "SignedHeaders=" +
                      signature.canonicalRequest.split('\n').at(signature.canonicalRequest.count('\n') - 1) +
                      ", Signature=" + c.signature);

        QByteArray url = "https://examplebucket.s3.amazonaws.com" + request.encodedPath;
        const QByteArray query = SigV4Signer::canonicalQuery(c.query);
        if (!query.isEmpty())
            url += '?' + query;
        botocore.sign({c.method, url, request.headers, "20130524T000000Z", QStringLiteral("us-east-1"), kKeyId, kSecret});
    }
    const std::vector<test::BotocoreAnswer> answers = botocore.run();
    ASSERT_EQ(answers.size(), publishedCases().size());
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].signature, publishedCases()[i].signature) << publishedCases()[i].name;
}

TEST(SigV4Signer, TheCanonicalPathEncodesTheKeyOnceAndTheQuerySorted) {
    EXPECT_EQ('/' + encodePath(QStringLiteral("test$file.text")), "/test%24file.text");
    EXPECT_EQ(SigV4Signer::canonicalQuery({{QStringLiteral("uploads"), QString()}}), "uploads=");
    EXPECT_EQ(SigV4Signer::canonicalQuery({{QStringLiteral("uploadId"), QStringLiteral("a+b/c=")},
                                          {QStringLiteral("partNumber"), QStringLiteral("10")}}),
              "partNumber=10&uploadId=a%2Bb%2Fc%3D");
}

struct Destination {
    const char *name;
    QString endpoint;
    QString region;
    QByteArray hostHeader; // expected
    QByteArray pathPrefix; // before the key: "/photos" path-style, "" virtual-hosted
};

struct Call {
    const char *name;
    QByteArray method;
    std::optional<QString> key;
    QList<std::pair<QString, QString>> query;
    bool withDigest;
};

const QString kDigest = QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
const QString kUploadId = QStringLiteral("2~vL+x/y1z==");

std::vector<Call> callsFor(const QString &key) {
    return {
        {"PUT", "PUT", key, {}, false},
        {"PUT with its digest", "PUT", key, {}, true},
        {"start a multipart upload", "POST", key, {{QStringLiteral("uploads"), QString()}}, true},
        {"PUT a part",
         "PUT",
         key,
         {{QStringLiteral("partNumber"), QStringLiteral("3")}, {QStringLiteral("uploadId"), kUploadId}},
         false},
        {"abort", "DELETE", key, {{QStringLiteral("uploadId"), kUploadId}}, false},
    };
}

TEST(SigV4Signer, SignsLikeBotocoreForEveryAddressKeyAndQuery) {
    test::FakeClock clock(Timestamp::fromMs(1717243200123LL)); // 2024-06-01T12:00:00.123Z
    const Destination destinations[] = {
        {"s3rver's address", QStringLiteral("http://127.0.0.1:4568"), QStringLiteral("us-east-1"), "127.0.0.1:4568",
         "/photos"},
        {"https on 443", QStringLiteral("https://s3.example.net:443"), QStringLiteral("eu-central-1"), "s3.example.net",
         "/photos"},
        {"an AWS virtual host", QString(), QStringLiteral("eu-west-2"), "photos.s3.eu-west-2.amazonaws.com", ""},
    };
    const QString keys[] = {QStringLiteral("a b+c!(1)'*~.jpg"), QString::fromUtf8("Été/Zoë 📷.heic"),
                            QStringLiteral("x#y?z%=&.jpg")};

    struct Signed {
        std::string name;
        SigV4Signature ours;
    };
    std::vector<Signed> signedCalls;
    test::Botocore botocore;
    for (const QString &key : keys)
        botocore.encode(key);
    for (const Destination &d : destinations) {
        QString why;
        const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(d.endpoint, &why);
        ASSERT_TRUE(endpoint) << why.toStdString();
        const SigV4Signer signer(QStringLiteral("S3RVER"), QStringLiteral("S3RVER"), d.region, clock);
        std::vector<Call> calls;
        for (const QString &key : keys) {
            const std::vector<Call> forKey = callsFor(key);
            calls.insert(calls.end(), forKey.begin(), forKey.end());
        }
        calls.push_back({"bucket location", "GET", std::nullopt, {{QStringLiteral("location"), QString()}}, false});
        calls.push_back({"HEAD bucket", "HEAD", std::nullopt, {}, false});
        for (const Call &call : calls) {
            const std::string name = std::string(d.name) + ", " + call.name + ", " +
                                     call.key.value_or(QStringLiteral("<bucket>")).toStdString();
            const S3Address address =
                s3Address(*endpoint, d.region, QStringLiteral("photos"), call.key, SigV4Signer::canonicalQuery(call.query));
            EXPECT_EQ(address.hostHeader, d.hostHeader) << name;
            SigV4Request request;
            request.method = call.method;
            request.encodedPath = address.encodedPath;
            request.query = call.query;
            request.headers.append(std::pair<QByteArray, QByteArray>("host", address.hostHeader));
            if (call.withDigest)
                request.headers.append(std::pair<QByteArray, QByteArray>("x-amz-meta-blake3", kDigest.toLatin1()));
            request.payloadHash = kEmptyHash;
            signedCalls.push_back({name, signer.sign(request)});
            botocore.sign({call.method, address.url.toEncoded(), request.headers, "20240601T120000Z", d.region,
                           QStringLiteral("S3RVER"), QStringLiteral("S3RVER")});
            if (call.key) {
                EXPECT_TRUE(address.encodedPath.startsWith(d.pathPrefix + '/')) << name;
                EXPECT_EQ(address.encodedPath.mid(d.pathPrefix.size() + 1), encodePath(*call.key)) << name;
            }
        }
    }
    const std::vector<test::BotocoreAnswer> answers = botocore.run();
    ASSERT_EQ(answers.size(), std::size(keys) + signedCalls.size());
    for (size_t i = 0; i < std::size(keys); ++i)
        EXPECT_EQ(encodePath(keys[i]), answers[i].encoded) << keys[i].toStdString();
    for (size_t i = 0; i < signedCalls.size(); ++i) {
        const test::BotocoreAnswer &reference = answers[std::size(keys) + i];
        const SigV4Signature &ours = signedCalls[i].ours;
        SCOPED_TRACE(signedCalls[i].name);
        EXPECT_EQ(ours.canonicalRequest, reference.canonicalRequest);
        EXPECT_EQ(ours.stringToSign, reference.stringToSign);
        EXPECT_EQ(ours.signature, reference.signature);
    }
}

} // namespace
