// The decoders' libraries are loaded with the media module when a picture is first
// decoded, not with the libraries the program links; a module that cannot be opened
// makes every decode fail plainly and says why once.
#include "mediakit/file_thumbnail.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/imaging.h"
#include "mediakit/media_module.h"
#include "mediakit/video_frames.h"
#include "photolib/media_files.h"
#include "photolib/metadata.h"

#include "media_fixtures.h"
#include "mv_test/tool_run.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace mv::mediakit;
using namespace mv::test::fixtures;

// The decoders' own libraries, as this process maps them.
QStringList decoderLibrariesMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    // An unreadable map gives a non-empty list, so the checks that nothing is mapped fail instead
    // of passing without having looked.
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable /proc/self/maps)")};
    const QByteArray text = maps.readAll();
    QStringList found;
    for (const char *lib : {"libvips.so", "libexiv2.so", "libheif.so", "libavformat.so", "libavcodec.so",
                            "libswscale.so", "libmurnavelle-media.so"}) {
        // The map holds full file paths, so a substring is enough and a version suffix after ".so"
        // does not matter.
        if (text.contains(lib))
            found << QLatin1String(lib);
    }
    return found;
}

// Qt writes the picture itself, so making it needs none of the decoders' libraries. An empty
// result means it could not be saved.
QByteArray pictureFile(const QString &dir, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    const QString path = dir + QStringLiteral("/red.jpg");
    if (!image.save(path, "JPEG", 90))
        return {};
    return QFile::encodeName(path);
}

// The first check only holds in a process that has decoded nothing yet, so a test that decodes in
// this process must not run ahead of this one.
TEST(MediaModule, DecodersLoadAtTheFirstDecodeAndNotBefore) {
    // The program links the decoders' interfaces only; nothing of theirs is mapped yet.
    EXPECT_EQ(decoderLibrariesMapped(), QStringList());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = pictureFile(dir.path(), 400, 300);
    ASSERT_FALSE(path.isEmpty());

    // The picture is fitted into the box with its shape kept: 400x300 into 100x100 scales by 0.25
    // and gives 100x75.
    const std::optional<QByteArray> jpeg = renderFile(path, MediaKind::photo, 1, {100, 100}, 80);
    ASSERT_TRUE(jpeg.has_value());
    const QImage shown = QImage::fromData(*jpeg, "JPEG");
    EXPECT_EQ(shown.size(), QSize(100, 75));
    EXPECT_TRUE(mediaModule().loaded) << qPrintable(mediaModule().error);
    EXPECT_TRUE(decoderLibrariesMapped().contains(QStringLiteral("libvips.so")));
    EXPECT_TRUE(decoderLibrariesMapped().contains(QStringLiteral("libmurnavelle-media.so")));

    // The metadata reader is in the module too.
    const mv::photolib::FileMeta meta = mv::photolib::readFileMeta(path, mv::photolib::FileClass::photo);
    // The reader reports the size of the stored picture, 400x300, not that of the thumbnail made
    // above.
    EXPECT_EQ(meta.width, 400);
    EXPECT_EQ(meta.height, 300);
    // A grabber and a thumbnailer made through it.
    const QString clip = dir.path() + QStringLiteral("/clip.mp4");
    colourClip(clip, {Qt::red, Qt::blue});
    VideoFrameGrabber grabber(QFile::encodeName(clip));
    ASSERT_TRUE(grabber.isOpen());
    // The clip lasts about two seconds for its two colours, so the frames asked for at 0.5 s and
    // 1.5 s fall well inside the red and the blue part. The colour checks leave room for what
    // video and JPEG coding change.
    EXPECT_NEAR(grabber.durationUs(), 2'000'000, 200'000);
    const std::optional<QList<QByteArray>> frames = grabber.jpegFrames({0.5, 1.5}, {32, 32}, 80);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 2);
    EXPECT_GT(decode(frames->at(0)).pixelColor(16, 12).red(), 200);
    EXPECT_GT(decode(frames->at(1)).pixelColor(16, 12).blue(), 200);
    // With the module loaded, a missing file must still leave the grabber closed.
    EXPECT_FALSE(VideoFrameGrabber(QFile::encodeName(dir.path() + QStringLiteral("/none.mp4"))).isOpen());
    const std::optional<QByteArray> thumb = ImageThumbnailer({64, 80}).fromFile(path);
    ASSERT_TRUE(thumb.has_value());
    // Here the longer side becomes 64: 400x300 scales by 0.16 to 64x48.
    EXPECT_EQ(QImage::fromData(*thumb, "JPEG").size(), QSize(64, 48));
}

