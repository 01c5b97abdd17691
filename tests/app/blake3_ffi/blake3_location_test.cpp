// App finds libmv_blake3.so from its own location, never the working directory:
// in the build tree and in an install, started from elsewhere.

#include "../../blake3/b3sum_oracle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString buildDir() { return qEnvironmentVariable("MV_BUILD_DIR"); }

// Runs the probe; answers its output line, or fails the test.
QString runProbe(const QString &program, const QString &workDir, const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        ADD_FAILURE() << "probe did not finish";
        return {};
    }
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// Runs the probe expecting it to fail; answers its output lines.
QStringList runProbeFailing(const QString &program, const QString &workDir, const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        ADD_FAILURE() << "probe did not finish";
        return {};
    }
    EXPECT_NE(p.exitCode(), 0);
    return QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

class Blake3Location : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_input = m_dir.filePath("input");
        mv::test::writePatternFile(m_input, 2 * 1024 * 1024 + 3);
        const QStringList sums = mv::test::b3sum({}, {m_input});
        ASSERT_EQ(sums.size(), 1);
        m_expected = sums[0] + " " + QString::number(2 * 1024 * 1024 + 3);
        m_elsewhere = m_dir.filePath("elsewhere");
        ASSERT_TRUE(QDir().mkpath(m_elsewhere));
    }

    QTemporaryDir m_dir;
    QString m_input, m_expected, m_elsewhere;
};

TEST_F(Blake3Location, FoundFromTheBuildTree) {
    const QString probe = QDir(buildDir()).filePath("tests/bin/blake3_probe");
    EXPECT_EQ(runProbe(probe, m_elsewhere, {m_input}), m_expected);
    // Started by a relative name, then moved to another working directory.
    EXPECT_EQ(runProbe("./blake3_probe", QFileInfo(probe).absolutePath(), {"--chdir", m_elsewhere, m_input}),
              m_expected);
}

TEST_F(Blake3Location, FoundFromAnInstall) {
#ifdef MV_TESTS_WITHOUT_PROGRAM
    GTEST_SKIP() << "the sanitizer build does not build the program; the development build installs it";
#endif
    const QString prefix = m_dir.filePath("prefix");
    QProcess install;
    install.start("cmake", {"--install", buildDir(), "--prefix", prefix});
    ASSERT_TRUE(install.waitForFinished(300000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    // The library lies beside App's library, in the program's private folder.
    const QString appLib = prefix + "/" MV_PRIVATE_LIBDIR;
    ASSERT_TRUE(QFile::exists(appLib + "/libmurnavelle-app.so"));
    EXPECT_TRUE(QFile::exists(appLib + "/libmv_blake3.so"));

    // A program in the install's bin/ that links App's logic finds it from there.
    ASSERT_TRUE(QDir().mkpath(prefix + "/bin"));
    const QString probe = prefix + "/bin/blake3_probe";
    QFile::remove(probe);
    ASSERT_TRUE(QFile::copy(QDir(buildDir()).filePath("tests/bin/blake3_probe"), probe));
    EXPECT_EQ(runProbe(probe, m_elsewhere, {m_input}), m_expected);

    // Nothing but the install is used, and a library that cannot be used is an
    // error to every caller, not only the first.
    ASSERT_TRUE(QFile::rename(appLib + "/libmv_blake3.so", appLib + "/moved.so"));
    const QStringList missing = runProbeFailing(probe, m_elsewhere, {m_input, m_input});
    ASSERT_EQ(missing.size(), 2);
    for (const QString &line : missing)
        EXPECT_TRUE(line.startsWith("error: Could not load the BLAKE3 library") && line.contains("libmv_blake3.so"))
            << line.toStdString();

    ASSERT_TRUE(QFile::copy(QDir(buildDir()).filePath("tests/lib-incomplete/libmv_blake3_incomplete.so"),
                            appLib + "/libmv_blake3.so"));
    const QStringList incomplete = runProbeFailing(probe, m_elsewhere, {m_input, m_input});
    ASSERT_EQ(incomplete.size(), 2);
    for (const QString &line : incomplete)
        EXPECT_TRUE(line.startsWith("error: Could not load the BLAKE3 library") && line.contains("mv_blake3_version"))
            << line.toStdString();
}

} // namespace
