// The production request bodies on libimobiledevice against the fake muxer's phone:
// media scan, downloads with their digest, the photo index, and a phone pulled
// mid-download, over USB and the network, in the clear and encrypted.

#include "imd_rig.h"

#include "clock/clock.h"
#include "host/iphone/media_requests.h"
#include "mv_test/b3sum.h"
#include "mv_test/tool_output.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::test {
namespace {

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ImdMedia : public testing::TestWithParam<ImdMode> {
protected:
    void SetUp() override {
        media = std::make_shared<host::iphone::MediaRequests>(
            Clock::system(), host::iphone::MediaRequests::Options{work.filePath(QStringLiteral("iphone-files")), {}});
        rig = std::make_unique<ImdRig>(GetParam().phones, media);
        ASSERT_TRUE(rig->fake->ready());
        QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
        QDir(root.path()).mkpath(QStringLiteral("PhotoData"));
        for (int i = 1; i < 100; ++i)
            write(QStringLiteral("DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')), QByteArray(100 + i, 'j'));
        big = QByteArray(5 * 1024 * 1024 + 1, Qt::Uninitialized);
        QRandomGenerator gen(55);
        for (char &c : big)
            c = static_cast<char>(gen.bounded(256));
        write(QStringLiteral("DCIM/100APPLE/IMG_0100.MOV"), big);
        rig->start();
        link = QString::fromLatin1(GetParam().link);
        rig->attach(udid, link, {{"trusted", true}, {"root", root.path()}, {"short_read", 65536}});
        const std::vector<std::string> want{link == QLatin1String("USB") ? "usb" : "wifi"};
        ASSERT_TRUE(ImdRig::waitFor([&] {
            auto phone = rig->bridge->phone("phone-m");
            return phone && phone->links() == want;
        }));
        rig->settle("phone-m");
    }

    void write(const QString &name, const QByteArray &bytes) {
        QFile f(root.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A download waits on a phone that took a read and stays silent; the phone stops
    // (as at quit), its link still announced or already gone. The stop cuts the
    // download's own file connection: the download fails at once as interrupted, not
    // when the phone's silence runs out, so the bridge's join of its transfer thread is
    // not held either.
    void stopWhileADownloadWaits(bool linkGone) {
        rig->control({{"op", "phone"}, {"udid", udid}, {"hold_reads", 5}});
        const QString target = work.filePath(QStringLiteral("held.MOV"));
        std::optional<MethodReply> reply;
        downloadInto(target, &reply);
        ASSERT_TRUE(ImdRig::waitFor([&] { return rig->afcOps(0x0F) >= 6; }));
        if (linkGone) {
            // Announced gone; its connections stay open and silent.
            rig->detach(udid, link, false);
            ASSERT_TRUE(ImdRig::waitFor([&] { return rig->bridge->phone("phone-m")->links().empty(); }));
        }
        EXPECT_FALSE(reply.has_value());
        rig->rigPhone("phone-m")->stop();
        ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
        // Ended by the cut, not by the phone's silence running out (which reads "timed
        // out" or "lost"): the transfer thread is free, so the bridge's end joins it at once.
        ASSERT_TRUE(reply->isError());
        EXPECT_EQ(reply->message.toStdString(), "Operation interrupted: /DCIM/100APPLE/IMG_0100.MOV");
        EXPECT_FALSE(QFile::exists(target));
        rig.reset();
    }

    void downloadInto(const QString &target, std::optional<MethodReply> *reply) {
        into(rig->macos.invokeMethod(QStringLiteral("iphone.download"),
                                     ValueMap{{"udid", udid},
                                              {"path", "100APPLE/IMG_0100.MOV"},
                                              {"target", target},
                                              {"token", "t1"}}),
             reply);
    }

    const QString udid = QStringLiteral("phone-m");
    QString link;
    QTemporaryDir root;
    QTemporaryDir work;
    QByteArray big;
    std::shared_ptr<host::iphone::MediaRequests> media;
    std::unique_ptr<ImdRig> rig;
};

// Cases of the request bodies themselves, the same on every link: run over one.
class ImdMediaOnce : public ImdMedia {};

TEST_P(ImdMedia, ScansDownloadsAndCopiesThePhotoIndex) {
    const MethodReply scan = rig->call(QStringLiteral("iphone.media"), ValueMap{{"udid", udid}});
    ASSERT_FALSE(scan.isError()) << scan.message.toStdString();
    ASSERT_TRUE(scan.value.list());
    EXPECT_EQ(scan.value.list()->size(), 100u);
    for (const Value &e : *scan.value.list())
        EXPECT_EQ(e["dir"], Value(false));

    // A whole file in 64 KiB answers, with progress and the digest of what landed.
    const QString target = work.filePath(QStringLiteral("IMG_0100.MOV"));
    std::optional<MethodReply> reply;
    downloadInto(target, &reply);
    ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
    ASSERT_FALSE(reply->isError()) << reply->message.toStdString();
    EXPECT_EQ(reply->value, Value(target));
    EXPECT_TRUE(readAll(target) == big);
    ASSERT_TRUE(ImdRig::waitFor([&] {
        const auto events = rig->eventsOf("download");
        return !events.empty() && events.back().contains(u"blake3");
    }));
    const std::vector<ValueMap> events = rig->eventsOf("download");
    EXPECT_GE(events.size(), 2u);
    EXPECT_EQ(*events.back().find(u"done"), Value(static_cast<std::int64_t>(big.size())));
    EXPECT_EQ(*events.back().find(u"blake3")->string(), b3sum(target));

    // The photo database with its rows only in the write-ahead log.
    const QString db = work.filePath(QStringLiteral("Photos.sqlite"));
    const ToolRun make = runTool(
        QStringLiteral("sqlite3"), {db},
        "PRAGMA journal_mode=WAL;\n.dbconfig no_ckpt_on_close on\nCREATE TABLE t(x);\n"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO t SELECT i FROM n;\n.quit\n");
    ASSERT_TRUE(make.ok()) << make.why(QStringLiteral("sqlite3")).toStdString();
    for (const char *suffix : {"", "-wal", "-shm"}) {
        if (QFile::exists(db + QLatin1String(suffix)))
            write(QStringLiteral("PhotoData/Photos.sqlite") + QLatin1String(suffix), readAll(db + QLatin1String(suffix)));
    }
    const MethodReply index = rig->call(QStringLiteral("iphone.photosIndex"), ValueMap{{"udid", udid}});
    ASSERT_FALSE(index.isError()) << index.message.toStdString();
    ASSERT_TRUE(index.value["path"].string());
    const QByteArray read = toolOutput(QStringLiteral("sqlite3"), {*index.value["path"].string(),
                                                                   QStringLiteral("SELECT count(*), sum(x) FROM t;")});
    EXPECT_EQ(QString::fromLatin1(read).trimmed(), QStringLiteral("500|125250"));
}

TEST_P(ImdMedia, PhonePulledMidDownloadFailsItAndLeavesNothing) {
    // The phone answers five reads of the file's 81 and takes the sixth without an
    // answer: the download is under way, and stays so until the phone goes.
    rig->control({{"op", "phone"}, {"udid", udid}, {"hold_reads", 5}});
    const QString target = work.filePath(QStringLiteral("pulled.MOV"));
    std::optional<MethodReply> reply;
    downloadInto(target, &reply);
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig->afcOps(0x0F) >= 6; }));
    EXPECT_FALSE(reply.has_value());
    rig->detach(udid, link, true);
    ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->isError());
    EXPECT_TRUE(reply->message.contains(QStringLiteral("/DCIM/100APPLE/IMG_0100.MOV"))) << reply->message.toStdString();
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(QDir(work.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << QDir(work.path()).entryList().join(' ').toStdString();
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig->bridge->phone("phone-m")->links().empty(); }));
    EXPECT_EQ(rig->links(udid), std::nullopt);
}

TEST_P(ImdMedia, StopCutsADownloadWaitingOnASilentPhone) { stopWhileADownloadWaits(false); }

TEST_P(ImdMedia, StopCutsADownloadWaitingOnAPhoneThatLeft) { stopWhileADownloadWaits(true); }

// A file whose size the phone gives as 0 or not at all, and whose reads never end: the
// download stops at the bound, fails with a sentence and leaves nothing behind.
TEST_P(ImdMediaOnce, EndlessFileOfUnknownSizeFailsAtTheBound) {
    write(QStringLiteral("DCIM/100APPLE/ZERO.JPG"), QByteArray(10, 'z'));
    write(QStringLiteral("DCIM/100APPLE/NONE.JPG"), QByteArray(10, 'n'));
    rig->control({{"op", "phone"},
                  {"udid", udid},
                  {"short_read", 4 << 20},
                  {"endless", QJsonObject{{"/DCIM/100APPLE/ZERO.JPG", "zero"}, {"/DCIM/100APPLE/NONE.JPG", "none"}}}});
    for (const QString &name : {QStringLiteral("ZERO.JPG"), QStringLiteral("NONE.JPG")}) {
        SCOPED_TRACE(name.toStdString());
        const QString target = work.filePath(name);
        std::optional<MethodReply> reply;
        QElapsedTimer timer;
        timer.start();
        into(rig->macos.invokeMethod(QStringLiteral("iphone.download"),
                                     ValueMap{{"udid", udid},
                                              {"path", "100APPLE/" + name},
                                              {"target", target},
                                              {"token", "t-" + name}}),
             &reply);
        ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
        EXPECT_LT(timer.elapsed(), 60000);
        ASSERT_TRUE(reply->isError());
        EXPECT_EQ(reply->message, "100APPLE/" + name + ": the phone sent more than 256 MB of a file whose size it "
                                                        "did not give.");
        EXPECT_FALSE(QFile::exists(target));
    }
}

// The file connections cut while files are sized: the scan is not answered as complete
// with the rest unsized; it runs again on new connections and sizes every file.
TEST_P(ImdMediaOnce, ConnectionsCutWhileSizingNeverAnswerAPartialScan) {
    rig->control({{"op", "phone"}, {"udid", udid}, {"latency", 0.01}});
    std::optional<MethodReply> reply;
    into(rig->macos.invokeMethod(QStringLiteral("iphone.media"), ValueMap{{"udid", udid}}), &reply);
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig->afcOps(0x0A) >= 10; }));
    rig->control({{"op", "close"}, {"what", "afc"}, {"udid", udid}});
    ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
    ASSERT_FALSE(reply->isError()) << reply->message.toStdString();
    ASSERT_TRUE(reply->value.list());
    ASSERT_EQ(reply->value.list()->size(), 100u);
    int sized = 0;
    for (const Value &e : *reply->value.list())
        sized += e["size"].isNull() ? 0 : 1;
    EXPECT_EQ(sized, 100);
}

