// Claiming names without replacing, partials of writers that are gone, copies of
// files that change under them, and adopting a copy that is already there.

#include "app/core/log.h"
#include "app/core/no_replace.h"
#include "app/services/transport/collision.h"
#include "app/services/transport/local_copy.h"
#include "app/services/transport/local_folder_connection.h"

#include "mv_test/async.h"
#include "mv_test/recording_file_ops.h"
#include "test_files.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mv;
using mv::localfolder::Connection;

namespace {

ino_t inodeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

class DurableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_root = m_tmp.path() + "/dest";
        QDir().mkpath(m_root);
        m_dirFd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_dirFd, 0);
        m_connection = std::make_shared<Connection>(m_root, QStringLiteral("gone"), QStringLiteral("Archive"));
        m_claims = std::make_shared<CollisionClaims>();
        Log::instance().clear();
    }
    void TearDown() override { ::close(m_dirFd); }

    QString source(const QString &name, qint64 size, quint32 seed) {
        const QString path = m_tmp.path() + "/src/" + name;
        test::writeRandomFile(path, size, seed);
        return path;
    }

    // Sends `file` to `path` as a job does: the free name with the job's claims.
    Result<QString> send(const QString &file, const QString &path) {
        UploadRequest request;
        request.file = file;
        request.path = path;
        return test::runSync(m_connection->uploadToFreeName(request, m_claims, {}));
    }

    QTemporaryDir m_tmp;
    QString m_root;
    int m_dirFd = -1;
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<CollisionClaims> m_claims;
};

