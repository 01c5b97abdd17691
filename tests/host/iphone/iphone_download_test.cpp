// "iphone.download" and "iphone.photosIndex" on the fake library: what lands on disk,
// what is left after a failure, the events and the digest.

#include "media_rig.h"
#include "mv_test/b3sum.h"
#include "mv_test/tool_output.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;

namespace {

// Also the size of one copy step, which the expected event positions, read counts and "got ...
// bytes" messages below rely on.
constexpr std::size_t kMiB = 1 << 20;

// Makes content in which misplaced bytes show. 131 is odd, so 256 bytes in a row all differ, and i
// / 4096 shifts each 4096-byte block by one: byte 0 is 0, while byte 4096 is 1. The values repeat
// after 256 blocks, which is 1 MiB. The same length gives the same bytes each time, so tests can
// call it again to compare.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

// Keeps the target beside the reply, because after a failure the reply holds a message and no
// path.
struct Download {
    MethodReply reply;
    QString target;
};

// Adds the download call and its events to MediaRig. The token ties the two together: it names the
// target file and selects the events.
class DownloadRig : public MediaRig {
public:
    using MediaRig::MediaRig;
    Download download(const QString &path, const QString &token = QStringLiteral("t1")) {
        // The token is part of the file name, so downloads with different tokens in one test can't
        // overwrite or hide each other's result.
        const QString target = dir.path() + QStringLiteral("/out-") + token;
        MethodReply reply =
            call("iphone.download", ValueMap{{"path", path}, {"target", target}, {"token", token}});
        return {reply, target};
    }
    std::vector<ValueMap> downloads(const QString &token = QStringLiteral("t1")) {
        std::vector<ValueMap> out;
        // Every "download" event must carry a token; the lookup is dereferenced without a check.
        for (const ValueMap &e : events("download"))
            if (*e.find(u"token") == Value(token))
                out.push_back(e);
        return out;
    }
};

// Gives -1 for a missing or non-integer value, so a check for 0 can't pass on an event that lacks
// the key.
std::int64_t intOf(const ValueMap &m, const char *key) {
    const Value *v = m.find(QString::fromLatin1(key));
    return v && v->integer() ? *v->integer() : -1;
}

} // namespace

// Follows a copy of six pieces, five of 1 MiB and one of 7 bytes, from the progress events to the
// synced file and its digest.
TEST(IPhoneDownload, CopiesWithProgressAndDigest) {
    DownloadRig m([](FakeMobileDeviceApi &api) { api.addFile("/DCIM/100APPLE/IMG_1.MOV", pattern(5 * kMiB + 7)); });
    // 30 ms a reading: an event after chunk one, then every fourth chunk, then the end.
    m.clock.setStep(30);
    const Download d = m.download("100APPLE/IMG_1.MOV");
    ASSERT_TRUE(d.reply.isSuccess()) << d.reply.message.toStdString();
    EXPECT_EQ(d.reply.value, Value(d.target));
    EXPECT_EQ(readAll(d.target).toStdString(), pattern(5 * kMiB + 7));
    const std::vector<ValueMap> events = m.downloads();
    // The "done" values are 1048576, 5242880, 5242887 and again 5242887. The last event repeats
    // the total because it brings the digest, which the third must not have yet.
    ASSERT_EQ(events.size(), 4u);
    const std::int64_t total = 5 * kMiB + 7;
    EXPECT_EQ(intOf(events[0], "done"), static_cast<std::int64_t>(kMiB));
    EXPECT_EQ(intOf(events[1], "done"), static_cast<std::int64_t>(5 * kMiB));
    EXPECT_EQ(intOf(events[2], "done"), total);
    EXPECT_FALSE(events[2].contains(u"blake3"));
    for (const ValueMap &e : events)
        EXPECT_EQ(intOf(e, "total"), total);
    EXPECT_EQ(intOf(events[3], "done"), total);
    ASSERT_TRUE(events[3].contains(u"blake3"));
    // The digest is compared with one taken from the file on disk, so a wrong hash and a wrong
    // file both fail here.
    EXPECT_EQ(*events[3].find(u"blake3")->string(), b3sum(d.target));
    // Durably there before the reply.
    EXPECT_TRUE(m.writes->log().contains(QStringLiteral("sync ") + d.target));
}

