// The b3sum helper of the tests: a run that fails must fail the test, and what it
// answers in place of digests must never compare equal.

#include "mv_test/b3sum.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

QString writeFile(const QString &path, const QByteArray &bytes, bool executable = false) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

TEST(B3sumHelper, DigestsOfFilesAndBytes) {
    QTemporaryDir dir;
    const QString empty = writeFile(dir.filePath(QStringLiteral("empty")), {});
    const QString abc = writeFile(dir.filePath(QStringLiteral("abc")), "abc");
    const QString emptyDigest = QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(mv::test::b3sums({empty, abc}),
              (QStringList{emptyDigest, QStringLiteral("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85")}));
    EXPECT_EQ(mv::test::b3sumOf(QByteArray()), emptyDigest);
    EXPECT_EQ(mv::test::b3sumOf("abc"), mv::test::b3sum(abc));
}

// A b3sum that misbehaves, first on the PATH while the test runs.
class FakeB3sum {
public:
    explicit FakeB3sum(const QByteArray &script) : m_path(qgetenv("PATH")) {
        writeFile(m_dir.filePath(QStringLiteral("b3sum")), "#!/bin/sh\n" + script, true);
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_path);
    }
    ~FakeB3sum() { qputenv("PATH", m_path); }

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
};

TEST(B3sumHelper, ARunThatFailsFailsTheTestAndItsAnswersNeverMatch) {
    QTemporaryDir dir;
    const QString file = writeFile(dir.filePath(QStringLiteral("photo.jpg")), "bytes");
    struct Case {
        const char *name;
        QByteArray script; // empty: the real b3sum, on a file that is not there
        const char *failure;
    };
    const Case cases[] = {
        {"a missing file", {}, "b3sum failed (exit status"},
        {"a failing tool", "echo broken >&2; exit 3\n", "b3sum failed (exit status 3): broken"},
        {"no output", "exit 0\n", "b3sum printed 0 lines for 1 inputs"},
        {"not a digest", "echo not-hex\n", "not 64 hex digits"},
        {"a digest cut short", "echo af1349b9f5f9a1a6\n", "not 64 hex digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeB3sum> fake;
        if (!c.script.isEmpty())
            fake.emplace(c.script);
        const QString path = c.script.isEmpty() ? dir.filePath(QStringLiteral("gone.jpg")) : file;
        QString first;
        QString second;
        EXPECT_NONFATAL_FAILURE(first = mv::test::b3sum(path), c.failure);
        EXPECT_NONFATAL_FAILURE(second = mv::test::b3sum(path), c.failure);
        EXPECT_NE(first, second);
    }
}

} // namespace