TEST_F(DurableTest, PlacingNeverReplacesWhatHasTheName) {
    test::writeRandomFile(m_root + "/.p1", 10, 1);
    test::writeRandomFile(m_root + "/.p2", 20, 2);
    const QByteArray theirs = test::writeRandomFile(m_root + "/taken.jpg", 30, 3);
    QDir().mkpath(m_root + "/folder.jpg");

    EXPECT_EQ(durable::placeWithoutReplacing(m_dirFd, ".p1", "free.jpg").result, durable::Placement::placed);
    EXPECT_EQ(QFileInfo(m_root + "/free.jpg").size(), 10);
    EXPECT_FALSE(QFileInfo::exists(m_root + "/.p1"));

    for (const char *name : {"taken.jpg", "folder.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(durable::placeWithoutReplacing(m_dirFd, ".p2", name).result, durable::Placement::taken);
        EXPECT_EQ(QFileInfo(m_root + "/.p2").size(), 20); // the caller still has its file
    }
    EXPECT_EQ(test::readFile(m_root + "/taken.jpg"), theirs);
    EXPECT_EQ(durable::placeWithoutReplacing(m_dirFd, ".gone", "x.jpg").result, durable::Placement::failed);
}

TEST_F(DurableTest, OnlyPartialsNoLiveWriterHoldsAreSwept) {
    QByteArray live;
    const int liveFd = durable::createLockedPartial(m_dirFd, "IMG_1.jpg", 255, &live);
    ASSERT_GE(liveFd, 0);
    EXPECT_TRUE(live.startsWith(".IMG_1.jpg.") && live.endsWith(".murnavelle-partial")) << live.constData();
    test::writeRandomFile(m_root + "/.IMG_2.jpg.0000abcd.murnavelle-partial", 100, 1); // its writer died
    test::writeRandomFile(m_root + "/IMG_3.jpg", 100, 2);
    test::writeRandomFile(m_root + "/notes.murnavelle-partial.txt", 100, 3);
    QDir().mkpath(m_root + "/.dir.murnavelle-partial");
    ASSERT_TRUE(QFile::link(m_root + "/IMG_3.jpg", m_root + "/.link.murnavelle-partial"));

    // A writer in another process, killed while it holds its partial.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QByteArray name;
        const int fd = durable::createLockedPartial(m_dirFd, "IMG_4.jpg", 255, &name);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    ::close(ready[0]);
    ::close(ready[1]);

    // Ours and the child's are held; only the dead writer's goes.
    EXPECT_EQ(durable::removeAbandonedPartials(m_dirFd), 1);
    EXPECT_EQ(test::partialsUnder(m_root).size(), 4); // ours, the child's, the folder, the link
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(durable::removeAbandonedPartials(m_dirFd), 1);
    EXPECT_TRUE(QFileInfo::exists(m_root + "/" + QString::fromUtf8(live)));
    ::close(liveFd);
    EXPECT_EQ(durable::removeAbandonedPartials(m_dirFd), 1);
    // What is not a partial file stays, the link included.
    EXPECT_TRUE(QFileInfo::exists(m_root + "/IMG_3.jpg"));
    EXPECT_TRUE(QFileInfo::exists(m_root + "/notes.murnavelle-partial.txt"));
    EXPECT_TRUE(QFileInfo(m_root + "/.dir.murnavelle-partial").isDir());
    EXPECT_TRUE(QFileInfo(m_root + "/.link.murnavelle-partial").isSymLink());
}

TEST_F(DurableTest, AWriterThatTakesTheNameDuringTheCopyKeepsItsFile) {
    const QString mine = source("mine.jpg", 9 * 1024 * 1024, 1); // three chunks
    const QString other = source("other.jpg", 5000, 2);
    struct Case {
        const char *what;
        QString intruder; // what another program puts at the name during the copy
        QString expected; // where ours ends
    };
    const std::vector<Case> cases = {
        {"another photo", other, "2024/a (2).jpg"},
        {"the same photo", mine, "2024/a.jpg"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = QStringLiteral("run%1/2024").arg(++n);
        const QString wanted = m_root + "/" + folder + "/a.jpg";
        m_connection->afterChunkForTests = [&](qint64 written) {
            if (written > localcopy::kChunkSize && !QFileInfo::exists(wanted))
                QFile::copy(c.intruder, wanted);
            return QString();
        };
        const auto sent = send(mine, QStringLiteral("run%1/2024/a.jpg").arg(n));
        m_connection->afterChunkForTests = nullptr;
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value(), m_root + QStringLiteral("/run%1/").arg(n) + c.expected);
        EXPECT_EQ(test::readFile(wanted), test::readFile(c.intruder));
        EXPECT_EQ(test::readFile(sent.value()), test::readFile(mine));
        EXPECT_EQ(QDir(m_root + "/" + folder).entryList(QDir::Files | QDir::Hidden).size(),
                  c.intruder == mine ? 1 : 2);
    }
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}

TEST_F(DurableTest, AnIdenticalFileAtTheNameIsAdoptedAndOnlyThat) {
    const QString photo = source("IMG_0001.JPG", 70000, 1);
    QDir().mkpath(m_root + "/2024");
    QFile::copy(photo, m_root + "/2024/IMG_0001.JPG");
    const ino_t before = inodeOf(m_root + "/2024/IMG_0001.JPG");

    const auto adopted = send(photo, "2024/IMG_0001.JPG");
    ASSERT_TRUE(adopted.isOk()) << adopted.message().toStdString();
    EXPECT_EQ(adopted.value(), m_root + "/2024/IMG_0001.JPG");
    EXPECT_EQ(inodeOf(adopted.value()), before); // not written again
    bool logged = false;
    for (const LogEntry &e : Log::instance().entries())
        logged |= e.message == "already at Archive: " + adopted.value();
    EXPECT_TRUE(logged);

    // Same size, other bytes: another photo, so a free name beside it. An earlier
    // identical "(2)" is found further along the names too.
    const QString sameSize = source("other.JPG", 70000, 2);
    const auto beside = send(sameSize, "2024/IMG_0001.JPG");
    ASSERT_TRUE(beside.isOk());
    EXPECT_EQ(beside.value(), m_root + "/2024/IMG_0001 (2).JPG");
    m_claims = std::make_shared<CollisionClaims>(); // a later job
    const auto again = send(sameSize, "2024/IMG_0001.JPG");
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(again.value(), m_root + "/2024/IMG_0001 (2).JPG");
    EXPECT_EQ(QDir(m_root + "/2024").entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(DurableTest, AGapInTheNumberedNamesHidesNoIdenticalCopyFurtherAlong) {
    // The records are gone and one copy of the run was deleted: the photo is already
    // stored at a later number, which is adopted rather than the gap filled with it.
    const QString photo = source("IMG.JPG", 4000, 1);
    const QString longStem = QString(124, QChar(0xe9)) + "x"; // 249 bytes: numbers cut it
    struct Case {
        QString wanted;
        QStringList others; // other photos of the same size, at these names
        QString identical;  // where the photo already is
    };
    const QList<Case> cases = {
        {"a/IMG.JPG", {"IMG.JPG", "IMG (3).JPG"}, "IMG (4).JPG"},
        {"b/IMG.JPG", {}, "IMG (2).JPG"},
        {"c/IMG.JPG", {"IMG (2).JPG"}, "IMG (12).JPG"},
        {"d/" + longStem + ".jpg", {longStem + ".jpg"}, collisionCandidate(longStem + ".jpg", 3, 255)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted.toStdString());
        const QString folder = m_root + "/" + c.wanted.section('/', 0, 0);
        QDir().mkpath(folder);
        quint32 seed = 10;
        for (const QString &other : c.others)
            test::writeRandomFile(folder + "/" + other, 4000, ++seed);
        QFile::copy(photo, folder + "/" + c.identical);
        const qsizetype files = QDir(folder).entryList(QDir::Files).size();
        const auto sent = send(photo, c.wanted);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value(), folder + "/" + c.identical);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), files) << "nothing stored";
    }

    // A copy this connection placed after it listed the folder is found there too.
    QDir().mkpath(m_root + "/e");
    test::writeRandomFile(m_root + "/e/IMG.JPG", 4000, 20);
    test::writeRandomFile(m_root + "/e/IMG (2).JPG", 4000, 21);
    const auto third = send(photo, "e/IMG.JPG");
    ASSERT_TRUE(third.isOk());
    EXPECT_EQ(third.value(), m_root + "/e/IMG (3).JPG");
    ASSERT_TRUE(QFile::remove(m_root + "/e/IMG (2).JPG"));
    m_claims = std::make_shared<CollisionClaims>(); // a later job
    const auto again = send(photo, "e/IMG.JPG");
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(again.value(), m_root + "/e/IMG (3).JPG");
    EXPECT_EQ(QDir(m_root + "/e").entryList(QDir::Files).size(), 2);
}

