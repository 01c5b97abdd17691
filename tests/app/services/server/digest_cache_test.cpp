// The digests /api/hash answers with: read once per version of a file, shared by
// the requests that ask at once, and bounded per client address and in all.

#include "app/core/unique_fd.h"
#include "app/services/server/digest_cache.h"

#include "mv_test/b3sum.h"
#include "test_files.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace mv;
using namespace mv::server;
using namespace mv::test;

namespace {

// Opens read-only and hands the descriptor to a UniqueFd. A failed open gives -1, which is passed
// on unchecked, so callers need a path that exists.
UniqueFd openForReading(const QString &path) {
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
}

// Hashes through the descriptor's entry under /proc, because the hash function takes a path.
// Opening that entry reaches the very file the descriptor refers to, even if its name has since
// been given to another file, and starts at offset 0.
Blake3FileHash realHash(int fd) { return Blake3::hashFileBlocking(QStringLiteral("/proc/self/fd/%1").arg(fd)); }

// Sets a file's modification time, `secondsFromNow` away.
void setModified(const QString &path, int secondsFromNow) {
    timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += secondsFromNow;
    // utimensat takes the access time first and the modification time second; both get the same
    // moment here.
    times[0] = times[1];
    // A fatal assertion can stand only in a function returning void, and it leaves just this
    // helper: a calling test goes on after a failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// A hasher that holds every reading until it is let go, and counts them.
class HeldHasher {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the cache
    // that calls it. The test declares it before the cache, which is therefore destroyed first.
    DigestCache::Hasher hasher() {
        return [this](int fd) {
            {
                std::unique_lock lock(m_mutex);
                // Counted before the wait, so that a test can see a reading that has begun and is
                // still held. The lock ends with the inner block, and the hashing itself runs
                // without it.
                ++m_started;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_open; });
            }
            return realHash(fd);
        };
    }
    void open() {
        std::lock_guard lock(m_mutex);
        // Stays true from here on: a reading that begins later finds the condition met and passes
        // without waiting.
        m_open = true;
        m_changed.notify_all();
    }
    int started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_started = 0;
};

// Waits, without a fixed pause, for `done`; false after a minute (a hang).
template <typename Done> bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        // The time is looked at after `done` has said no, so a condition that already holds
        // succeeds on the first pass whatever the clock says.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class DigestCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    // A file written and then dated a minute back, as received files are.
    QString receivedFile(const QString &name, qint64 size, quint32 seed) {
        const QString path = m_tmp.filePath(name);
        writeRandomFile(path, size, seed);
        // The age matters: a file with too recent a time is answered but not kept, and tests that
        // count readings would then see one more for each ask.
        setModified(path, -60);
        return path;
    }
    QTemporaryDir m_tmp;
};