// Run in a child of this test with MURNAVELLE_MEDIA_MODULE naming no file.
TEST(MediaModule, MissingModuleChild) {
    // In an ordinary run the module can be opened and the checks below would fail, so the test
    // skips itself unless the parent test has set this variable.
    if (qEnvironmentVariableIsEmpty("MV_MEDIA_MODULE_CHILD"))
        GTEST_SKIP() << "run by MissingModuleFailsEveryDecodeAndSaysWhy";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = pictureFile(dir.path(), 40, 30);
    ASSERT_FALSE(path.isEmpty());
    // The file is a valid JPEG, so this failure comes from the module and not from the picture.
    EXPECT_FALSE(renderFile(path, MediaKind::photo, 1, {10, 10}, 80).has_value());
    EXPECT_FALSE(ImageThumbnailer({16, 80}).fromFile(path).has_value());
    EXPECT_FALSE(VideoFrameGrabber(path).isOpen());
    Pixels out;
    EXPECT_FALSE(decodePixelsInto(QByteArray("not a picture"), PixelLayout::rgb, out));
    // Without the module the metadata reader gives back a default FileMeta, with no partly filled
    // fields.
    EXPECT_EQ(mv::photolib::readFileMeta(path, mv::photolib::FileClass::photo), mv::photolib::FileMeta{});
    EXPECT_FALSE(mediaModule().loaded);
    EXPECT_EQ(mediaModule().path, qEnvironmentVariable("MURNAVELLE_MEDIA_MODULE"));
    EXPECT_TRUE(decoderLibrariesMapped().isEmpty()) << qPrintable(decoderLibrariesMapped().join(u' '));
}

// A process of its own is needed because this one may already have loaded the module in the first
// test. The child inherits both variables, and they are unset again as soon as it has run, before
// any assertion can leave the test early, so that later tests here do not see them.
TEST(MediaModule, MissingModuleFailsEveryDecodeAndSaysWhy) {
    const QString missing = QStringLiteral("/nonexistent/murnavelle/libmurnavelle-media.so");
    qputenv("MURNAVELLE_MEDIA_MODULE", QFile::encodeName(missing));
    qputenv("MV_MEDIA_MODULE_CHILD", "1");
    const mv::test::ToolRun child = mv::test::runTool(
        QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=MediaModule.MissingModuleChild")},
        {}, {}, 120000);
    qunsetenv("MURNAVELLE_MEDIA_MODULE");
    qunsetenv("MV_MEDIA_MODULE_CHILD");
    ASSERT_TRUE(child.ok()) << qPrintable(child.why(QStringLiteral("the child test"))) << child.out.constData();
    // Exit code 0 is not proof enough, since a skipped test gives it too. One passed test and no
    // "SKIPPED" in the output show that the child's checks really ran.
    EXPECT_TRUE(child.out.contains("[  PASSED  ] 1 test")) << child.out.constData();
    EXPECT_FALSE(child.out.contains("SKIPPED")) << child.out.constData();
    // Said once, naming the file.
    EXPECT_EQ(child.err.count("the media module " + QFile::encodeName(missing) + " is not loaded"), 1)
        << child.err.constData();
}

} // namespace