// Within one file system the kernel copies the range; from another (a RAM folder to
// the disk) it moves pages with sendfile. Either way every size arrives whole, and a
// source rewritten between chunks is still caught.
TEST_F(DurableTest, CopiesArriveWholeWithinAndAcrossFileSystems) {
    QTemporaryDir ram(QStringLiteral("/dev/shm/durable-XXXXXX"));
    std::vector<std::pair<QString, QString>> origins{{QStringLiteral("same"), m_tmp.path() + "/src"}};
    if (ram.isValid())
        origins.emplace_back(QStringLiteral("RAM"), ram.path());
    const std::vector<qint64> sizes{0, 1, 64 * 1024 + 3, localcopy::kChunkSize + 17, 2 * localcopy::kChunkSize};
    int n = 0;
    for (const auto &[origin, folder] : origins) {
        for (const qint64 size : sizes) {
            const QString name = QStringLiteral("f%1.jpg").arg(++n);
            const QString file = folder + QLatin1Char('/') + name;
            const QByteArray bytes = test::writeRandomFile(file, size, quint32(n));
            const auto sent = send(file, name);
            ASSERT_TRUE(sent.isOk()) << origin.toStdString() << " " << size << ": " << sent.message().toStdString();
            QFile copy(m_root + QLatin1Char('/') + name);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_TRUE(copy.readAll() == bytes) << origin.toStdString() << " " << size;
        }
        const QString photo = folder + QStringLiteral("/torn.jpg");
        test::writeRandomFile(photo, 2 * localcopy::kChunkSize + 5, 7);
        m_connection->afterChunkForTests = [&](qint64 written) {
            if (written == localcopy::kChunkSize)
                test::writeRandomFile(photo, 2 * localcopy::kChunkSize + 5, 8);
            return QString();
        };
        const auto torn = send(photo, origin + QStringLiteral("-torn.jpg"));
        m_connection->afterChunkForTests = {};
        ASSERT_TRUE(torn.isErr()) << origin.toStdString();
        EXPECT_EQ(torn.message(), "Local copy failed: " + photo + " changed while it was copied");
        EXPECT_FALSE(QFileInfo::exists(m_root + QLatin1Char('/') + origin + QStringLiteral("-torn.jpg")));
    }
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}

TEST_F(DurableTest, ASourceRewrittenDuringItsCopyFailsAndLeavesNothing) {
    const QString photo = source("a.jpg", 9 * 1024 * 1024, 1);
    // Same size, other bytes: only the times tell.
    m_connection->afterChunkForTests = [&](qint64 written) {
        if (written == localcopy::kChunkSize)
            test::writeRandomFile(photo, 9 * 1024 * 1024, 2);
        return QString();
    };
    const auto torn = send(photo, "a.jpg");
    ASSERT_TRUE(torn.isErr());
    EXPECT_EQ(torn.message(), "Local copy failed: " + photo + " changed while it was copied");
    EXPECT_FALSE(QFileInfo::exists(m_root + "/a.jpg"));
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}

