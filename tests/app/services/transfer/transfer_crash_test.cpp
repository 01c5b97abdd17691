// Real jobs in child processes: killed at random moments and run again, and two
// at once into one folder. What must hold afterwards is what users pick the program
// for: every photo there once, intact, every record pointing at its own bytes.

#include "mv_test/b3sum.h"
#include "mv_test/tool_output.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include <unistd.h>

namespace {

const QByteArray kBaseDate = "2024:01:15 12:00:00";

QString childProgram() { return qEnvironmentVariable("MV_BUILD_DIR") + QStringLiteral("/tests/bin/transfer_child"); }

// The b3sum digest of each file, by path.
QHash<QString, QString> b3sums(const QStringList &paths) {
    QHash<QString, QString> digests;
    for (qsizetype start = 0; start < paths.size(); start += 500) {
        const QStringList batch = paths.mid(start, 500);
        const QStringList lines = mv::test::b3sums(batch);
        for (qsizetype i = 0; i < batch.size(); ++i)
            digests.insert(batch[i], lines[i]);
    }
    return digests;
}

// The child's closing line.
QString doneLine(const QByteArray &output) {
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("done "))
            return QString::fromUtf8(line).trimmed();
    }
    return QString::fromUtf8(output.right(200));
}

QStringList filesUnder(const QString &root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// `count` distinct JPEGs named IMG_0000.JPG…, dated across a year (so they spread
// over month folders), each padded past its end marker to 64–256 KB so that a kill
// often lands inside a copy. Answers their relative paths.
QStringList makeLibrary(const QString &scratch, const QString &root, int count, quint32 seed) {
    const QString basePath = scratch + QStringLiteral("/base.jpg");
    if (!QFileInfo::exists(basePath)) {
        mv::test::MediaMaker::image(basePath, 64, 48);
        mv::test::MediaMaker::dated(basePath, QString::fromLatin1(kBaseDate));
    }
    QFile base(basePath);
    if (!base.open(QIODevice::ReadOnly))
        throw std::runtime_error("base JPEG not made");
    const QByteArray jpeg = base.readAll();
    QRandomGenerator random(seed);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        QByteArray bytes = jpeg;
        const QByteArray date = QStringLiteral("2023:%1:%2 %3:%4:%5")
                                    .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                    .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                                    .arg(i / 60 % 24, 2, 10, QLatin1Char('0'))
                                    .arg(i % 60, 2, 10, QLatin1Char('0'))
                                    .arg(int(seed % 60), 2, 10, QLatin1Char('0'))
                                    .toLatin1();
        bytes.replace(kBaseDate, date);
        QByteArray tail(64 * 1024 + int(random.bounded(192 * 1024)), Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(tail.data()), tail.size() / 4);
        bytes += tail;
        const QString name = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        mv::test::MediaMaker::write(root + QStringLiteral("/card/") + name, bytes);
        names << QStringLiteral("card/") + name;
    }
    return names;
}

class TransferCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_dir.path() + QStringLiteral("/home"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.path() + QStringLiteral("/home/share"));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.path() + QStringLiteral("/home/cache"));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/home/config"));
    }

    struct Setup {
        QString root, index, database, dest, target, folderTemplate;
    };

    void startChild(QProcess &process, const Setup &s) {
        process.setProcessEnvironment(m_env);
        process.start(childProgram(), {s.root, s.index, s.database, s.dest, s.target, s.folderTemplate,
                                       QStringLiteral("6")});
        ASSERT_TRUE(process.waitForStarted()) << process.errorString().toStdString();
    }

    // Runs the child to its end; answers what it printed.
    QString runChild(const Setup &s) {
        QProcess process;
        startChild(process, s);
        EXPECT_TRUE(process.waitForFinished(300000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return doneLine(process.readAllStandardOutput());
    }

    // The records of one destination: asset id → remote path.
    QHash<QString, QString> records(const QString &database, const QString &target) {
        const QByteArray out = mv::test::toolOutput(
            QStringLiteral("sqlite3"),
            {database, QStringLiteral("SELECT asset_id || char(9) || remote_path FROM transferred WHERE target_id = '%1'")
                           .arg(target)});
        QHash<QString, QString> rows;
        for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(QLatin1Char('\t'));
            if (parts.size() == 2)
                rows.insert(parts[0], parts[1]);
        }
        return rows;
    }

    QString integrity(const QString &database) {
        return QString::fromUtf8(mv::test::toolOutput(QStringLiteral("sqlite3"), {database, QStringLiteral("PRAGMA integrity_check")}))
            .trimmed();
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

TEST_F(TransferCrashTest, KilledAtRandomMomentsThenRunToTheEndEveryPhotoLandsOnceIntact) {
    constexpr int kPhotos = 300;
    constexpr int kRounds = 10;
    const Setup s{m_dir.path() + QStringLiteral("/library"), m_dir.path() + QStringLiteral("/index"),
                  m_dir.path() + QStringLiteral("/murnavelle.db"), m_dir.path() + QStringLiteral("/dest"),
                  QStringLiteral("archive"), QStringLiteral("{yyyy}/{MM}")};
    const QStringList ids = makeLibrary(m_dir.path(), s.root, kPhotos, 7);
    QDir().mkpath(s.dest);

    // A fixed seed: the same moments every run. A moment is a number of items ended
    // in this run (the child tells each) plus a pause of up to 3 ms, so kills land
    // inside copies, renames and record writes alike on fast and slow machines.
    QRandomGenerator random(20261214);
    int killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        QProcess process;
        startChild(process, s);
        const int after = int(random.bounded(kPhotos / kRounds));
        const int pauseUs = int(random.bounded(3000));
        int ended = 0;
        while (ended < after && process.state() == QProcess::Running) {
            if (!process.canReadLine() && !process.waitForReadyRead(30000))
                break;
            while (process.canReadLine()) {
                if (process.readLine().startsWith("ended "))
                    ++ended;
            }
        }
        ::usleep(useconds_t(pauseUs));
        if (process.state() == QProcess::Running) {
            ::kill(pid_t(process.processId()), SIGKILL);
            ++killed;
        }
        process.waitForFinished(30000);
    }
    EXPECT_EQ(killed, kRounds) << "a job ended before its kill";
    const QString last = runChild(s);
    EXPECT_TRUE(last.startsWith(QStringLiteral("done "))) << last.toStdString();
    EXPECT_TRUE(last.endsWith(QStringLiteral(" 0"))) << "the completing run failed items: " << last.toStdString();

    QStringList sources;
    for (const QString &id : ids)
        sources << s.root + QLatin1Char('/') + id;
    const QStringList copies = filesUnder(s.dest);
    for (const QString &copy : copies) {
        EXPECT_FALSE(copy.endsWith(QStringLiteral(".murnavelle-partial"))) << "leftover partial " << copy.toStdString();
        EXPECT_FALSE(copy.contains(QRegularExpression(QStringLiteral(" \\(\\d+\\)\\.JPG$"))))
            << "a second copy " << copy.toStdString();
    }
    const QHash<QString, QString> digests = b3sums(sources + copies);
    // Every photo once, under its own name, with its own bytes.
    QHash<QString, QString> byName;
    for (const QString &copy : copies)
        byName.insert(QFileInfo(copy).fileName(), copy);
    EXPECT_EQ(copies.size(), kPhotos);
    for (const QString &source : sources) {
        const QString name = QFileInfo(source).fileName();
        ASSERT_TRUE(byName.contains(name)) << "missing " << name.toStdString();
        EXPECT_EQ(digests[byName[name]], digests[source]) << name.toStdString();
    }
    // Every record points at a file with its photo's bytes.
    const QHash<QString, QString> rows = records(s.database, s.target);
    EXPECT_EQ(rows.size(), kPhotos);
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        ASSERT_TRUE(digests.contains(it.value())) << "record to nothing: " << it.value().toStdString();
        EXPECT_EQ(digests[it.value()], digests[s.root + QLatin1Char('/') + it.key()]) << it.key().toStdString();
    }
    EXPECT_EQ(integrity(s.database), QStringLiteral("ok"));
}

TEST_F(TransferCrashTest, TwoProcessesSendingEqualNamesIntoOneFolderKeepEveryPhoto) {
    constexpr int kPhotos = 200;
    const QString dest = m_dir.path() + QStringLiteral("/shared");
    QDir().mkpath(dest);
    const Setup a{m_dir.path() + QStringLiteral("/a"), m_dir.path() + QStringLiteral("/index-a"),
                  m_dir.path() + QStringLiteral("/a.db"), dest, QStringLiteral("shared"), QString()};
    const Setup b{m_dir.path() + QStringLiteral("/b"), m_dir.path() + QStringLiteral("/index-b"),
                  m_dir.path() + QStringLiteral("/b.db"), dest, QStringLiteral("shared"), QString()};
    const QStringList idsA = makeLibrary(m_dir.path(), a.root, kPhotos, 1);
    const QStringList idsB = makeLibrary(m_dir.path(), b.root, kPhotos, 2);

    QProcess first, second;
    startChild(first, a);
    startChild(second, b);
    ASSERT_TRUE(first.waitForFinished(300000));
    ASSERT_TRUE(second.waitForFinished(300000));
    const QString outA = doneLine(first.readAllStandardOutput());
    const QString outB = doneLine(second.readAllStandardOutput());
    EXPECT_EQ(outA, QStringLiteral("done %1 0 0").arg(kPhotos)) << first.readAllStandardError().toStdString();
    EXPECT_EQ(outB, QStringLiteral("done %1 0 0").arg(kPhotos)) << second.readAllStandardError().toStdString();

    QStringList sources;
    for (const QString &id : idsA)
        sources << a.root + QLatin1Char('/') + id;
    for (const QString &id : idsB)
        sources << b.root + QLatin1Char('/') + id;
    const QStringList copies = filesUnder(dest);
    EXPECT_EQ(copies.size(), 2 * kPhotos);
    const QHash<QString, QString> digests = b3sums(sources + copies);
    // Each source's bytes are at the destination exactly once.
    QHash<QString, int> seen;
    for (const QString &copy : copies)
        ++seen[digests[copy]];
    for (const QString &source : sources)
        EXPECT_EQ(seen.value(digests[source]), 1) << source.toStdString();
    // And each process's records point at its own photos.
    for (const Setup *s : {&a, &b}) {
        const QHash<QString, QString> rows = records(s->database, s->target);
        EXPECT_EQ(rows.size(), kPhotos);
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            EXPECT_EQ(digests[it.value()], digests[s->root + QLatin1Char('/') + it.key()]) << it.value().toStdString();
    }
}

} // namespace