// The digest is made from the bytes as they came from the phone, not by reading the target again,
// so it can reveal damage done while writing.
TEST(IPhoneDownload, DigestIsOfWhatWasHashed) {
    DownloadRig m([](FakeMobileDeviceApi &api) { api.addFile("/DCIM/A/B.JPG", pattern(3 * kMiB)); });
    // Changes a byte after hashing: the digest then disagrees with the file.
    m.writes->onWrite = [](char *data, std::size_t size, const QString &) {
        if (size > 10)
            data[10] ^= 1;
    };
    const Download d = m.download("A/B.JPG");
    ASSERT_TRUE(d.reply.isSuccess());
    const std::vector<ValueMap> events = m.downloads();
    ASSERT_FALSE(events.empty());
    // If the digest were taken from the written file, the two would agree and this would fail. The
    // download itself still succeeds, as nothing compares them there.
    EXPECT_NE(*events.back().find(u"blake3")->string(), b3sum(d.target));
}

// A size of zero and a size that is no number must both end in a complete file.
TEST(IPhoneDownload, SizesTheFileDoesNotTell) {
    DownloadRig m([](FakeMobileDeviceApi &api) {
        api.addFile("/DCIM/A/EMPTY.JPG", "", {{"st_size", "0"}});
        api.addFile("/DCIM/A/NOSIZE.JPG", pattern(kMiB + 1), {{"st_size", "many"}});
    });
    const Download empty = m.download("A/EMPTY.JPG", "e");
    ASSERT_TRUE(empty.reply.isSuccess());
    EXPECT_TRUE(QFile::exists(empty.target));
    EXPECT_EQ(QFileInfo(empty.target).size(), 0);
    const std::vector<ValueMap> e = m.downloads("e");
    // With no data there is no progress to tell, so the closing event with its digest is the only
    // one.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].find(u"blake3")->string(),
              QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
    EXPECT_EQ(intOf(e[0], "done"), 0);

    const Download nosize = m.download("A/NOSIZE.JPG", "n");
    ASSERT_TRUE(nosize.reply.isSuccess());
    EXPECT_EQ(QFileInfo(nosize.target).size(), static_cast<qint64>(kMiB + 1));
    const std::vector<ValueMap> n = m.downloads("n");
    ASSERT_FALSE(n.empty());
    // "many" can't be read as a size and is reported as 0. The 1048577 bytes copied are still
    // accepted, so an unknown size is not held against the length.
    EXPECT_EQ(intOf(n.back(), "total"), 0);
    EXPECT_EQ(intOf(n.back(), "done"), static_cast<std::int64_t>(kMiB + 1));
}

// Whatever breaks a download, the target must not exist afterwards and no event may carry a
// digest. Progress events sent before the failure are allowed.
TEST(IPhoneDownload, FailuresLeaveNoTarget) {
    DownloadRig m([](FakeMobileDeviceApi &api) {
        // All 2097152 bytes arrive, but the phone announced 2097157, so the end of the data counts
        // as a failure.
        api.addFile("/DCIM/A/SHORT.JPG", pattern(2 * kMiB), {{"st_size", std::to_string(2 * kMiB + 5)}});
        // Longer than it says: the copy stops at the first chunk past its size.
        api.addFile("/DCIM/A/LONG.JPG", pattern(5 * kMiB), {{"st_size", std::to_string(kMiB)}});
        api.addFile("/DCIM/A/BIG.JPG", pattern(5 * kMiB));
        api.setAfcText(13, "Read error");
    });
    struct Row {
        const char *path;
        const char *token;
        // Arms a fault just before its own row. Set any earlier, the reads of the preceding rows
        // would use it up.
        std::function<void()> before;
        QString message;
    };
    // Code 13 was given a text above and shows it. Code 8, for the missing file, has none and
    // shows its number.
    const Row rows[] = {
        {"A/SHORT.JPG", "s", {}, QStringLiteral("A/SHORT.JPG: got 2097152 of 2097157 bytes.")},
        {"A/LONG.JPG", "l", {}, QStringLiteral("A/LONG.JPG: got 2097152 of 1048576 bytes.")},
        // An AFC error after 3 MiB.
        {"A/BIG.JPG", "a", [&] { m.api().failOn(Op::FileRead, 4, 13); },
         QStringLiteral("Read error: /DCIM/A/BIG.JPG")},
        {"A/MISSING.JPG", "m", {}, QStringLiteral("AFC error 8: /DCIM/A/MISSING.JPG")},
    };
    for (const Row &r : rows) {
        // Most rows leave this empty, and calling an empty std::function throws.
        if (r.before)
            r.before();
        const Download d = m.download(QString::fromLatin1(r.path), QString::fromLatin1(r.token));
        ASSERT_TRUE(d.reply.isError()) << r.path;
        EXPECT_EQ(d.reply.message, r.message);
        EXPECT_FALSE(QFile::exists(d.target)) << r.path;
        for (const ValueMap &e : m.downloads(QString::fromLatin1(r.token)))
            EXPECT_FALSE(e.contains(u"blake3")) << r.path;
    }
}