// A folder the phone will not list (here a file where a folder would be) costs its
// own files, with one log line, not the scan.
TEST_P(ImdMediaOnce, AFolderThatCannotBeListedIsSkipped) {
    write(QStringLiteral("DCIM/999NOPE"), QByteArray("x"));
    const MethodReply scan = rig->call(QStringLiteral("iphone.media"), ValueMap{{"udid", udid}});
    ASSERT_FALSE(scan.isError()) << scan.message.toStdString();
    ASSERT_TRUE(scan.value.list());
    EXPECT_EQ(scan.value.list()->size(), 100u);
    EXPECT_EQ(rig->log.containing(QStringLiteral("skipped a folder it could not list")).size(), 1);
}

// Names that are not UTF-8 are asked for again by the phone's own bytes: the folder's
// photos are in the roll under ids that come back to those bytes (a U+FFFD of the name
// escaped too), shown with U+FFFD, and each downloads byte for byte.
TEST_P(ImdMediaOnce, NamesThatAreNotUtf8AreScannedAndDownloadedByTheirBytes) {
    // Removed by their bytes, also when a check fails: the temporary folder's own
    // removal goes by decoded names and would leave them.
    struct Made {
        QByteArray folder;
        std::vector<QByteArray> files;
        ~Made() {
            for (const QByteArray &f : files)
                ::unlink(f.constData());
            ::rmdir(folder.constData());
        }
    } made{QFile::encodeName(root.filePath(QStringLiteral("DCIM"))) + "/\xff" "A", {}};
    const QByteArray &odd = made.folder;
    ASSERT_EQ(::mkdir(odd.constData(), 0755), 0);
    struct Case {
        QByteArray name;
        QString path;
        QString shown;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"IMG_0001.JPG", QStringLiteral("\uFFFDFFA/IMG_0001.JPG"), QStringLiteral("IMG_0001.JPG"),
         QByteArray(70001, 'p')},
        {"IMG_\xef\xbf\xbd\xfe" "2.JPG", QStringLiteral("\uFFFDFFA/IMG_\uFFFD\uFFFD\uFFFDFE2.JPG"),
         QStringLiteral("IMG_\uFFFD\uFFFD2.JPG"), big.left(300000)},
    };
    for (const Case &c : cases) {
        const QByteArray file = odd + "/" + c.name;
        made.files.push_back(file);
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.bytes.constData(), static_cast<std::size_t>(c.bytes.size())), c.bytes.size());
        ::close(fd);
    }
    const MethodReply scan = rig->call(QStringLiteral("iphone.media"), ValueMap{{"udid", udid}});
    ASSERT_FALSE(scan.isError()) << scan.message.toStdString();
    ASSERT_TRUE(scan.value.list());
    EXPECT_EQ(scan.value.list()->size(), 102u);
    EXPECT_TRUE(rig->log.containing(QStringLiteral("skipped a folder")).empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const Value *found = nullptr;
        for (const Value &e : *scan.value.list()) {
            if (e["path"] == Value(c.path))
                found = &e;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ((*found)["name"], Value(c.shown));
        EXPECT_EQ((*found)["size"], Value(static_cast<std::int64_t>(c.bytes.size())));

        const QString target = work.filePath(QStringLiteral("copy-") + c.shown);
        std::optional<MethodReply> reply;
        into(rig->macos.invokeMethod(QStringLiteral("iphone.download"),
                                     ValueMap{{"udid", udid}, {"path", c.path}, {"target", target}, {"token", c.path}}),
             &reply);
        ASSERT_TRUE(ImdRig::waitFor([&] { return reply.has_value(); }));
        ASSERT_FALSE(reply->isError()) << reply->message.toStdString();
        EXPECT_EQ(b3sum(target), b3sumOf(c.bytes));
    }
}

