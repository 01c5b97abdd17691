// A transfer job through the engine to s3rver: six workers on one connection, two
// of the files large enough to go up in parts.

#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/s3/s3_transport.h"

#include "../test_files.h"
#include "s3rver_fixture.h"
#include "transfer_fakes.h"

#include "mv_test/async.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace mv {
namespace {

using test::S3rver;

// Hands each asset's own file: the asset's id is its path.
class OriginalsPreparer : public AssetPreparer {
public:
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool, bool, TransferQuality) override {
        PreparedFile file;
        file.file = asset->id;
        file.name = asset->title;
        file.contentType = QStringLiteral("image/jpeg");
        co_return file;
    }
};

class S3Transports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        return std::make_unique<S3Transport>(target);
    }
};

TEST(S3Engine, TwelveFilesTwoOfThemInPartsWithSixWorkers) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    photolib::AssetList assets;
    for (int i = 0; i < 12; ++i) {
        const qint64 size = i == 3 ? (64 << 20) + 12345 : i == 8 ? (80 << 20) : 150'000 + i * 1000;
        const QString title = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        const QString path = dir.filePath(title);
        test::writeRandomFile(path, size, quint32(100 + i));
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = path;
        asset->title = title;
        asset->type = photolib::AssetType::image;
        asset->createdUs = QDateTime(QDate(2024, 1 + i % 3, 10), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;
        asset->width = 96;
        asset->height = 64;
        asset->fileSize = size;
        assets << asset;
    }
    const QString base = QStringLiteral("engine-%1").arg(::getpid());
    TransferServices services;
    services.transports = std::make_shared<S3Transports>();
    services.preparer = std::make_shared<OriginalsPreparer>();
    services.deleter = std::make_shared<test::RecordingDeleter>();
    auto records = std::make_shared<test::MemoryRecords>();
    services.records = records;
    services.network = std::make_shared<test::FixedNetwork>();
    services.notifier = std::make_shared<test::RecordingNotifier>();
    TransferEngine engine(services);

    const TransferTarget target = S3rver::target(base);
    TransferRequest request{.target = target,
                            .assets = assets,
                            .albumName = QStringLiteral("Camera"),
                            .deviceName = QStringLiteral("desk"),
                            .automatic = false,
                            .skipAlreadyTransferred = true,
                            .concurrency = 6};
    test::runSync(engine.start(std::move(request)));
    ASSERT_TRUE(test::processEventsUntil([&] { return engine.current() && isFinal(engine.current()->state()); },
                                         std::chrono::seconds(240)));
    test::drainEvents();
    const auto job = engine.current();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 12);
    EXPECT_EQ(records->transferred[target.id()].size(), 12);
    for (const auto &asset : assets) {
        const QDate date = QDateTime::fromMSecsSinceEpoch(asset->createdUs / 1000, Qt::UTC).date();
        const QString key = QStringLiteral("%1/%2/%3/%4")
                                .arg(base)
                                .arg(date.year())
                                .arg(date.month(), 2, 10, QLatin1Char('0'))
                                .arg(asset->title);
        EXPECT_EQ(S3rver::b3sumOf(key, dir.path()), test::b3sumHex(asset->id)) << key.toStdString();
    }
}

} // namespace
} // namespace mv