TEST(IPhoneDownload, FileSizeLimitGivesTheSystemsMessage) {
    DownloadRig m([](FakeMobileDeviceApi &api) { api.addFile("/DCIM/A/BIG.JPG", pattern(3 * kMiB)); });
    // The process may not write past 1.5 MiB; the refused write answers EFBIG.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
    // returns an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    // Only the soft limit is lowered: a process without privileges can't raise a hard limit again.
    // At 1572864 bytes the first chunk fits and the second doesn't.
    low.rlim_cur = kMiB + kMiB / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const Download d = m.download("A/BIG.JPG");
    // The limit holds for the whole process, so it is put back before any check can leave the
    // test; otherwise later tests would fail to write as well.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(d.reply.isError());
    EXPECT_EQ(d.reply.message, QStringLiteral("Can't write to ") + d.target + QStringLiteral(": File too large."));
    EXPECT_FALSE(QFile::exists(d.target));
    for (const ValueMap &e : m.downloads())
        EXPECT_FALSE(e.contains(u"blake3"));
}

// Covers a cancel in the middle of a copy and one that arrives before its download has begun.
TEST(IPhoneDownload, Cancel) {
    DownloadRig m([](FakeMobileDeviceApi &api) { api.addFile("/DCIM/A/BIG.MOV", pattern(6 * kMiB)); });
    // Mid-copy: the first chunk is held until the cancel is in.
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by the mutex: "writing" tells the test that the copy has begun,
    // "cancelled" lets the held write go on.
    bool writing = false, cancelled = false;
    m.writes->onWrite = [&](char *, std::size_t, const QString &) {
        std::unique_lock lock(mutex);
        // Only the first write is held; any later one finds the flag set and passes straight
        // through.
        if (writing)
            return;
        writing = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test thread read "writing" and later set
        // "cancelled".
        cv.wait(lock, [&] { return cancelled; });
    };
    const QString target = m.dir.path() + QStringLiteral("/cancelled");
    std::optional<MethodReply> reply;
    // This call returns without the reply, which leaves the test thread free to send the cancel.
    // The reply is put into the optional later, so that must outlive the download.
    m.rig->callInto("iphone.download",
                    ValueMap{{"udid", "P1"}, {"path", "A/BIG.MOV"}, {"target", target}, {"token", "c"}}, &reply);
    ASSERT_TRUE(IPhoneRig::waitFor([&] {
        std::lock_guard lock(mutex);
        return writing;
    }));
    EXPECT_TRUE(m.call("iphone.cancel", ValueMap{{"token", "c"}}).isSuccess());
    {
        // Set under the mutex so that the waiting write can't miss the change between testing the
        // flag and going to sleep.
        std::lock_guard lock(mutex);
        cancelled = true;
    }
    cv.notify_all();
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->isError());
    EXPECT_EQ(reply->message, QStringLiteral("Cancelled"));
    EXPECT_FALSE(QFile::exists(target));
    // Chunk one was read and held in its write; chunk two is read, and then the cancel is noticed.
    // The other 4 MiB are never fetched.
    EXPECT_EQ(m.api().count(Op::FileRead), 2);

    // A cancel sent before the download stops it at its first chunk.
    m.writes->onWrite = {};
    m.api().clearCalls();
    EXPECT_TRUE(m.call("iphone.cancel", ValueMap{{"token", "early"}}).isSuccess());
    const Download d = m.download("A/BIG.MOV", "early");
    ASSERT_TRUE(d.reply.isError());
    EXPECT_EQ(d.reply.message, QStringLiteral("Cancelled"));
    // The token was remembered from before the download. One chunk is read, then the cancel ends
    // the copy before any progress is told.
    EXPECT_EQ(m.api().count(Op::FileRead), 1);
    EXPECT_FALSE(QFile::exists(d.target));
    EXPECT_TRUE(m.downloads("early").empty());
}

// ---- the photo index ----

namespace {

// Puts the database and its two side files on the phone. The -shm gets no date, so its line in the
// stamp ends after the size. The dates of the other two differ in the last digit only, so a stamp
// that mixed them up or rounded them would show.
void addIndex(FakeMobileDeviceApi &api, bool shm = true, const std::string &db = pattern(2 * kMiB + 3)) {
    api.addFile("/PhotoData/Photos.sqlite", db, {{"st_mtime", "1700000000000000000"}});
    api.addFile("/PhotoData/Photos.sqlite-wal", pattern(4096), {{"st_mtime", "1700000000000000001"}});
    if (shm)
        api.addFile("/PhotoData/Photos.sqlite-shm", pattern(32768), {});
}

// The local copy has a folder of its own, named after the phone's udid.
QString folderOf(MediaRig &m) { return m.files + QStringLiteral("/P1-photos"); }

} // namespace