TEST_F(DurableTest, LongNamesShortenTheirStemAndNoNameIsEverReplaced) {
    const QString photo = source("p.jpg", 100, 1);
    // 251 bytes of stem in two-byte letters and 1 byte ("é" is 2) + ".jpg": 255 in all.
    const QString stem = QString(125, QChar(0xe9)) + "x";
    const QString name = stem + ".jpg";
    ASSERT_EQ(name.toUtf8().size(), 255);
    test::writeRandomFile(m_root + "/" + name, 50, 2);
    const auto sent = send(photo, name);
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    const QString landed = QFileInfo(sent.value()).fileName();
    EXPECT_TRUE(landed.endsWith(" (2).jpg")) << landed.toStdString();
    EXPECT_LE(landed.toUtf8().size(), 255);
    EXPECT_TRUE(name.startsWith(landed.left(landed.size() - 8)));
    EXPECT_EQ(collisionCandidate("a/" + name, 2, 255), "a/" + landed);

    // Every candidate taken by other files: the copy fails rather than replace one.
    QDir().mkpath(m_root + "/full");
    test::writeRandomFile(m_root + "/full/b.jpg", 1, 3);
    for (int n = 2; n <= 999; ++n)
        test::writeRandomFile(m_root + QStringLiteral("/full/b (%1).jpg").arg(n), 1, 3);
    const auto none = send(photo, "full/b.jpg");
    ASSERT_TRUE(none.isErr());
    EXPECT_TRUE(none.message().startsWith("Local copy failed: no free name is left")) << none.message().toStdString();
    EXPECT_EQ(QFileInfo(m_root + "/full/b.jpg").size(), 1);
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}

} // namespace

namespace {

// Copies that placed names in one folder at about the same time share its fsync:
// while one sync runs, the rest wait, and the next covers them all. No caller
// returns before a sync that began after its call, and a failed sync covers no one
// but its own caller.
TEST(FolderSyncTest, OneSyncCoversEveryNamePlacedBeforeItBeganAndAFailureOnlyItsCaller) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const int dirFd = ::open(QFile::encodeName(tmp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);

    for (const bool failFirst : {false, true}) {
        SCOPED_TRACE(failFirst ? "the first sync fails" : "every sync succeeds");
        constexpr int kCallers = 12;
        constexpr auto kPatience = std::chrono::seconds(60); // bounds every wait: a fault fails, never hangs
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        int syncs = 0;
        int started = 0; // calls to syncFolderAfterPlacing so far
        std::vector<int> startedBefore; // per sync: callers that had called before it began
        std::vector<int> answers(kCallers, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kCallers; ++i) {
            threads.emplace_back([&, i] {
                int mine;
                {
                    std::lock_guard lock(mutex);
                    mine = started++;
                }
                // The test waits for every caller to have called: it must hear of each.
                changed.notify_all();
                const int code = localcopy::syncFolderAfterPlacing(dirFd, [&] {
                    std::unique_lock lock(mutex);
                    const int index = syncs++;
                    startedBefore.push_back(started);
                    changed.notify_all();
                    // The first sync is held until every caller has called, so the
                    // others pile up behind it.
                    if (index == 0 && !changed.wait_for(lock, kPatience, [&] { return release; }))
                        ADD_FAILURE() << "the first sync was never released";
                    return failFirst && index == 0 ? EIO : 0;
                });
                std::lock_guard lock(mutex);
                answers[size_t(mine)] = code;
            });
        }
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return started == kCallers && syncs >= 1; }))
                << started << " callers, " << syncs << " syncs";
            release = true;
            changed.notify_all();
        }
        for (auto &t : threads)
            t.join();
        // The first sync ran for one caller; those waiting behind it shared the next.
        EXPECT_GE(syncs, 2);
        EXPECT_LT(syncs, kCallers);
        int failed = 0;
        for (int i = 0; i < kCallers; ++i) {
            failed += answers[size_t(i)] != 0;
            EXPECT_TRUE(answers[size_t(i)] == 0 || answers[size_t(i)] == EIO);
        }
        EXPECT_EQ(failed, failFirst ? 1 : 0);
        // Every sync after the first began once all had called: each covers them all.
        for (size_t s = 1; s < startedBefore.size(); ++s)
            EXPECT_EQ(startedBefore[s], kCallers);
    }
    ::close(dirFd);
}

