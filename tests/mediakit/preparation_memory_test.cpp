#include "mediakit/imaging.h"

#include "media_fixtures.h"
#include "mv_test/peak_memory.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>
#include <vector>

using namespace mv::mediakit;
using namespace mv::test;

// Twelve-megapixel photos made ready to send, six at a time on eight workers taking
// turns (as the library's workers and the preparation's do), with their metadata kept
// and dropped: at their peak they hold little more than six pictures' worth. Pixels
// one worker freed must serve the next decode on any other worker, not stay behind in
// that worker's own heap.
TEST(PreparationMemory, SixAtOnceOnTakingTurnsWorkersHoldAboutSixPictures) {
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    fixtures::writeFile(photo, fixtures::markedJpeg(4000, 3000, QColor(30, 90, 200)));
    const QByteArray path = QFile::encodeName(photo);
    // Once before the watch: the libraries' own set-up is not what is measured.
    ASSERT_TRUE(resizeFileKeepingMetadata(photo, 2048, 92).has_value());

    const PeakMemory peak;
    if (!peak.usable())
        GTEST_SKIP() << "the memory high-water mark cannot be reset here";
    constexpr int kWorkers = 8, kAtOnce = 6, kPreparations = 48;
    std::counting_semaphore<kAtOnce> slots(kAtOnce);
    std::atomic<int> next{0}, good{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (;;) {
                slots.acquire();
                const int n = next++;
                if (n >= kPreparations) {
                    slots.release();
                    return;
                }
                const std::optional<QByteArray> jpeg =
                    n % 2 == 0 ? resizeFileKeepingMetadata(photo, 2048, 92)
                               : renderFile(path, MediaKind::photo, 1, QSize(2048, 2048), 92);
                if (jpeg && fixtures::decode(*jpeg).size() == QSize(2048, 1536))
                    ++good;
                slots.release();
                std::this_thread::yield(); // another worker may take the next one
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(good.load(), kPreparations);
    // Each holds its 2048 × 1536 result, vips's rows of the photo and the encoded JPEG:
    // six at once rose by 140-170 MB here, and by 330-345 MB with a heap per thread.
    EXPECT_LT(peak.risenMb(), 240.0);
}
