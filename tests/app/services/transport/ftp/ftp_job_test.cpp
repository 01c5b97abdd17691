// A transfer job with six workers on one FTP transport: a folder photo library of
// dated JPEGs, the asset preparation, and pyftpdlib on loopback.

#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transfer/transfer_engine.h"
#include "photolib/folder_photo_library.h"

#include "mv_test/transfer_fakes.h"
#include "../test_files.h"
#include "ftp_servers.h"
#include "mv_test/async.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

// Every build call makes a new FtpTransport for the given target, so transports built for one job
// are separate objects that share only the target and the test options.
class FtpTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        return std::make_unique<FtpTransport>(target, testOptions());
    }
};

TEST(FtpJob, SixWorkersLandAHundredPhotosEachInItsMonth) {
    const FtpServer server = pyftpdlibServer(QStringLiteral("bulk"));
    // A machine without a usable server skips the test instead of failing it, and server.missing
    // is printed as the reason.
    if (!server.usable())
        GTEST_SKIP() << server.missing.toStdString();
    QTemporaryDir dir;

    // One JPEG with a date, copied with other dates patched into its bytes.
    const QString base = dir.filePath(QStringLiteral("base.jpg"));
    MediaMaker::image(base, 48, 32);
    // The date patched in below must have the same length as this one, 19 characters, because
    // lengths and offsets stored in a JPEG would no longer fit if the bytes after the date moved.
    const QByteArray baseDate = "2024:01:15 12:00:00";
    MediaMaker::dated(base, QString::fromLatin1(baseDate));
    QFile baseFile(base);
    ASSERT_TRUE(baseFile.open(QIODevice::ReadOnly));
    const QByteArray jpeg = baseFile.readAll();
    // QByteArray::replace does nothing when it finds no match, so without this check every copy
    // could silently keep the 2024 date.
    ASSERT_TRUE(jpeg.contains(baseDate));
    const QString root = dir.filePath(QStringLiteral("library"));
    // Keyed by file name alone, which works because the counter in the name makes it unique across
    // the four folders.
    QHash<QString, QString> monthOf;
    for (int i = 0; i < 100; ++i) {
        // For i = 4 this gives month 2, the name IMG_0004.JPG, folder d0 and the date 2023:02:10
        // 12:00:04, so the wanted remote folder is 2023/02. Folders cycle by four and months by
        // three, so a path taken from the local folder would not pass.
        const int month = 1 + i % 3;
        const QString name = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        QByteArray bytes = jpeg;
        bytes.replace(baseDate, QStringLiteral("2023:%1:10 12:00:%2").arg(month, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0')).toLatin1());
        MediaMaker::write(root + QStringLiteral("/d%1/").arg(i % 4) + name, bytes);
        monthOf[name] = QStringLiteral("2023/%1").arg(month, 2, 10, QLatin1Char('0'));
    }

    QElapsedTimer timer;
    timer.start();
    photolib::FolderPhotoLibrary::Options options;
    options.root = root;
    options.cacheDir = dir.filePath(QStringLiteral("index"));
    options.watch = false;
    auto library = std::make_shared<photolib::FolderPhotoLibrary>(options);
    // The index has to be built before albums are asked for, as the album and its count come from
    // it.
    runSync(library->reindex());
    const auto albums = runSync(library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
    // Stops here on any other count, since albums[0] is read next.
    ASSERT_EQ(albums.size(), 1);
    const photolib::AssetList assets = runSync(library->assetRange(albums[0], 0, runSync(library->assetCount(albums[0]))));
    ASSERT_EQ(assets.size(), 100);
    // restart returns the elapsed time and sets the timer to zero, so the later figure leaves out
    // the indexing.
    std::fprintf(stderr, "indexed in %lld ms\n", static_cast<long long>(timer.restart()));

    // Declared before the engine and therefore destroyed after it, which keeps the processor alive
    // while the engine holds a preparer built on it.
    MediaProcessor processor(library, dir.filePath(QStringLiteral("prep")));
    // Kept in a variable of its own because the wait below reads the recorded completions.
    auto notifier = std::make_shared<RecordingNotifier>();
    TransferServices services;
    services.transports = std::make_shared<FtpTransports>();
    services.preparer = std::make_shared<MediaProcessorPreparer>(processor);
    services.deleter = std::make_shared<RecordingDeleter>();
    services.records = std::make_shared<MemoryRecords>();
    services.network = std::make_shared<FixedNetwork>();
    services.notifier = notifier;
    TransferEngine engine(services);

    // Original quality matters here: the last check compares the uploaded bytes with the local
    // file, and a re-encoded photo would differ.
    const TransferTarget target = ftpTarget(server, QStringLiteral("job")).copyWith({.wifiPhotoQuality = TransferQuality::original});
    TransferRequest request{.target = target,
                            .assets = assets,
                            .albumName = QStringLiteral("Pictures"),
                            .deviceName = QStringLiteral("desk"),
                            .automatic = false,
                            .skipAlreadyTransferred = true,
                            .concurrency = 6};
    runSync(engine.start(std::move(request)));
    // Waits for both the final state and the recorded completion, so neither is read too early.
    // The null check on current() comes first because the state is read through it. After 120
    // seconds the assertion ends the test.
    ASSERT_TRUE(processEventsUntil(
        [&] { return engine.current() && isFinal(engine.current()->state()) && !notifier->completes().isEmpty(); },
        std::chrono::seconds(120)));
    std::fprintf(stderr, "sent in %lld ms\n", static_cast<long long>(timer.restart()));
    const auto job = engine.current();
    // A final state alone does not prove success, so the outcome and the number of photos sent are
    // checked separately.
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 100);
    for (std::size_t i = 0; i < job->items().size(); ++i) {
        const TransferItem &item = job->items()[i];
        const QString name = item.asset()->title;
        // For IMG_0004.JPG this is job/2023/02/IMG_0004.JPG. A name missing from monthOf would
        // yield an empty month and so fail the comparison.
        const QString expected = QStringLiteral("job/") + monthOf[name] + QLatin1Char('/') + name;
        EXPECT_EQ(item.remotePath(), std::optional<QString>(expected)) << item.error().value_or(QString()).toStdString();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole JPEGs. The asset id
        // serves as the path below the library root.
        EXPECT_TRUE(readFile(server.root + QLatin1Char('/') + expected) == readFile(root + QLatin1Char('/') + item.asset()->id))
            << name.toStdString();
    }
}

} // namespace
