// A transfer job through the engine to s3rver: six workers on one connection, two
// of the files large enough to go up in parts.

#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/s3/s3_transport.h"

#include "../test_files.h"
#include "engine_run.h"
#include "s3rver_fixture.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace mv {
namespace {

using test::S3rver;

// Builds twelve random files with matching assets, sends them as one job through a TransferEngine
// whose factory makes an S3Transport per request, and compares every stored object's b3sum with
// that of its source. The engine keeps its records in a MemoryRecords object shared with the test,
// so they can be read once the job is over. The keys are worked out again here from each asset's
// date and title, which also checks the folder layout.
TEST(S3Engine, TwelveFilesTwoOfThemInPartsWithSixWorkers) {
    MV_REQUIRE_S3RVER();
    QTemporaryDir dir;
    photolib::AssetList assets;
    // Ten files run from 150,000 to 161,000 bytes. Index 3 is 64 MiB plus 12,345 bytes, so it does
    // not end on a whole MiB, and index 8 is exactly 80 MiB.
    for (int i = 0; i < 12; ++i) {
        qint64 size = 150'000 + i * 1000;
        if (i == 3)
            size = (64 << 20) + 12345;
        else if (i == 8)
            size = 80 << 20;
        const QString title = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        const QString path = dir.filePath(title);
        // The seed differs per file, so content stored under the wrong name would show up in the
        // digests.
        test::writeRandomFile(path, size, quint32(100 + i));
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = path;
        asset->title = title;
        asset->type = photolib::AssetType::image;
        asset->createdUs = QDateTime(QDate(2024, 1 + i % 3, 10), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;
        asset->fileSize = size;
        assets << asset;
    }
    const QString base = QStringLiteral("engine-%1").arg(::getpid());
    auto records = std::make_shared<test::MemoryRecords>();
    TransferEngine engine(test::recordingServices(
        std::make_shared<test::TransportsOf>(
            [](const TransferTarget &target) { return std::make_unique<S3Transport>(target); }),
        records));
    const TransferTarget target = S3rver::target(base);
    const auto job = test::runSixWorkerJob(engine, target, assets, std::chrono::seconds(240));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 12);
    EXPECT_EQ(records->transferred[target.id()].size(), 12);
    for (const auto &asset : assets) {
        // The date is read back in UTC, as it was written; the first file's key ends in
        // 2024/01/IMG_0000.JPG.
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
