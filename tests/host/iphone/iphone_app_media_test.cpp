// App's iPhone source over the real channel against the link's own request bodies on
// the fake library: every key and type App reads, end to end.

#include "media_rig.h"

#include "app/core/providers.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/iphone_photos_index.h"
#include "app/services/explorer/iphone_wifi_backend.h"

#include "mv_test/host_rig.h"
#include "mv_test/b3sum.h"

#include "mv_test/tool_output.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;

namespace {

// The fake library takes this as a std::string and App as a QString. It also begins the name of
// the folder that the photo index is copied into, which the last step reads.
const std::string kUdid = "00008120-000A1B2C3D4E5F6A";

// The size, 300 by 200, matches the row photosDatabase writes for IMG_0001.JPG. The bytes are read
// before the return, since the temporary folder goes away with the function.
std::string redJpegBytes() {
    // A real picture, so the thumbnail decodes: made by the system's vips tool.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("red.jpg"));
    toolOutput(QStringLiteral("vips"), {QStringLiteral("black"), path, QStringLiteral("300"), QStringLiteral("200")});
    return readAll(path).toStdString();
}

// Builds a one-row photo index with the sqlite3 tool and returns the file's bytes for the fake
// phone to serve. The row covers only IMG_0001.JPG, and its ZDIRECTORY keeps the "DCIM/" prefix
// that App's paths leave out.
std::string photosDatabase(const QString &dir) {
    const QString db = dir + QStringLiteral("/Photos.sqlite");
    toolOutput(QStringLiteral("sqlite3"), {db},
               "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZWIDTH INTEGER,"
               " ZHEIGHT INTEGER);\nINSERT INTO ZASSET (ZDIRECTORY, ZFILENAME, ZWIDTH, ZHEIGHT) VALUES"
               " ('DCIM/100APPLE', 'IMG_0001.JPG', 300, 200);\n.quit\n");
    return readAll(db).toStdString();
}

} // namespace

TEST(IPhoneAppMedia, BackendEndToEnd) {
    // The link keeps its files under home, while work holds the source database and the copy
    // targets. An index found under home was therefore put there by the link.
    QTemporaryDir home, work;
    auto api = std::make_shared<FakeMobileDeviceApi>();
    api->addPhone(kUdid);
    // 12582917 bytes: the odd size can't be a whole number of even-sized chunks, so a copy has to
    // handle a short last piece.
    const std::string big(12 * 1024 * 1024 + 5, 'v');
    api->addFile("/DCIM/100APPLE/IMG_0001.JPG", redJpegBytes(), {{"st_birthtime", "1700000000123456789"}});
    // This time is about 0.88 s after the photo's 1700000000.123 s, and the movie is expected
    // first in the roll.
    api->addFile("/DCIM/100APPLE/IMG_0002.MOV", big, {{"st_mtime", "1700000001000000000"}});
    api->addFile("/PhotoData/Photos.sqlite", photosDatabase(work.path()));
    StepClock clock(0);
    auto media = std::make_shared<MediaRequests>(
        clock, MediaRequests::Options{home.path() + QStringLiteral("/iphone-files"), nullptr});
    // The bridge as the program makes it: replies posted to the main thread by Qt.
    auto bridge = std::make_shared<MobileDeviceBridge>(api, media, clock);
    HostRig rig([bridge](const MethodCall &call, const MethodResult &result) { return bridge->handle(call, result); });
    bridge->start();
    api->attach(kUdid, kInterfaceWifi);

    IPhoneWifiBackend backend(QString::fromStdString(kUdid), *rig.system);
    // Listening is set up before media() runs, so that the stages reported during the scan are
    // collected.
    StreamProvider<ScanProgress> progress(backend.scanProgress());
    std::vector<ScanProgress> stages;
    QObject::connect(&progress, &ProviderBase::changed, [&] {
        if (progress.state().value)
            stages.push_back(*progress.state().value);
    });
    progress.state();

    const QList<ExplorerEntry> roll = runSync(backend.media());
    // The phone holds three files, but Photos.sqlite lies outside DCIM and isn't part of the roll.
    ASSERT_EQ(roll.size(), 2);
    EXPECT_EQ(roll[0].path, QStringLiteral("100APPLE/IMG_0002.MOV"));
    EXPECT_EQ(roll[0].size, std::optional<std::int64_t>(static_cast<std::int64_t>(big.size())));
    ASSERT_TRUE(roll[0].modified);
    const ExplorerEntry &photo = roll[1];
    EXPECT_EQ(photo.name, QStringLiteral("IMG_0001.JPG"));
    EXPECT_FALSE(photo.isDir);
    EXPECT_TRUE(photo.size && *photo.size > 0);
    ASSERT_TRUE(photo.modified || photo.created);
    EXPECT_EQ(photo.width, std::optional<int>(300)) << "from the copied photo index";
    // Progress arrives apart from the reply to media(), so it is waited for. All the stages are
    // searched, as the wanted one need not be the last.
    ASSERT_TRUE(IPhoneRig::waitFor([&] {
        for (const ScanProgress &s : stages)
            if (s.stage == QLatin1String("arranging") && s.done == 2 && s.total == 2)
                return true;
        return false;
    }));

    const std::optional<QByteArray> jpeg = runSync(backend.thumbnail(photo, 64));
    // A JPEG starts with the bytes FF D8.
    ASSERT_TRUE(jpeg && jpeg->startsWith("\xff\xd8"));

    // A copy: progress, and one digest of what landed.
    const QString target = work.filePath(QStringLiteral("IMG_0002.MOV"));
    // Starting at -1 tells a copy that never reported progress from one that reported 0.
    std::int64_t lastDone = -1;
    // A list rather than a single value, so that a digest reported twice fails the size check.
    std::vector<std::pair<QString, std::int64_t>> digests;
    runSync(backend.copyFile(
        roll[0], target, [&](std::int64_t done, std::int64_t) { lastDone = done; }, std::make_shared<CancelToken>(),
        {}, [&](const QString &hex, std::int64_t bytes) { digests.emplace_back(hex, bytes); }));
    EXPECT_EQ(lastDone, static_cast<std::int64_t>(big.size()));
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].first, b3sum(target));
    EXPECT_EQ(digests[0].second, static_cast<std::int64_t>(big.size()));

    // A cancelled copy leaves nothing.
    api->setReadLatency(std::chrono::milliseconds(20));
    const QString cancelled = work.filePath(QStringLiteral("cancelled.MOV"));
    auto token = std::make_shared<CancelToken>();
    bool threw = false;
    try {
        runSync(backend.copyFile(
            roll[0], cancelled, [&](std::int64_t, std::int64_t) { token->cancel(); }, token, {}, {}));
    } catch (const CopyCancelled &) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    // Waited for because the partial file may still be there when the exception arrives.
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return !QFile::exists(cancelled); }));
    api->setReadLatency(std::chrono::milliseconds(0));

    // The index as App reads it, from the path the link copied it to.
    const std::optional<PhotosIndex> index = IPhonePhotosIndex::readBlocking(
        home.path() + QStringLiteral("/iphone-files/") + QString::fromStdString(kUdid) + QStringLiteral("-photos/Photos.sqlite"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->value(QStringLiteral("100APPLE/IMG_0001.JPG")).width, std::optional<int>(300));
}