// Copies into one folder from many workers at once, the first folder sync held until
// every copy has placed its name: each copy answers only after its data sync, its
// name and a folder sync that began after the name was placed; the copies behind the
// held sync share the next ones rather than each making its own; every byte arrives.
TEST(FolderSyncTest, CopiesSideBySideAnswerOnlyAfterAFolderSyncThatBeganAfterTheirName) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString folder = tmp.path() + "/dest";
    ASSERT_TRUE(QDir().mkpath(folder));
    constexpr int kCopies = 8;
    constexpr auto kPatience = std::chrono::seconds(60); // bounds every wait: a fault fails, never hangs
    QStringList sources;
    QList<QByteArray> contents;
    for (int i = 0; i < kCopies; ++i) {
        sources << tmp.path() + QStringLiteral("/src/IMG_%1.JPG").arg(i);
        // Some span several chunks, so copies overlap their writes and their syncs.
        contents << test::writeRandomFile(sources.last(), i % 3 == 0 ? 2 * localcopy::kChunkSize + 5 : 70000 + i,
                                          quint32(i + 1));
    }

    auto ops = std::make_shared<test::RecordingFileOps>();
    std::mutex mutex;
    std::condition_variable changed;
    int placing = 0;
    bool held = false;
    ops->before = [&](const test::RecordingFileOps::Call &call) -> std::optional<int> {
        std::unique_lock lock(mutex);
        if (call.op == QLatin1String("place") || call.op == QLatin1String("link")) {
            ++placing;
            changed.notify_all();
        } else if (call.op == QLatin1String("syncFolder") && !held) {
            held = true;
            if (!changed.wait_for(lock, kPatience, [&] { return placing == kCopies; }))
                ADD_FAILURE() << "only " << placing << " copies came to place their names";
        }
        return std::nullopt;
    };

    std::vector<localcopy::CopyOutcome> outcomes(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
        threads.emplace_back([&, i] {
            localcopy::CopyRequest request;
            request.source = sources[i];
            request.folder = folder;
            const QString name = QFileInfo(sources[i]).fileName();
            request.choose = [name](const auto &) { return std::optional<localcopy::NameChoice>({name, false}); };
            request.ops = ops;
            localcopy::CopyControl control;
            outcomes[size_t(i)] = localcopy::copyDurably(request, control);
            ops->mark(QStringLiteral("answered ") + name);
        });
    }
    for (auto &t : threads)
        t.join();

    const QList<test::RecordingFileOps::Call> calls = ops->calls();
    int folderSyncs = 0;
    for (const auto &call : calls)
        folderSyncs += call.op == QLatin1String("syncFolder");
    EXPECT_GE(folderSyncs, 2);
    EXPECT_LT(folderSyncs, kCopies) << "the copies behind the held sync share the next";
    for (int i = 0; i < kCopies; ++i) {
        const QString name = QFileInfo(sources[i]).fileName();
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(outcomes[size_t(i)].ok) << outcomes[size_t(i)].error.toStdString();
        qsizetype synced = -1, placed = -1, linkSynced = -1, folderSynced = -1, answered = -1;
        bool linked = false;
        for (qsizetype c = 0; c < calls.size(); ++c) {
            const auto &call = calls[c];
            const QString file = QFileInfo(call.path).fileName();
            if ((call.op == QLatin1String("place") || call.op == QLatin1String("link")) && call.to == name) {
                placed = c;
                linked = call.op == QLatin1String("link");
            } else if (call.op == QLatin1String("syncData") && placed < 0 &&
                       (file == name || file.startsWith("." + name + ".")))
                synced = c;
            else if (call.op == QLatin1String("syncFile") && placed >= 0 && file == name)
                linkSynced = c;
            else if (call.op == QLatin1String("syncFolder") && placed >= 0 && folderSynced < 0)
                folderSynced = c;
            else if (call.op == QLatin1String("answered ") + name)
                answered = c;
        }
        EXPECT_GE(synced, 0);
        EXPECT_GT(placed, synced) << "named before its bytes were synced";
        EXPECT_GT(folderSynced, placed);
        EXPECT_GT(answered, folderSynced) << "answered before a folder sync covered its name";
        if (linked) {
            EXPECT_GT(linkSynced, placed);
            EXPECT_GT(answered, linkSynced) << "answered before its link count was synced";
        }
        EXPECT_EQ(test::readFile(folder + "/" + name), contents[i]);
    }
    EXPECT_TRUE(test::partialsUnder(folder).isEmpty());
}

} // namespace