// The stamp holds name, size and date of each file as last copied. The method copies when it
// differs from the phone's files or when the local database is gone.
TEST(IPhonePhotosIndex, CopiesOnlyWhatChanged) {
    MediaRig m([](FakeMobileDeviceApi &api) { addIndex(api); });
    const QString folder = folderOf(m);
    const QString local = folder + QStringLiteral("/Photos.sqlite");
    const MethodReply first = m.call("iphone.photosIndex", {});
    ASSERT_TRUE(first.isSuccess()) << first.message.toStdString();
    // 2097155 + 4096 + 32768 = 2134019 bytes, the sum that the reply, the log line and the event
    // must all give.
    const std::int64_t total = 2 * kMiB + 3 + 4096 + 32768;
    EXPECT_EQ(first.value["path"], Value(local));
    EXPECT_EQ(first.value["copied"], Value(true));
    EXPECT_EQ(first.value["bytes"], Value(static_cast<long long>(total)));
    // The duration varies from run to run, so only its type is checked.
    EXPECT_TRUE(first.value["ms"].isInt());
    EXPECT_EQ(readAll(local).toStdString(), pattern(2 * kMiB + 3));
    EXPECT_EQ(readAll(local + QStringLiteral("-wal")).toStdString(), pattern(4096));
    EXPECT_EQ(readAll(local + QStringLiteral("-shm")).toStdString(), pattern(32768));
    // The lines are joined by line breaks with none at the end, so three files give two breaks.
    EXPECT_EQ(readAll(folder + QStringLiteral("/stamp")),
              QByteArray("Photos.sqlite:2097155:1700000000000000000\nPhotos.sqlite-wal:4096:1700000000000000001\n"
                         "Photos.sqlite-shm:32768:"));
    EXPECT_EQ(m.rig->log.containing(QStringLiteral("Murnavelle iPhone: copied the photo index, ") +
                                    QString::number(total) + QStringLiteral(" bytes in "))
                  .size(),
              1);
    std::vector<ValueMap> events = m.events("iphoneScan");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Value(events[0]), Value(ValueMap{{"type", "iphoneScan"},
                                               {"udid", "P1"},
                                               {"stage", "indexing"},
                                               {"done", 0LL},
                                               {"total", static_cast<long long>(total)}}));
    // Partials synced, then moved; the folder synced before the stamp takes its name.
    const QStringList log = m.writes->log();
    // Gives the first position of a log line, or -1 when it is absent. As -1 is less than any
    // position, presence needs a check of its own before order can be compared.
    const auto at = [&](const QString &line) { return log.indexOf(line); };
    for (const char *name : {"Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm"}) {
        const QString target = folder + QLatin1Char('/') + QString::fromLatin1(name);
        const QString partial = target + QStringLiteral(".partial");
        ASSERT_GE(at("sync " + partial), 0) << name;
        // The database takes its name only after all three partial files are synced, so a copy
        // that breaks off can't have replaced it.
        EXPECT_LT(at("sync " + partial), at("rename " + folder + "/Photos.sqlite.partial " + local)) << name;
        EXPECT_LT(at("rename " + partial + " " + target), at("syncFolder " + folder)) << name;
    }
    // The stamp comes last. Written earlier, it could vouch for files that never reached their
    // places, and the next call would skip the copy.
    EXPECT_LT(at("syncFolder " + folder), at("sync " + folder + "/stamp.partial"));
    EXPECT_LT(at("sync " + folder + "/stamp.partial"),
              at("rename " + folder + "/stamp.partial " + folder + "/stamp"));

    // Unchanged: nothing copied, no event.
    m.rig->received.clear();
    const MethodReply again = m.call("iphone.photosIndex", {});
    EXPECT_EQ(again.value, Value(ValueMap{{"path", local}, {"copied", false}}));
    EXPECT_TRUE(m.events("iphoneScan").empty());

    // The same stamp without the local database: all copied again.
    QFile::remove(local);
    EXPECT_EQ(m.call("iphone.photosIndex", {}).value["copied"], Value(true));
    // A changed date copies all again.
    m.api().addFile("/PhotoData/Photos.sqlite-wal", pattern(4096), {{"st_mtime", "1700000000000000002"}});
    EXPECT_EQ(m.call("iphone.photosIndex", {}).value["copied"], Value(true));
    // No -shm on the phone: two lines, the old local -shm gone.
    m.api().remove("/PhotoData/Photos.sqlite-shm");
    const MethodReply two = m.call("iphone.photosIndex", {});
    // 2097155 + 4096 = 2101251 bytes without the -shm. Its old local copy must go, or it would sit
    // beside a database it doesn't belong to.
    EXPECT_EQ(two.value["bytes"], Value(static_cast<long long>(2 * kMiB + 3 + 4096)));
    EXPECT_FALSE(QFile::exists(local + QStringLiteral("-shm")));
    EXPECT_EQ(readAll(folder + QStringLiteral("/stamp")).count('\n'), 1);
}