// A document served under a photo's name gets no thumbnail: only photo decoders read it.
TEST_P(ImdMediaOnce, SvgUnderAPhotoNameGetsNoThumbnail) {
    write(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"),
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
          "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>");
    const MethodReply reply = rig->call(QStringLiteral("iphone.thumbnail"),
                                        ValueMap{{"udid", udid}, {"path", "100APPLE/IMG_0001.JPG"}, {"px", 64}});
    ASSERT_FALSE(reply.isError()) << reply.message.toStdString();
    EXPECT_TRUE(reply.value.isNull());
}

// A photo-index copy that fails leaves no partial behind.
TEST_P(ImdMediaOnce, FailedPhotoIndexCopyLeavesNoPartial) {
    write(QStringLiteral("PhotoData/Photos.sqlite"), big);
    write(QStringLiteral("PhotoData/Photos.sqlite-wal"), big);
    // The information of three files, then the first file whole; the second fails.
    rig->control({{"op", "fail"}, {"udid", udid}, {"after", 30}, {"status", 10}});
    const MethodReply index = rig->call(QStringLiteral("iphone.photosIndex"), ValueMap{{"udid", udid}});
    ASSERT_TRUE(index.isError());
    const QString folder = media->photosFolder("phone-m");
    ASSERT_FALSE(folder.isEmpty());
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.filter(QStringLiteral(".partial")).isEmpty()) << left.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Links, ImdMedia, imdModes(), imdModeName);
INSTANTIATE_TEST_SUITE_P(Usb, ImdMediaOnce, testing::Values(ImdMode{"USB", ImdRig::Phones::Plain}), imdModeName);

} // namespace
} // namespace mv::test