namespace {

// Drops CAP_DAC_READ_SEARCH from the calling thread's effective set (capabilities are
// per thread), which also gives the thread credentials other than those that opened
// its files: the kernel then refuses to link a file through its descriptor.
bool dropLinkThroughDescriptor() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective &= ~CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// An unnamed file in `dirFd` holding `bytes`; -1 where the file system has none.
int unnamedWith(int dirFd, const QByteArray &bytes) {
    const int fd = durable::createUnnamed(dirFd);
    if (fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process (so what it changes process-wide stays there) and
// answers the lines it answered; a line "child failed" when it did not end well.
QStringList inChild(const std::function<QStringList()> &body) {
    int out[2];
    if (::pipe(out) != 0)
        return {QStringLiteral("no pipe")};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const QByteArray text = body().join(QLatin1Char('\n')).toUtf8();
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.constData() + done, size_t(text.size() - done));
            if (n <= 0)
                ::_exit(1);
            done += n;
        }
        ::_exit(0);
    }
    ::close(out[1]);
    QByteArray text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, n);
    }
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {QStringLiteral("child failed")};
    return QString::fromUtf8(text).split(QLatin1Char('\n'));
}

// The recorded calls, with a hidden partial's random part as "*".
QStringList callLines(test::RecordingFileOps &ops) {
    static const QRegularExpression random(QStringLiteral("\\.[0-9a-f]{8}\\.murnavelle-partial$"));
    QStringList lines = ops.lines();
    for (QString &line : lines)
        line.replace(random, QStringLiteral(".*.murnavelle-partial"));
    return lines;
}

class UnnamedCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_dest = m_tmp.path() + "/dest";
        ASSERT_TRUE(QDir().mkpath(m_dest));
        m_dirFd = ::open(QFile::encodeName(m_dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_dirFd, 0);
        const int probe = durable::createUnnamed(m_dirFd);
        if (probe < 0)
            GTEST_SKIP() << "this file system has no unnamed files";
        ::close(probe);
    }
    void TearDown() override {
        if (m_dirFd >= 0)
            ::close(m_dirFd);
    }

    // Copies `source` into `folder` under `name` (or the next free "name (n)") with
    // the calls recorded by `ops`.
    static localcopy::CopyOutcome copy(const QString &source, const QString &folder, const QString &name,
                                       const std::shared_ptr<test::RecordingFileOps> &ops,
                                       const localcopy::CopyControl &control = {}) {
        localcopy::CopyRequest request;
        request.source = source;
        request.folder = folder;
        request.ops = ops;
        request.choose = [folder, name](const auto &) -> std::optional<localcopy::NameChoice> {
            QString candidate = name;
            for (int n = 2; QFileInfo::exists(folder + "/" + candidate); ++n)
                candidate = collisionCandidate(name, n, 255);
            return localcopy::NameChoice{candidate, false};
        };
        return localcopy::copyDurably(request, control);
    }

    QTemporaryDir m_tmp;
    QString m_dest;
    int m_dirFd = -1;
};