// A new copy that fails must leave the three files and the stamp exactly as the last good copy
// left them.
TEST(IPhonePhotosIndex, FailuresKeepThePreviousCopy) {
    MediaRig m([](FakeMobileDeviceApi &api) {
        addIndex(api);
        api.setAfcText(7, "Read error");
    });
    const QString folder = folderOf(m);
    ASSERT_TRUE(m.call("iphone.photosIndex", {}).isSuccess());
    // Takes the content of all four files as hex, so that two snapshots are equal only if every
    // byte is.
    const auto snapshot = [&] {
        QStringList s;
        for (const char *name : {"Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm", "stamp"})
            s << QString::fromLatin1(readAll(folder + QLatin1Char('/') + QString::fromLatin1(name)).toHex());
        return s;
    };
    const QStringList before = snapshot();
    // The phone's files change, and the copy breaks off after 1 MiB.
    m.api().addFile("/PhotoData/Photos.sqlite", pattern(3 * kMiB), {{"st_mtime", "1800000000000000000"}});
    // Not a lost connection (no rerun).
    m.api().failOn(Op::FileRead, 2, 7);
    const MethodReply broken = m.call("iphone.photosIndex", {});
    ASSERT_TRUE(broken.isError());
    EXPECT_EQ(broken.message, QStringLiteral("Read error: /PhotoData/Photos.sqlite"));
    EXPECT_EQ(snapshot(), before);
    // An unreadable database.
    m.api().remove("/PhotoData/Photos.sqlite");
    const MethodReply unreadable = m.call("iphone.photosIndex", {});
    // A missing database gets its own message here, not the "AFC error" text that a missing file
    // gives in a download.
    EXPECT_EQ(unreadable.message, QStringLiteral("The phone's photo index isn't readable over this connection."));
    EXPECT_EQ(snapshot(), before);
}

// Uses a real database whose rows are still in the write-ahead log. They can be read from the copy
// only if the log was copied whole and under the matching name.
TEST(IPhonePhotosIndex, WalDatabaseReadsWhole) {
    QTemporaryDir work;
    const QString db = work.path() + QStringLiteral("/Photos.sqlite");
    // When the last connection closes, SQLite normally moves the log into the database and deletes
    // it. The no_ckpt_on_close setting prevents that, so the -wal file stays with the rows in it.
    const ToolRun make = runTool(QStringLiteral("sqlite3"), {db},
                                 "PRAGMA journal_mode=WAL;\n.dbconfig no_ckpt_on_close on\nCREATE TABLE t(x);\n"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                 "INSERT INTO t SELECT i FROM n;\n.quit\n");
    ASSERT_TRUE(make.ok()) << make.why(QStringLiteral("sqlite3")).toStdString();
    const QByteArray wal = readAll(db + QStringLiteral("-wal"));
    ASSERT_FALSE(wal.isEmpty()) << "the rows are only in the log";
    MediaRig m([&](FakeMobileDeviceApi &api) {
        api.addFile("/PhotoData/Photos.sqlite", readAll(db).toStdString());
        api.addFile("/PhotoData/Photos.sqlite-wal", wal.toStdString());
        // The -shm is passed on only if the tool left one behind.
        if (QFile::exists(db + QStringLiteral("-shm")))
            api.addFile("/PhotoData/Photos.sqlite-shm", readAll(db + QStringLiteral("-shm")).toStdString());
    });
    const MethodReply reply = m.call("iphone.photosIndex", {});
    ASSERT_TRUE(reply.isSuccess());
    const QByteArray read =
        toolOutput(QStringLiteral("sqlite3"), {*reply.value["path"].string(), QStringLiteral("SELECT count(*), sum(x) FROM t;")});
    // The rows are 1 to 500, so the count is 500 and the sum is 500 * 501 / 2 = 125250. A lost
    // part of the log would change both.
    EXPECT_EQ(QString::fromLatin1(read).trimmed(), QStringLiteral("500|125250"));
}
