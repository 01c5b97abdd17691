#include "mediakit/decode_budget.h"
#include "mediakit/imaging.h"
#include "mediakit/video_frames.h"

#include "media_fixtures.h"
#include "tree.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mv::mediakit;
using namespace mv::test;

namespace {

const QList<QColor> kSeconds = {
    QColor(255, 0, 0),   QColor(0, 255, 0),   QColor(0, 0, 255),   QColor(255, 255, 0), QColor(0, 255, 255),
    QColor(255, 0, 255), QColor(255, 255, 255), QColor(0, 0, 0),   QColor(255, 128, 0), QColor(128, 0, 255),
};

struct Clips {
    QTemporaryDir dir;
    QString tenSeconds, wide;
    Clips() {
        tenSeconds = dir.filePath(QStringLiteral("ten.mp4"));
        fixtures::colourClip(tenSeconds, kSeconds);
        wide = dir.filePath(QStringLiteral("wide.mp4"));
        fixtures::colourClip(wide, kSeconds.mid(0, 2), 64, 48, QStringLiteral("2/1"));
    }
};

Clips &clips() {
    static Clips c;
    return c;
}

QColor centre(const QByteArray &jpeg) {
    const QImage image = fixtures::decode(jpeg);
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

} // namespace

TEST(VideoFrameGrabber, FramesAtTimesWithinTolerance) {
    VideoFrameGrabber grabber(QFile::encodeName(clips().tenSeconds));
    ASSERT_TRUE(grabber.isOpen());
    EXPECT_NEAR(double(grabber.durationUs()) / 1e6, 10.0, 0.2);
    // Out of order on purpose: each time seeks afresh.
    const std::optional<QList<QByteArray>> frames = grabber.jpegFrames({2.0, 8.0, 5.0}, QSize(160, 160), 80, 0.5);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 3);
    const int seconds[] = {2, 8, 5};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(seconds[i]);
        EXPECT_TRUE(fixtures::near(centre(frames->at(i)), kSeconds[seconds[i]])) << centre(frames->at(i)).name().toStdString();
        EXPECT_EQ(fixtures::decode(frames->at(i)).size(), QSize(64, 48));
    }
}

TEST(VideoFrameGrabber, AllFramesOrNone) {
    VideoFrameGrabber grabber(QFile::encodeName(clips().tenSeconds));
    // Past the end: no frame shows within half a second of 12 s, so nothing at all.
    EXPECT_FALSE(grabber.jpegFrames({2.0, 12.0}, QSize(160, 160), 80, 0.5).has_value());
    EXPECT_FALSE(grabber.jpegFrames({-3.0}, QSize(160, 160), 80, 0.5).has_value());
    // Without a tolerance the last frame stands in, as for a thumbnail.
    const auto last = grabber.jpegFrames({12.0}, QSize(160, 160), 80);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(fixtures::near(centre(last->first()), kSeconds[9]));
    EXPECT_TRUE(grabber.jpegFrames({}, QSize(160, 160), 80, 0.5).value().isEmpty());

    QTemporaryDir dir;
    const QString cut = dir.filePath(QStringLiteral("cut.mp4"));
    QFile whole(clips().tenSeconds);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    fixtures::writeFile(cut, whole.read(600));
    VideoFrameGrabber broken(QFile::encodeName(cut));
    EXPECT_FALSE(broken.jpegFrames({0.5}, QSize(160, 160), 80).has_value());
}

TEST(VideoFrameGrabber, DisplayedShapeAndTurn) {
    // Pixels twice as wide as high: 64 × 48 stored shows as 128 × 48.
    VideoFrameGrabber wide(QFile::encodeName(clips().wide));
    const auto frames = wide.jpegFrames({1.0}, QSize(256, 256), 80, 0.5);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(fixtures::decode(frames->first()).size(), QSize(128, 48));
    EXPECT_TRUE(fixtures::near(centre(frames->first()), kSeconds[1]));

    // A display matrix of a quarter turn (ffmpeg's rotate tag 90 turns counter-clockwise):
    // the frame comes out upright, portrait.
    QTemporaryDir dir;
    const QString turned = dir.filePath(QStringLiteral("CLIP.MOV"));
    MediaMaker::turnedVideo(turned, 160, 120, 90);
    const std::optional<QByteArray> thumbnail = renderVideo(QFile::encodeName(turned), QSize(100, 100), 80);
    ASSERT_TRUE(thumbnail.has_value());
    const QImage image = fixtures::decode(*thumbnail);
    EXPECT_EQ(image.size(), QSize(75, 100));
    // The red corner stored at the top left is at the bottom left once turned.
    EXPECT_TRUE(fixtures::near(image.pixelColor(3, image.height() - 3), QColor(230, 20, 20)))
        << image.pixelColor(3, image.height() - 3).name().toStdString();
}

TEST(DecodeBudget, LeasesWaitForRoomAndALargeOneRunsAlone) {
    DecodeBudget budget(100);
    DecodeBudget::Lease first = budget.acquire(60);
    EXPECT_EQ(budget.inUse(), 60);
    std::atomic<bool> second{false};
    std::thread waiting([&] {
        DecodeBudget::Lease lease = budget.acquire(50);
        second = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second) << "two decodes ran beyond the budget";
    DecodeBudget::Lease moved = std::move(first);
    moved.release();
    waiting.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(budget.inUse(), 0);
    EXPECT_EQ(budget.peak(), 60);

    // More than the whole budget: cut to it, so the decode runs alone rather than never.
    DecodeBudget::Lease huge = budget.acquire(1000);
    EXPECT_EQ(huge.amount(), 100);
    huge = DecodeBudget::Lease();
    EXPECT_EQ(budget.inUse(), 0);
}

TEST(DecodeBudget, AGrabberHoldsItsDecodesShareWhileOpen) {
    DecodeBudget budget(DecodeBudget::kVideoBytes);
    {
        VideoFrameGrabber grabber(QFile::encodeName(clips().tenSeconds), 1, budget);
        ASSERT_TRUE(grabber.isOpen());
        // One thread, the frames it keeps, 64 × 48 at one byte a sample.
        EXPECT_EQ(budget.inUse(), videoDecodeCost(64, 48, 1));
        EXPECT_TRUE(grabber.jpegFrames({0.5}, QSize(64, 64), 80).has_value());
    }
    EXPECT_EQ(budget.inUse(), 0);
    // A 4K frame held by one thread and by eight.
    EXPECT_EQ(videoDecodeCost(3840, 2160, 1), 3840LL * 2160 * 3 / 2 * 10);
    EXPECT_EQ(videoDecodeCost(3840, 2160, 8), 3840LL * 2160 * 3 / 2 * 17);
    EXPECT_EQ(videoDecodeCost(0, 0, 1), videoDecodeCost(3840, 2160, 1)) << "an unknown size counts as 4K";
    EXPECT_EQ(videoDecodeCost(3840, 2160, 1, 2), 2 * videoDecodeCost(3840, 2160, 1));
}
