// The oracle helpers of the tests (b3sum, sqlite3, secret-tool, any other program): a
// run that fails must fail the test, and what it answers in place of digests must
// never compare equal.

#include "mv_test/b3sum.h"
#include "mv_test/keyring.h"
#include "mv_test/tool_output.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <signal.h>

namespace {

// A failure to open or a short write is recorded as a test failure, but the path is returned
// either way so the call can sit inside an expression.
QString writeFile(const QString &path, const QByteArray &bytes, bool executable = false) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    // Closing flushes what QFile still buffers, so the bytes are on disk before the file is hashed
    // or run.
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

// The expected digests are written out, so the helper is held to known values, and b3sums() has to
// answer in the order of its inputs. The last two checks tie the variants for bytes and for single
// files to the same values.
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

// A program that misbehaves, first on the PATH while the test runs.
class FakeTool {
public:
    // The old PATH is kept before it is changed, and the new directory goes in front of it: the
    // fake wins the lookup while sh, cat and sleep are still found behind it. PATH belongs to the
    // whole process, so nested fakes must end in reverse order.
    FakeTool(const QString &name, const QByteArray &script) : m_path(qgetenv("PATH")) {
        writeFile(m_dir.filePath(name), "#!/bin/sh\n" + script, true);
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_path);
    }
    // The body runs before the members are destroyed, so PATH no longer names the directory when
    // QTemporaryDir removes it.
    ~FakeTool() { qputenv("PATH", m_path); }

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
        // Held in the loop body so that PATH is restored before the next case; the case with an
        // empty script leaves it unset and runs the real tool.
        std::optional<FakeTool> fake;
        if (!c.script.isEmpty())
            fake.emplace(QStringLiteral("b3sum"), c.script);
        const QString path = c.script.isEmpty() ? dir.filePath(QStringLiteral("gone.jpg")) : file;
        QString first;
        QString second;
        // The macro wants exactly one non-fatal failure containing the text, so a helper that
        // reported the same trouble twice would fail here too.
        EXPECT_NONFATAL_FAILURE(first = mv::test::b3sum(path), c.failure);
        EXPECT_NONFATAL_FAILURE(second = mv::test::b3sum(path), c.failure);
        // The same path failed twice in the same way, and still the two answers must differ.
        // Otherwise a test comparing two failed digests would find them equal.
        EXPECT_NE(first, second);
    }
}

TEST(ToolOutput, ARunThatDidNotEndWellFailsTheTest) {
    struct Case {
        const char *name;
        QString program;
        QByteArray script; // of a fake `program`; empty: none is made
        const char *failure;
    };
    // The failing tool prints "half" on its output before it exits with 2, which shows that
    // partial output doesn't save a run and that the message quotes the error stream.
    const Case cases[] = {
        {"not there", QStringLiteral("mv-no-such-tool"), {}, "mv-no-such-tool did not start"},
        {"a failing tool", QStringLiteral("mv-tool"), "echo half; echo broken >&2; exit 2\n",
         "mv-tool failed (exit status 2): broken"},
        {"killed", QStringLiteral("mv-tool"), "kill -9 $$\n", "mv-tool crashed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeTool> fake;
        if (!c.script.isEmpty())
            fake.emplace(c.program, c.script);
        EXPECT_NONFATAL_FAILURE(mv::test::toolOutput(c.program, {}), c.failure);
    }
    // One that hangs is ended, with what it started, and the run fails.
    {
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("pid"));
        // The shell starts a sleep in the background, writes its process id to the file named by
        // the first argument and waits. The sleep inherits the output pipe, so ending only the
        // shell would leave that pipe open.
        FakeTool hung(QStringLiteral("mv-tool"), "sleep 60 & echo $! >\"$1\"; wait\n");
        QElapsedTimer timer;
        timer.start();
        // The last argument is the limit in milliseconds: 500 comes back as "0.5 s" in the error
        // below.
        const mv::test::ToolRun run = mv::test::runTool(QStringLiteral("mv-tool"), {pidFile}, {}, {}, 500);
        // A run that waited for the sleeper's hold on its output would take its 60 s.
        EXPECT_LT(timer.elapsed(), 30000);
        EXPECT_FALSE(run.ok());
        EXPECT_EQ(run.error, QStringLiteral("mv-tool did not finish within 0.5 s"));
        QFile pid(pidFile);
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        const pid_t sleeper = pid_t(pid.readAll().trimmed().toInt());
        // toInt() gives 0 for text that is no number, and kill() takes 0 as the caller's own
        // process group, which would make the probe below succeed for the wrong process.
        ASSERT_GT(sleeper, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Signal 0 delivers nothing and only asks whether the process exists. A killed process
        // stays visible until its parent reaps it, so its end is polled for instead of checked
        // once.
        while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(::kill(sleeper, 0), 0) << "sleep " << sleeper << " still runs";
    }
    // cat copies the input "in " and echo adds the argument with a newline, so one comparison
    // covers input, arguments and output.
    FakeTool fine(QStringLiteral("mv-tool"), "cat; echo \"$1\"\n");
    EXPECT_EQ(mv::test::toolOutput(QStringLiteral("mv-tool"), {QStringLiteral("arg")}, "in "), QByteArray("in arg\n"));
}

TEST(ToolOutput, SqliteNumberIsTheOneNumberAnswered) {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("rows.db"));
    mv::test::toolOutput(QStringLiteral("sqlite3"), {db, QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);")});
    EXPECT_EQ(mv::test::sqliteNumber(db, QStringLiteral("SELECT count(*) FROM t")), 2);
    // Starts at a value other than -1, so the -1 expected below has to come from the call.
    qint64 n = 0;
    EXPECT_NONFATAL_FAILURE(n = mv::test::sqliteNumber(db, QStringLiteral("SELECT count(*) FROM gone")),
                            "sqlite3 failed");
    EXPECT_EQ(n, -1);
    // Here sqlite3 itself succeeds, but its answer is text, which is reported differently from a
    // failed run.
    EXPECT_NONFATAL_FAILURE(n = mv::test::sqliteNumber(db, QStringLiteral("SELECT 'none'")), "sqlite3 answered");
    EXPECT_EQ(n, -1);
}

// No item is a silent status 1; a keyring that cannot be asked is a failure, not "nothing".
TEST(KeyringLookup, OnlyASilentNoIsNothing) {
    {
        FakeTool tool(QStringLiteral("secret-tool"), "printf 'pw'\n");
        EXPECT_EQ(mv::test::keyringLookup(QStringLiteral("k")), QStringLiteral("pw"));
    }
    {
        FakeTool tool(QStringLiteral("secret-tool"), "exit 1\n");
        // Qt treats a null and an empty string as equal, so this check accepts either.
        EXPECT_EQ(mv::test::keyringLookup(QStringLiteral("k")), QString());
    }
    {
        // The exit status is the same 1 as in the block above; the text on the error stream is
        // what turns it into a failure.
        FakeTool tool(QStringLiteral("secret-tool"), "echo 'secret-tool: Cannot autolaunch D-Bus' >&2; exit 1\n");
        EXPECT_NONFATAL_FAILURE(mv::test::keyringLookup(QStringLiteral("k")), "Cannot autolaunch D-Bus");
    }
}

} // namespace