TEST_F(DigestCacheTest, ConcurrentAsksShareOneReadingWithinTheBounds) {
    const struct {
        const char *what;
        // In order: digests kept, asks under way per address, asks under way in all.
        DigestLimits limits;
        int addresses;
        // The smaller of addresses times the per-address bound and the bound in all: 4 x 2 = 8
        // stays under 100, the same 8 is cut to 4 by the second row, and 3 x 1 gives 3.
        int admitted; // of 128 asking at once while the first reading is held
    } cases[] = {
        {"two per address", {16, 2, 100}, 4, 8},
        {"four in all", {16, 2, 4}, 4, 4},
        {"one per address", {16, 1, 100}, 3, 3},
    };
    const QString path = receivedFile("big.bin", 8 << 20, 7);
    const QString expected = b3sums({path}).value(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldHasher held;
        DigestCache cache(c.limits, held.hasher());
        std::atomic<int> busy{0};
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 128; ++i)
            clients.emplace_back([&, i] {
                const UniqueFd fd = openForReading(path);
                // Spreads the clients evenly: with 4 addresses each one asks 32 times, and 2 of
                // those are admitted.
                const QByteArray peer = "10.0.0." + QByteArray::number(i % c.addresses);
                const DigestCache::Answer answer = cache.digestOf(fd.get(), peer);
                if (answer.busy) {
                    ++busy;
                } else if (answer.hash && answer.hash->digest.hex() == expected && answer.hash->size == 8 << 20) {
                    ++answered;
                }
            });
        // Everyone beyond the bounds is turned away while the one reading is held.
        EXPECT_TRUE(waitFor([&] { return busy == 128 - c.admitted; }));
        EXPECT_EQ(held.started(), 1);
        held.open();
        for (std::thread &t : clients)
            t.join();
        EXPECT_EQ(busy, 128 - c.admitted);
        EXPECT_EQ(answered, c.admitted);
        EXPECT_EQ(cache.computed(), 1);

        // Once read, the file is answered from memory to everyone, whatever the bounds.
        std::vector<std::thread> again;
        std::atomic<int> remembered{0};
        for (int i = 0; i < 128; ++i)
            again.emplace_back([&, i] {
                const UniqueFd fd = openForReading(path);
                // Two addresses with 64 asks each, far over the per-address bound in each of the
                // rows, so a busy answer here would show that remembered digests are being counted
                // against the bounds.
                const DigestCache::Answer answer = cache.digestOf(fd.get(), "10.0.0." + QByteArray::number(i % 2));
                if (answer.hash && answer.hash->digest.hex() == expected)
                    ++remembered;
            });
        for (std::thread &t : again)
            t.join();
        EXPECT_EQ(remembered, 128);
        EXPECT_EQ(cache.computed(), 1);
        EXPECT_EQ(held.started(), 1);
    }
}

