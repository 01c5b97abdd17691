// A transfer job through the engine to a real sshd: six workers on one connection.

#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "sshd_fixture.h"
#include "transfer_fakes.h"
#include "tree.h"

#include "mv_test/async.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace mv {
namespace {

using test::Sshd;

// Hands each asset's own file, named by its title: the asset's id is its path.
class OriginalsPreparer : public AssetPreparer {
public:
    // The flags and the quality are ignored, so what gets uploaded is the source file itself. That
    // is what lets the test compare the digests of sources and landed copies directly.
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool, bool, TransferQuality) override {
        PreparedFile file;
        file.file = asset->id;
        file.name = asset->title;
        file.contentType = QStringLiteral("image/jpeg");
        co_return file;
    }
};

// Builds a new SftpTransport for each target it is asked for, with the same options every time, so
// whatever the engine opens shares one known_hosts file.
class SftpTransports : public TransportFactory {
public:
    explicit SftpTransports(SftpOptions options) : m_options(std::move(options)) {}
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        return std::make_unique<SftpTransport>(target, m_options);
    }

private:
    SftpOptions m_options;
};

// `count` distinct JPEGs: one picture, each copy with its own comment segment.
photolib::AssetList generatedJpegs(const QString &folder, int count) {
    // The base picture stays in the folder but is not part of the returned list, so it is not
    // transferred.
    const QString base = folder + QStringLiteral("/base.jpg");
    test::MediaMaker::image(base, 96, 64);
    QFile baseFile(base);
    if (!baseFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("no base JPEG");
    const QByteArray jpeg = baseFile.readAll();
    photolib::AssetList assets;
    for (int i = 0; i < count; ++i) {
        // The number gives each copy bytes and a digest of its own. With identical pictures, a
        // copy landing under another's name would go unnoticed.
        const QByteArray comment = "photo number " + QByteArray::number(i);
        QByteArray segment("\xff\xfe", 2);
        // A JPEG segment's length is big-endian and counts its own two bytes but not the marker.
        // "photo number 0" has 14 bytes, so the field holds 16, written as 00 10.
        segment.append(char((comment.size() + 2) >> 8)).append(char((comment.size() + 2) & 0xff)).append(comment);
        QByteArray bytes = jpeg;
        bytes.insert(2, segment); // right after the start-of-image marker
        const QString title = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        test::MediaMaker::write(folder + QLatin1Char('/') + title, bytes);
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = folder + QLatin1Char('/') + title;
        asset->title = title;
        asset->type = photolib::AssetType::image;
        // The dates cycle through January, February and March, so the job has to fill three month
        // folders. Noon on the 10th keeps the month the same in any time zone. The field holds
        // microseconds, hence the factor of 1000.
        asset->createdUs = QDateTime(QDate(2024, 1 + i % 3, 10), QTime(12, 0)).toMSecsSinceEpoch() * 1000;
        asset->width = 96;
        asset->height = 64;
        assets << asset;
    }
    return assets;
}

TEST(SftpEngine, AJobOfAHundredPhotosWithSixWorkersLandsThemAll) {
    MV_REQUIRE_SSHD();
    QTemporaryDir dir;
    const photolib::AssetList assets = generatedJpegs(dir.path(), 100);
    SftpOptions options;
    options.knownHostsFile = dir.filePath(QStringLiteral("known_hosts"));
    // The process id names the target folder, so two runs of the test at the same time do not
    // write into each other's tree.
    const QString unique = QStringLiteral("engine%1").arg(::getpid());
    TransferServices services;
    services.transports = std::make_shared<SftpTransports>(options);
    services.preparer = std::make_shared<OriginalsPreparer>();
    services.deleter = std::make_shared<test::RecordingDeleter>();
    // Kept in a variable of its own because the test reads its `transferred` map once the job is
    // over.
    auto records = std::make_shared<test::MemoryRecords>();
    services.records = records;
    services.network = std::make_shared<test::FixedNetwork>();
    services.notifier = std::make_shared<test::RecordingNotifier>();
    TransferEngine engine(services);

    // The target uses the path as the server sees it (serverRoot), while the checks below use the
    // same folder's path on this machine (root).
    const TransferTarget target = Sshd::target(Sshd::serverRoot() + QLatin1Char('/') + unique, Sshd::password());
    TransferRequest request{.target = target,
                            .assets = assets,
                            .albumName = QStringLiteral("Camera"),
                            .deviceName = QStringLiteral("desk"),
                            .automatic = false,
                            .skipAlreadyTransferred = true,
                            .concurrency = 6};
    test::runSync(engine.start(std::move(request)));
    // The job is still running when start() returns, so its state is polled for up to 120 seconds.
    // The ASSERT matters: the lines after it dereference the current job and read its final
    // counts.
    ASSERT_TRUE(test::processEventsUntil([&] { return engine.current() && isFinal(engine.current()->state()); },
                                         std::chrono::seconds(120)));
    test::drainEvents();
    const auto job = engine.current();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 100);

    QStringList copies;
    QStringList sources;
    // Rebuilds the path each photo should have under the target: year, two-digit month, title.
    // Photo 4 has 4 % 3 = 1, so it belongs at 2024/02/IMG_0004.JPG. Album and device name play no
    // part in it.
    for (const auto &asset : assets) {
        const QString month = QStringLiteral("%1").arg(QDateTime::fromMSecsSinceEpoch(asset->createdUs / 1000).date().month(),
                                                       2, 10, QLatin1Char('0'));
        copies << Sshd::root() + QLatin1Char('/') + unique + QStringLiteral("/2024/") + month + QLatin1Char('/') +
                      asset->title;
        sources << asset->id;
    }
    // Both lists are in asset order, so the digests are compared pair by pair: a missing, cut or
    // swapped copy makes them differ.
    EXPECT_EQ(test::b3sums(copies), test::b3sums(sources));
    EXPECT_EQ(records->transferred[target.id()].size(), 100);
    QDir(Sshd::root() + QLatin1Char('/') + unique).removeRecursively();
}

} // namespace
} // namespace mv
