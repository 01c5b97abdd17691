#pragma once

// What the Dropbox destination's tests share: the fake on loopback, a destination
// that points at it, seeded source files, and the content hash as Python's
// hashlib computes it, for a check that does not go through our own code.

#include "app/services/transport/dropbox/dropbox_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "../transport_env.h"
#include "fake_dropbox.h"
#include "mv_test/tool_output.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv::test {

// SHA-256 over the SHA-256 digests of the file's 4 MiB blocks, by python3.
inline QString pythonContentHash(const QString &file) {
    static const char *script = R"(
import hashlib, sys
blocks = b''
with open(sys.argv[1], 'rb') as f:
    while True:
        block = f.read(4 * 1024 * 1024)
        if not block:
            break
        blocks += hashlib.sha256(block).digest()
print(hashlib.sha256(blocks).hexdigest())
)";
    return QString::fromLatin1(toolOutput(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), file}))
        .trimmed();
}

class DropboxFixture : public ::testing::Test {
protected:
    inline static const std::string kToken = "sl.u.AbCd-the-access-token_123";

    DropboxFixture() : fake(std::filesystem::path(m_dir.filePath(QStringLiteral("fake")).toStdString())) {}

    void SetUp() override {
        TransportEnv::get();
        fake.setToken(kToken);
        fake.start();
    }

    TransferTarget target(const QString &basePath = QStringLiteral("/"), const QString &token = QString::fromStdString(kToken),
                          bool avoidOverwrite = true) const {
        OrganizeRules rules = OrganizeRules().copyWith({.avoidOverwrite = avoidOverwrite});
        return TransferTarget::blank(TargetKind::dropbox)
            .copyWith({.password = token, .basePath = basePath, .organize = rules});
    }

    DropboxTransport make(const TransferTarget &t, DropboxOptions options = {}) const {
        const QUrl base(QString::fromStdString(fake.baseUrl()));
        return DropboxTransport(t, base, base, options);
    }

    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(QStringLiteral("src/") + name);
        writeRandomFile(path, size, seed);
        return path;
    }

    QString stored(const std::string &dropboxPath) const {
        return QString::fromStdString(fake.fileFor(dropboxPath).string());
    }

    // What verify compares a copy of `file` with, the file itself as the local copy.
    static VerifyInput inputFor(const QString &file, bool sizeOnly = false) {
        VerifyInput input = verifyInputFor(file, sizeOnly);
        input.localFile = file;
        return input;
    }

    QTemporaryDir m_dir;
    fakes::FakeDropbox fake;
};

} // namespace mv::test