TEST_F(DigestCacheTest, AChangedFileIsReadAgain) {
    DigestCache cache;
    const QString path = receivedFile("a.bin", 100'000, 1);
    // Opens the path anew for each ask; a descriptor kept from before would still refer to the old
    // file after the replacement below.
    const auto digestNow = [&] {
        const UniqueFd fd = openForReading(path);
        const DigestCache::Answer answer = cache.digestOf(fd.get(), "10.0.0.1");
        return answer.hash ? answer.hash->digest.hex() : QStringLiteral("<none>");
    };
    EXPECT_EQ(digestNow(), b3sums({path}).value(0));
    EXPECT_EQ(digestNow(), b3sums({path}).value(0));
    // The first ask read the file and the second was answered from memory.
    EXPECT_EQ(cache.computed(), 1);

    const struct {
        const char *what;
        std::function<void()> change;
    } changes[] = {
        {"grown", [&] { writeRandomFile(path, 100'001, 1); setModified(path, -60); }},
        // The same size, the same time as before: another file in its place.
        {"replaced", [&] {
             const QString other = m_tmp.filePath("other.bin");
             writeRandomFile(other, 100'001, 2);
             setModified(other, -60);
             struct stat st {};
             ::stat(QFile::encodeName(path).constData(), &st);
             // Gives the new file the old one's times. Both are 100'001 bytes long, the size left
             // by the row before, so neither size nor modification time tells them apart. They
             // existed side by side, so their inode numbers differ.
             const timespec times[2]{st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0);
             // QFile::rename does not overwrite an existing file, so the old one has to go first.
             QFile::remove(path);
             QFile::rename(other, path);
         }},
        {"rewritten in place", [&] { writeRandomFile(path, 100'001, 3); setModified(path, -30); }},
    };
    qint64 readings = 1;
    // The rows build on each other and must run in this order: the replacement has the same size
    // only because the file has grown by one byte before it.
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        const QString before = b3sums({path}).value(0);
        c.change();
        const QString after = b3sums({path}).value(0);
        // Without a real change of content, the checks below could pass on a stale digest.
        ASSERT_NE(after, before);
        EXPECT_EQ(digestNow(), after);
        // One more reading for each change, so 2, 3 and 4 over the three rows; the second ask
        // after it must add none.
        EXPECT_EQ(cache.computed(), ++readings);
        EXPECT_EQ(digestNow(), after);
        EXPECT_EQ(cache.computed(), readings);
    }
}

TEST_F(DigestCacheTest, KeepsOnlySettledFilesAndABoundedNumber) {
    DigestCache cache(DigestLimits{2, 2, 4});
    const auto ask = [&](const QString &path) {
        const UniqueFd fd = openForReading(path);
        return cache.digestOf(fd.get(), "10.0.0.1").hash.has_value();
    };
    // A file changed "now" (here: later than now) may change again without its time
    // moving: answered, never kept.
    const QString fresh = m_tmp.filePath("fresh.bin");
    writeRandomFile(fresh, 1000, 1);
    setModified(fresh, 3600);
    EXPECT_TRUE(ask(fresh));
    EXPECT_TRUE(ask(fresh));
    // Both asks read the file, since the first left nothing behind.
    EXPECT_EQ(cache.computed(), 2);
    EXPECT_EQ(cache.kept(), 0);

    const QString a = receivedFile("a.bin", 1000, 2);
    const QString b = receivedFile("b.bin", 1000, 3);
    const QString c = receivedFile("c.bin", 1000, 4);
    for (const QString &path : {a, b, a, c}) // b is the least recently used when c comes
        EXPECT_TRUE(ask(path));
    // The 2 readings of the fresh file, then one each for a, b and c; the second ask for a came
    // from memory and made it more recent than b.
    EXPECT_EQ(cache.computed(), 5);
    EXPECT_EQ(cache.kept(), 2);
    // The two kept files are asked for first, because asking for b reads it again and would push
    // one of them out.
    EXPECT_TRUE(ask(a));
    EXPECT_TRUE(ask(c));
    EXPECT_EQ(cache.computed(), 5);
    EXPECT_TRUE(ask(b));
    EXPECT_EQ(cache.computed(), 6);
}

TEST_F(DigestCacheTest, AFailedReadingReachesEveryAskerAndFreesItsPlace) {
    std::atomic<bool> fail{true};
    std::mutex mutex;
    std::condition_variable let;
    bool go = false;
    std::atomic<int> started{0};
    // Each reading waits until `go` is set, then throws or hashes as `fail` says at that moment.
    DigestCache cache(DigestLimits{16, 2, 4}, [&](int fd) {
        ++started;
        std::unique_lock lock(mutex);
        let.wait(lock, [&] { return go; });
        if (fail)
            throw std::runtime_error("read error");
        return realHash(fd);
    });
    const QString path = receivedFile("a.bin", 1000, 1);
    std::atomic<int> threw{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 2; ++i)
        askers.emplace_back([&] {
            const UniqueFd fd = openForReading(path);
            try {
                cache.digestOf(fd.get(), "10.0.0.1");
            } catch (const std::runtime_error &) {
                ++threw;
            }
        });
    // The second asker waits for the first one's reading (it takes no reading of its own).
    ASSERT_TRUE(waitFor([&] { return started == 1 && cache.inFlight() == 2; }));
    const UniqueFd fd = openForReading(path);
    // A third ask from the address is over its bound of 2 and returns at once, without waiting for
    // the held reading.
    EXPECT_TRUE(cache.digestOf(fd.get(), "10.0.0.1").busy);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so that a hasher between checking `go` and going to sleep cannot
        // miss the notification.
        go = true;
    }
    let.notify_all();
    for (std::thread &t : askers)
        t.join();
    EXPECT_EQ(threw, 2);
    EXPECT_EQ(started, 1);
    fail = false;
    // Two places left taken by the failed asks would make this one busy. It also shows that the
    // failure was not remembered: the file is read a second time, and `go` is still true, so
    // nothing holds it.
    const DigestCache::Answer answer = cache.digestOf(fd.get(), "10.0.0.1");
    ASSERT_TRUE(answer.hash);
    EXPECT_EQ(answer.hash->digest.hex(), b3sums({path}).value(0));
    EXPECT_EQ(started, 2);
}

} // namespace