// Whatever has the name (a file, a folder, a link, even one leading nowhere), linking
// never replaces it: only a free name is taken, and it leads to the written file.
// Also through /proc, as for a process that may not link through the descriptor.
TEST_F(UnnamedCopyTest, AnUnnamedFileTakesOnlyAFreeName) {
    struct Case {
        const char *what;
        std::function<void(const QString &path)> occupy; // none: the name is free
    };
    const std::vector<Case> cases = {
        {"a file", [](const QString &path) { test::writeRandomFile(path, 30, 9); }},
        {"a folder", [](const QString &path) { QDir().mkpath(path); }},
        {"a link leading nowhere", [](const QString &path) { QFile::link(path + ".missing", path); }},
        {"a link to a file",
         [this](const QString &path) {
             test::writeRandomFile(m_dest + "/target", 40, 10);
             QFile::link(m_dest + "/target", path);
         }},
        {"nothing", nullptr},
    };
    for (const bool throughProc : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughProc ? ", through /proc" : ", through the descriptor"));
            const QString name = QStringLiteral("%1-%2.jpg").arg(throughProc ? 1 : 0).arg(QString::fromLatin1(c.what));
            const QString path = m_dest + "/" + name;
            if (c.occupy)
                c.occupy(path);
            const QMap<QString, qint64> before = test::snapshot(m_dest);
            const QByteArray occupant = test::readFile(path);
            const QByteArray bytes = "the new photo: " + name.toUtf8();
            const int fd = unnamedWith(m_dirFd, bytes);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(test::snapshot(m_dest), before) << "the unnamed file shows in its folder";
            durable::PlaceOutcome placed;
            if (throughProc) {
                std::thread([&] {
                    ASSERT_TRUE(dropLinkThroughDescriptor());
                    // The set-up holds: the descriptor's own way is refused here.
                    EXPECT_NE(::linkat(fd, "", m_dirFd, "probe", AT_EMPTY_PATH), 0);
                    EXPECT_EQ(errno, ENOENT);
                    placed = durable::linkUnnamed(fd, m_dirFd, QFile::encodeName(name));
                }).join();
            } else {
                placed = durable::linkUnnamed(fd, m_dirFd, QFile::encodeName(name));
            }
            struct stat mine {};
            ASSERT_EQ(::fstat(fd, &mine), 0);
            ::close(fd);
            if (c.occupy) {
                EXPECT_EQ(placed.result, durable::Placement::taken);
                EXPECT_EQ(test::snapshot(m_dest), before);
                EXPECT_EQ(test::readFile(path), occupant);
            } else {
                ASSERT_EQ(placed.result, durable::Placement::placed) << std::strerror(placed.osCode);
                EXPECT_EQ(test::readFile(path), bytes);
                EXPECT_EQ(inodeOf(path), mine.st_ino);
                EXPECT_EQ(mine.st_nlink, 1u);
            }
        }
    }
}

// The copy has no entry in its folder until its bytes are synced; then its name, its
// link count and the folder are synced, in that order. Where unnamed files are
// refused, or the caller asks to replace or names the partial, a hidden partial is
// written and renamed as before; a folder that refuses new files fails the copy.
TEST_F(UnnamedCopyTest, ACopyGetsItsNameOnlyOnceItsBytesAreSynced) {
    const QString source = m_tmp.path() + "/src/IMG.JPG";
    const QByteArray bytes = test::writeRandomFile(source, 2 * localcopy::kChunkSize + 11, 1);
    struct Case {
        const char *what;
        int refuse = 0; // createUnnamed's answer
        bool replace = false;
        bool namedPartial = false;
        QStringList calls;
        QString error; // of a copy that fails
    };
    const std::vector<Case> cases = {
        {"unnamed", 0, false, false,
         {"createUnnamed dest", "syncData IMG.JPG", "link IMG.JPG", "syncFile IMG.JPG", "syncFolder dest"}},
        {"file system without unnamed files", EOPNOTSUPP, false, false,
         {"createUnnamed dest", "syncData .IMG.JPG.*.murnavelle-partial", "place IMG.JPG", "syncFolder dest"}},
        {"kernel without unnamed files", EISDIR, false, false,
         {"createUnnamed dest", "syncData .IMG.JPG.*.murnavelle-partial", "place IMG.JPG", "syncFolder dest"}},
        {"replacing", 0, true, false,
         {"syncData .IMG.JPG.*.murnavelle-partial", "renameOver IMG.JPG", "syncFolder dest"}},
        {"partial named by the caller", 0, false, true,
         {"syncData IMG.JPG.part", "place IMG.JPG", "syncFolder dest"}},
        {"folder refuses new files", EACCES, false, false, {"createUnnamed dest"},
         "could not create a file in " + m_dest + ": " + QString::fromLocal8Bit(std::strerror(EACCES))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(m_dest).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_dest));
        auto ops = std::make_shared<test::RecordingFileOps>();
        ops->before = [&](const test::RecordingFileOps::Call &call) -> std::optional<int> {
            if (call.op == QLatin1String("createUnnamed") && c.refuse)
                return c.refuse;
            return std::nullopt;
        };
        QList<QMap<QString, qint64>> seen; // the folder after each chunk
        localcopy::CopyControl control;
        control.afterChunk = [&](qint64) {
            seen << test::snapshot(m_dest);
            return QString();
        };
        localcopy::CopyRequest request;
        request.source = source;
        request.folder = m_dest;
        request.replace = c.replace;
        request.ops = ops;
        request.choose = [](const auto &) { return std::optional<localcopy::NameChoice>({"IMG.JPG", false}); };
        if (c.namedPartial)
            request.partialName = [](const QByteArray &name) { return name + ".part"; };
        const localcopy::CopyOutcome outcome = localcopy::copyDurably(request, control);
        EXPECT_EQ(callLines(*ops), c.calls);
        if (!c.error.isEmpty()) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error, c.error);
            EXPECT_TRUE(test::snapshot(m_dest).isEmpty());
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
        EXPECT_EQ(test::readFile(m_dest + "/IMG.JPG"), bytes);
        EXPECT_EQ(test::snapshot(m_dest).keys(), QStringList{"IMG.JPG"});
        ASSERT_EQ(seen.size(), 3);
        if (c.calls.first() == QLatin1String("createUnnamed dest") && !c.refuse) {
            for (const auto &folder : seen)
                EXPECT_TRUE(folder.isEmpty()) << "an entry showed during the copy";
        }
    }
}

