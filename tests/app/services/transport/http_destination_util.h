#pragma once

#include "app/services/transport/transport.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fixture.h"

#include <QFile>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace mv::test {

// b3sum's hex digest of a file (a failed run fails the test).
inline QString b3sumHex(const QString &file) { return b3sum(file); }

// What `verify` compares a copy of `file` with.
inline VerifyInput verifyInputFor(const QString &file, bool sizeOnly = false) {
    return VerifyInput{Blake3Digest::parse(b3sumHex(file)), QFile(file).size(), std::nullopt, sizeOnly};
}

// Progress calls of one upload, and the resume tokens it handed out, in order.
struct UploadLog {
    std::vector<std::pair<qint64, qint64>> progress;
    std::vector<std::optional<QString>> tokens;

    ProgressCallback onProgress() {
        return [this](qint64 sent, qint64 total) { progress.emplace_back(sent, total); };
    }
    std::function<QCoro::Task<>(std::optional<QString>)> onToken() {
        return tokensTo([this](const std::optional<QString> &token) { tokens.push_back(token); });
    }
};

inline UploadRequest uploadRequest(const QString &file, const QString &path,
                                   std::optional<QString> resumeToken = std::nullopt, UploadLog *log = nullptr) {
    UploadRequest request;
    request.file = file;
    request.path = path;
    request.contentType = QStringLiteral("image/jpeg");
    request.resumeToken = std::move(resumeToken);
    if (log)
        request.onResumeToken = log->onToken();
    return request;
}

// One upload, run to its end; progress and tokens go to `log` when given.
inline Result<QString> runUpload(Transport &transport, const QString &file, const QString &path,
                                 std::optional<QString> resumeToken = std::nullopt, UploadLog *log = nullptr) {
    ProgressCallback onProgress;
    if (log)
        onProgress = log->onProgress();
    return runSync(transport.upload(uploadRequest(file, path, std::move(resumeToken), log), onProgress));
}

// Skips the test when the fixture could not start its server (the reason is in its
// "skip" file) or the test runs without it.
#define MV_REQUIRE_FIXTURE(name)                                                                                      \
    if (::mv::test::fixtureDir(name).isEmpty())                                                                       \
        GTEST_SKIP() << "runs with the " << name << " fixture (ctest)";                                               \
    if (const QString why = ::mv::test::fixtureValue(name, QStringLiteral("skip")); !why.isEmpty())                   \
    GTEST_SKIP() << why.toStdString()

} // namespace mv::test
