#pragma once

// What the Google Drive destination's tests share: the fake with its token
// endpoint on loopback, a destination that points at it, seeded source files, and
// a check after every test that no session request carried a token and no log
// line holds a token or an upload id.

#include "app/core/log.h"
#include "app/services/transport/drive/drive_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "../transport_env.h"
#include "fake_drive.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv::test {

class DriveFixture : public ::testing::Test {
protected:
    inline static const std::string kRefresh = "1//0gRefresh-token_ABC";
    // What every access token and upload id of the fake holds.
    inline static const QStringList kSecrets{QStringLiteral("ya29."), QStringLiteral("secretUploadId"),
                                             QString::fromStdString(kRefresh)};

    DriveFixture() : fake(std::filesystem::path(m_dir.filePath(QStringLiteral("fake")).toStdString())) {}

    void SetUp() override {
        TransportEnv::get();
        Log::instance().clear();
        fake.addRefreshToken(kRefresh);
        fake.start();
    }

    void TearDown() override {
        EXPECT_EQ(fake.sessionRequestsWithAuthorization(), 0);
        EXPECT_FALSE(fake.sawClientSecret());
        for (const LogEntry &entry : Log::instance().entries())
            expectNoSecret(entry.message);
    }

    static void expectNoSecret(const QString &text) {
        for (const QString &secret : kSecrets)
            EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    }

    TransferTarget target(const QString &basePath = QStringLiteral("Murnavelle"), const QString &bucket = {},
                          const QString &refresh = QString::fromStdString(kRefresh)) const {
        return TransferTarget::blank(TargetKind::drive)
            .copyWith({.username = QStringLiteral("ada@example.com"),
                       .password = refresh,
                       .basePath = basePath,
                       .bucket = bucket});
    }

    QUrl apiBase() const { return QUrl(QString::fromStdString(fake.baseUrl())); }
    QUrl tokenEndpoint() const { return QUrl(QString::fromStdString(fake.baseUrl() + "/token")); }

    std::unique_ptr<DriveTransport> make(const TransferTarget &t, DriveOptions options = {}) const {
        return std::make_unique<DriveTransport>(t, apiBase(), tokenEndpoint(), options);
    }
    // Made and connected.
    std::unique_ptr<DriveTransport> connected(const TransferTarget &t, DriveOptions options = {}) const {
        auto transport = make(t, options);
        const Result<void> done = runSync(transport->connect());
        EXPECT_TRUE(done.isOk()) << done.message().toStdString();
        return transport;
    }

    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(QStringLiteral("src/") + name);
        writeRandomFile(path, size, seed);
        return path;
    }

    static VerifyInput inputFor(const QString &file, bool sizeOnly = false) {
        VerifyInput input = verifyInputFor(file, sizeOnly);
        input.localFile = file;
        return input;
    }

    // Content-Range of every chunk and state request, in order.
    std::vector<std::string> sessionRanges() const {
        std::vector<std::string> out;
        for (const auto &r : fake.requests()) {
            if (r.method == "PUT")
                out.push_back(r.header("Content-Range"));
        }
        return out;
    }

    QTemporaryDir m_dir;
    fakes::FakeDrive fake;
};

} // namespace mv::test