// A writer killed in the middle of an unnamed copy leaves nothing in the folder:
// no name, no partial to sweep.
TEST_F(UnnamedCopyTest, AWriterKilledMidCopyLeavesNothing) {
    const QString source = m_tmp.path() + "/src/IMG.JPG";
    test::writeRandomFile(source, 3 * localcopy::kChunkSize, 2);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        localcopy::CopyControl control;
        control.afterChunk = [&](qint64) {
            [[maybe_unused]] const ssize_t n = ::write(ready[1], "y", 1);
            ::pause();
            return QString();
        };
        copy(source, m_dest, "IMG.JPG", std::make_shared<test::RecordingFileOps>(), control);
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(test::snapshot(m_dest).isEmpty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(test::snapshot(m_dest).isEmpty());
    // The next writer finds the name free.
    const localcopy::CopyOutcome next = copy(source, m_dest, "IMG.JPG", std::make_shared<test::RecordingFileOps>());
    ASSERT_TRUE(next.ok) << next.error.toStdString();
    EXPECT_EQ(next.name, "IMG.JPG");
}

// Linking fails: into a folder removed during the copy, the copy fails and unnamed
// files stay in use; where the process cannot link them at all, the copy is written
// again under a hidden partial with the same name, and so is every later one.
TEST_F(UnnamedCopyTest, ALinkThatCannotBeMadeFallsBackOnlyWhereTheFolderIsStillThere) {
    const QString source = m_tmp.path() + "/src/IMG.JPG";
    const QByteArray bytes = test::writeRandomFile(source, 70000, 3);
    const QString gone = m_tmp.path() + "/gone";
    const QStringList lines = inChild([&] {
        QStringList out;
        QDir().mkpath(gone);
        auto ops = std::make_shared<test::RecordingFileOps>();
        localcopy::CopyControl control;
        control.afterChunk = [&](qint64) {
            QDir(gone).removeRecursively(); // empty: the copy has no entry in it
            return QString();
        };
        const localcopy::CopyOutcome removed = copy(source, gone, "IMG.JPG", ops, control);
        out << (removed.ok ? QStringLiteral("ok") : removed.error) << callLines(*ops) << "--";

        ops->clear();
        ops->before = [](const test::RecordingFileOps::Call &call) -> std::optional<int> {
            return call.op == QLatin1String("link") ? std::optional<int>(ENOENT) : std::nullopt;
        };
        for (const char *name : {"IMG.JPG", "IMG2.JPG"}) {
            const localcopy::CopyOutcome sent = copy(source, m_dest, QString::fromLatin1(name), ops);
            out << (sent.ok ? "ok " + sent.name : sent.error) << callLines(*ops) << "--";
            ops->clear();
        }
        return out;
    });
    const QString cut = "could not move the copy to " + gone + "/IMG.JPG: " + QString::fromLocal8Bit(std::strerror(ENOENT));
    EXPECT_EQ(lines, (QStringList{cut, "createUnnamed gone", "syncData IMG.JPG", "link IMG.JPG", "--",
                                  "ok IMG.JPG", "createUnnamed dest", "syncData IMG.JPG", "link IMG.JPG",
                                  "syncData .IMG.JPG.*.murnavelle-partial", "place IMG.JPG", "syncFolder dest", "--",
                                  "ok IMG2.JPG", "syncData .IMG2.JPG.*.murnavelle-partial", "place IMG2.JPG",
                                  "syncFolder dest", "--"}));
    EXPECT_EQ(test::readFile(m_dest + "/IMG.JPG"), bytes);
    EXPECT_EQ(test::readFile(m_dest + "/IMG2.JPG"), bytes);
    EXPECT_TRUE(test::partialsUnder(m_dest).isEmpty());
}

} // namespace
