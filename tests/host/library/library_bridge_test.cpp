/*
 * Calls the library's method channel (fileSizes, traits, faceQuality, videoFrames) on real media
 * files and checks the decoded replies. The LibraryChannel suite makes its files once with
 * MediaMaker, ffmpeg and vips, indexes them, starts one LibraryRig and shares it, so a test that
 * adds files takes them away again. The timed clips hold their time in their grey level and a red
 * marker in a corner, which timeShown and redCorner read back from a returned frame. Tests of
 * failing work, of a missing cascade and of memory use start rigs of their own.
 */
#include "library_rig.h"
#include "tree.h"

#include "mv_test/peak_memory.h"
#include "mv_test/qt_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

using namespace mv;
using namespace mv::test;

namespace {

const QString kFace = QStringLiteral("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");

QString ffmpeg() { return QStringLiteral("ffmpeg"); }

// Gives -1 when stat fails, so a companion file missing from the fixture makes an expected sum one
// short and the comparison fails.
qint64 statSize(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

// The -y option overwrites an existing output without asking, and the log level keeps the output
// to errors.
QStringList ffmpegArgs(QStringList args) { return QStringList{"-y", "-loglevel", "error"} + args; }

// A clip whose grey level tells its time (30 + 20·t in luma), with a red block in the
// top-left corner as stored.
void timedClip(const QString &path, int w, int h, const QString &extraFilter = {}) {
    // Luma runs from 30 to 229.2 in the last frame (9.96 s), inside the 16 to 235 of limited-range
    // video, so no time is clipped. The box is drawn after the grey level is set, and covers 64 ×
    // 48 of a 320 × 240 clip.
    QString filter = QStringLiteral("color=c=black:s=%1x%2:r=25:d=10,format=yuv420p,"
                                    "geq=lum='30+20*T':cb=128:cr=128,"
                                    "drawbox=x=0:y=0:w=%3:h=%4:color=red:t=fill")
                         .arg(w)
                         .arg(h)
                         .arg(w / 5)
                         .arg(h / 5);
    // Comes after the marker is drawn, so a filter given here acts on the finished picture.
    if (!extraFilter.isEmpty())
        filter += u',' + extraFilter;
    // At 25 frames a second, -g 50 puts key frames at most two seconds apart. The frame at 5 s
    // then normally lies between those at 4 s and 6 s, and a seek that stopped at the earlier one
    // would miss the tests' tolerance of 0.5 s.
    MediaMaker::run(ffmpeg(), ffmpegArgs({"-f", "lavfi", "-i", filter, "-c:v", "libx264", "-g", "50",
                                          "-pix_fmt", "yuv420p", path}));
}

// A value that holds no bytes gives a null image, as data that does not decode does, so callers
// need only check isNull or the size.
QImage decode(const Value &jpeg) {
    const QByteArray *bytes = jpeg.bytes();
    return bytes ? QImage::fromData(*bytes, "JPEG") : QImage();
}

// The time a timed clip's frame shows, from its grey level away from the marker.
double timeShown(const QImage &frame) {
    // Undoes the expansion from limited-range luma to full-range grey. At 5 s luma is 130, shown
    // as grey 133; 133 × 219 / 255 + 16 is 130.2, which reads as 5.01 s. The sample near the
    // bottom right misses the marker unless the picture is turned by 180 degrees.
    const QColor c = frame.pixelColor(frame.width() - 3, frame.height() - 3);
    const double luma = c.green() * 219.0 / 255.0 + 16.0;
    return (luma - 30.0) / 20.0;
}

// The limits are wide because video and JPEG coding both shift colours a little.
bool isRed(QColor c) { return c.red() > 150 && c.green() < 100 && c.blue() < 100; }

// Which corner holds the red marker (0 top left, 1 top right, 2 bottom left, 3 bottom
// right), or -1.
int redCorner(const QImage &image) {
    const QPoint corners[] = {{2, 2}, {image.width() - 3, 2}, {2, image.height() - 3},
                              {image.width() - 3, image.height() - 3}};
    int found = -1;
    for (int i = 0; i < 4; ++i) {
        if (isRed(image.pixelColor(corners[i]))) {
            // A second red corner means that no single marker was found, as in a picture that is
            // red all over.
            if (found >= 0)
                return -1;
            found = i;
        }
    }
    return found;
}

// The JPEG at `path` with a frame header that claims 60000 × 60000 pixels.
QByteArray claimingHugeSize(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray jpeg = f.readAll();
    // Starts after the two bytes of the start-of-image marker and looks for a baseline (c0) or
    // progressive (c2) frame header. The bound keeps i + 8, the last byte written below, inside
    // the array.
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        // The casts to quint8 matter where char is signed: there 0xff would read as -1 and never
        // match.
        const auto marker = quint8(jpeg[i + 1]);
        if (quint8(jpeg[i]) == 0xff && (marker == 0xc0 || marker == 0xc2)) {
            // Length (2), precision (1), then height and width, big-endian.
            for (const int at : {5, 7}) {
                // 60000 is 0xea60, written high byte first. Height lies 5 bytes after the start of
                // the marker and width 7 bytes after it.
                jpeg[i + at] = char(0xea);
                jpeg[i + at + 1] = char(0x60);
            }
            break;
        }
    }
    // An unreadable file gives an empty array, and a file without such a header comes back
    // unchanged.
    return jpeg;
}

class LibraryChannel : public ::testing::Test {
protected:
    // Runs once for the suite. The files must be in place before indexAsApp, which comes before
    // the rig starts.
    static void SetUpTestSuite() {
        rig = new LibraryRig;
        const QString r = rig->root;
        QDir().mkpath(r + "/pair");
        QDir().mkpath(r + "/live");
        QDir().mkpath(r + "/video");
        QDir().mkpath(r + "/faces");
        // The files named IMG_2 share a folder and a stem and form one item: the JPEG, its raw
        // file and its sidecar. IMG_3 is likewise a still with its clip, while DSC_9 is a raw file
        // with no JPEG beside it.
        MediaMaker::image(r + "/pair/IMG_2.JPG", 96, 64);
        MediaMaker::rawWithPreviews(r + "/pair/IMG_2.CR2", 320, 240, 1);
        MediaMaker::write(r + "/pair/IMG_2.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
        MediaMaker::image(r + "/live/IMG_3.HEIC", 64, 48);
        MediaMaker::video(r + "/live/IMG_3.MOV", 2);
        MediaMaker::rawWithPreviews(r + "/DSC_9.NEF", 320, 240, 1);
        MediaMaker::image(r + "/plain.jpg", 80, 60);
        MediaMaker::write(r + "/empty.jpg", {});
        timedClip(r + "/video/plain.mp4", 320, 240);
        // The quarter turn goes into the display matrix only with a stream copy here.
        MediaMaker::run(ffmpeg(), ffmpegArgs({"-i", r + "/video/plain.mp4", "-c", "copy", "-metadata:s:v:0",
                                              "rotate=90", r + "/video/turned.mov"}));
        // It was only the source for the turned copy, and would otherwise be indexed as one more
        // video.
        QFile::remove(r + "/video/plain.mp4");
        // Only the declared pixel shape changes: the frames stay 320 × 240 as stored and are meant
        // to be shown as 640 × 240.
        timedClip(r + "/video/wide.mp4", 320, 240, "setsar=2");
        timedClip(r + "/video/small.mp4", 100, 80);
        // The face, at 512 px, as the copies below change it.
        const QString face = r + "/faces/face.jpg";
        // The part in brackets is a save option that vips reads from the end of the output name,
        // here the JPEG quality.
        MediaMaker::run("vips", {"thumbnail", kFace, face + "[Q=95]", "512"});
        for (const int sigma : {1, 2, 3, 4})
            MediaMaker::run("vips", {"gaussblur", face, r + QStringLiteral("/faces/blur%1.jpg[Q=95]").arg(sigma),
                                     QString::number(sigma)});
        // Multiplies the pixel values by 0.35 and adds 0, so a level of 200 becomes 70.
        MediaMaker::run("vips", {"linear", face, r + "/faces/dark.jpg[Q=95]", "0.35", "0"});
        // Two faces side by side, and the sharp one beside a blank of the same size.
        MediaMaker::run("vips", {"join", face, r + "/faces/blur3.jpg", r + "/faces/both.jpg[Q=95]", "horizontal"});
        // The blank has the size of the face, so both.jpg and alone.jpg have the same dimensions.
        // The sharp face is then scaled down equally in the two, and their qualities can be
        // compared directly.
        const QSize faceSize = MediaMaker::size(face);
        QImage blank(faceSize, QImage::Format_RGB888);
        blank.fill(QColor(128, 128, 128));
        blank.save(r + "/faces/blank.png");
        MediaMaker::run("vips", {"join", face, r + "/faces/blank.png", r + "/faces/alone.jpg[Q=95]", "horizontal"});
        QFile::remove(r + "/faces/blank.png");
        // A smooth picture that decodes well but holds no face, for the answer -1.
        QImage gradient(512, 384, QImage::Format_RGB888);
        for (int y = 0; y < gradient.height(); ++y)
            for (int x = 0; x < gradient.width(); ++x)
                gradient.setPixelColor(x, y, QColor(x / 2, x / 2, y / 2));
        gradient.save(r + "/faces/gradient.jpg", "JPEG", 95);
        QFile whole(kFace);
        // The first 200 bytes are too few for a picture, so this file exists and is indexed but
        // does not decode.
        if (whole.open(QIODevice::ReadOnly))
            MediaMaker::write(r + "/faces/cut.jpg", whole.read(200));
        MediaMaker::write(r + "/faces/huge.jpg", claimingHugeSize(face));
        rig->indexAsApp();
        rig->start();
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }

    static Value ids(const QStringList &list) {
        ValueList out;
        for (const QString &id : list)
            out.emplace_back(id);
        return out;
    }

    static LibraryRig *rig;
};

LibraryRig *LibraryChannel::rig = nullptr;

} // namespace

// Five ids are asked for and two answered: a missing file, a path that leaves the root and an
// empty file get no entry, not a size of 0.
TEST_F(LibraryChannel, FileSizesAddUpEveryFileOfAnItem) {
    const QString r = rig->root;
    const MethodReply reply = rig->call("fileSizes", ValueMap{{"ids", ids({"pair/IMG_2.JPG", "live/IMG_3.HEIC",
                                                                            "nowhere.jpg", "../x", "empty.jpg"})}});
    ASSERT_TRUE(reply.isSuccess());
    const ValueMap *sizes = reply.value.map();
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->size(), 2u) << reply.value.debugString().toStdString();
    EXPECT_EQ(reply.value["pair/IMG_2.JPG"].integer(),
              statSize(r + "/pair/IMG_2.JPG") + statSize(r + "/pair/IMG_2.CR2") + statSize(r + "/pair/IMG_2.xmp"));
    EXPECT_EQ(reply.value["live/IMG_3.HEIC"].integer(),
              statSize(r + "/live/IMG_3.HEIC") + statSize(r + "/live/IMG_3.MOV"));
}

// Comparing the whole map also shows that the other items are left out, not listed with an empty
// trait.
TEST_F(LibraryChannel, TraitsNameOnlyRawJpegPairs) {
    const MethodReply reply = rig->call(
        "traits", ValueMap{{"ids", ids({"pair/IMG_2.JPG", "plain.jpg", "live/IMG_3.HEIC", "video/small.mp4",
                                        "DSC_9.NEF"})}});
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value, Value(ValueMap{{"pair/IMG_2.JPG", "raw+jpeg"}})) << reply.value.debugString().toStdString();
}

// The empty answer has the type the method normally gives: a map where answers are keyed by id, a
// list for videoFrames. One bad element spoils the whole request, so the valid id beside the
// number 1 and the valid position 0.5 beside 1.5 get no answer either.
TEST_F(LibraryChannel, BadArgumentsGiveEmptyAnswersNeverErrors) {
    const Value pairIds = ids({"pair/IMG_2.JPG"});
    struct Case {
        const char *method;
        Value args;
        Value answer;
    };
    const Case cases[] = {
        {"fileSizes", ValueList{"pair/IMG_2.JPG"}, ValueMap{}},
        {"fileSizes", ValueMap{{"ids", ValueList{"pair/IMG_2.JPG", 1}}}, ValueMap{}},
        {"traits", ValueMap{{"ids", "pair/IMG_2.JPG"}}, ValueMap{}},
        {"traits", Value(), ValueMap{}},
        {"faceQuality", ValueMap{{"ids", ValueList{"a", 1}}}, ValueMap{}},
        {"videoFrames", ValueMap{}, ValueList{}},
        {"videoFrames", ValueMap{{"id", 7}}, ValueList{}},
        {"videoFrames", ValueMap{{"id", "pair/IMG_2.JPG"}}, ValueList{}},
        {"videoFrames", ValueMap{{"id", "nowhere.mp4"}}, ValueList{}},
        {"videoFrames", ValueMap{{"id", "video/small.mp4"}, {"at", ValueList{}}}, ValueList{}},
        {"videoFrames", ValueMap{{"id", "video/small.mp4"}, {"at", ValueList{0.5, 1.5}}}, ValueList{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args.debugString().toStdString());
        const MethodReply reply = rig->call(QString::fromUtf8(c.method), c.args);
        ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
        EXPECT_EQ(reply.value, c.answer) << reply.value.debugString().toStdString();
    }
    // An unknown method is the exception: it is reported as not implemented even when its
    // arguments are well formed.
    EXPECT_TRUE(rig->call("sizes", ValueMap{{"ids", pairIds}}).isNotImplemented());
}

TEST_F(LibraryChannel, VideoFramesUprightAtTheirTimes) {
    const MethodReply reply = rig->call("videoFrames", ValueMap{{"id", "video/turned.mov"}});
    ASSERT_TRUE(reply.isSuccess());
    const ValueList *frames = reply.value.list();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 3u);

    // Where the program that made the clip puts the marker, turned as it shows it.
    QTemporaryDir dir;
    const QString reference = dir.filePath("reference.png");
    // ffmpeg applies the turn when it writes the picture, so the expected corner comes from ffmpeg
    // and the test need not assume which way the clip is turned.
    MediaMaker::run(ffmpeg(), ffmpegArgs({"-ss", "5", "-i", rig->root + "/video/turned.mov", "-frames:v", "1",
                                          reference}));
    const QImage shown(reference);
    // The clip is stored as 320 × 240, so this size proves that the turn was recorded in the file.
    ASSERT_EQ(shown.size(), QSize(240, 320));
    const int corner = redCorner(shown);
    // Without this check two pictures with no marker would agree at -1.
    ASSERT_GE(corner, 0);

    // Without "at" the frames come from 0.2, 0.5 and 0.8 of the ten seconds. Without "px" the
    // longer side is 160, so the upright 240 × 320 becomes 120 × 160.
    const double seconds[] = {2, 5, 8};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QImage frame = decode(frames->at(i));
        ASSERT_FALSE(frame.isNull());
        EXPECT_EQ(frame.size(), QSize(120, 160));
        EXPECT_EQ(redCorner(frame), corner);
        EXPECT_NEAR(timeShown(frame), seconds[i], 0.5);
    }

    // Pixels twice as wide as high show twice as wide; a small clip is not enlarged.
    const MethodReply wide = rig->call("videoFrames", ValueMap{{"id", "video/wide.mp4"}, {"at", ValueList{0.5}}});
    ASSERT_EQ(wide.value.list() ? wide.value.list()->size() : 0u, 1u);
    // 320 × 240 with pixels twice as wide shows as 640 × 240, and fitted to 160 that is 160 × 60.
    EXPECT_EQ(decode(wide.value.list()->front()).size(), QSize(160, 60));
    const MethodReply small = rig->call("videoFrames", ValueMap{{"id", "video/small.mp4"}, {"px", 400}});
    ASSERT_EQ(small.value.list() ? small.value.list()->size() : 0u, 3u);
    EXPECT_EQ(decode(small.value.list()->front()).size(), QSize(100, 80));

    // Arguments of the wrong type count as their defaults.
    const MethodReply defaults =
        rig->call("videoFrames", ValueMap{{"id", "video/small.mp4"}, {"at", "all"}, {"px", 0.5}});
    // Unlike an empty list or a position past 1, which give no frames, the text "all" and the
    // fraction 0.5 are passed over; the middle of the three frames is again the one at 5 s.
    ASSERT_EQ(defaults.value.list() ? defaults.value.list()->size() : 0u, 3u);
    EXPECT_NEAR(timeShown(decode(defaults.value.list()->at(1))), 5, 0.5);

    // The very end is the last frame, within the tolerance.
    const MethodReply last = rig->call("videoFrames", ValueMap{{"id", "video/small.mp4"}, {"at", ValueList{1.0}}});
    ASSERT_EQ(last.value.list() ? last.value.list()->size() : 0u, 1u);
    // Position 1.0 means 10 s, but the last frame begins at 9.96 s. The limit of 9.4 leaves room
    // for coding and rounding.
    EXPECT_GT(timeShown(decode(last.value.list()->front())), 9.4);
}

namespace {

// A missing id, or a value that is not a double, gives NaN. NaN fails the EQ, NEAR, LE and GE
// checks alike, so an absent answer cannot pass for a low quality.
double quality(const MethodReply &reply, const QString &id) {
    const Value &v = reply.value[id];
    return v.isDouble() ? *v.number() : std::nan("");
}

// Collects the library thread's log lines.
QStringList *capturedLog = nullptr;
// Qt takes a plain function as its message handler, so the list is reached through the pointer
// above; while that is null the lines are dropped. Messages with another beginning are not passed
// on.
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message) {
    if (capturedLog && message.startsWith(u"Murnavelle faceQuality"))
        capturedLog->append(message);
}

} // namespace

TEST_F(LibraryChannel, FaceQualityFollowsSharpnessAndExposure) {
    const QStringList faces{"faces/face.jpg",  "faces/blur1.jpg",    "faces/blur2.jpg", "faces/blur4.jpg",
                            "faces/dark.jpg",  "faces/both.jpg",     "faces/alone.jpg", "faces/gradient.jpg",
                            "faces/cut.jpg",   "faces/huge.jpg",     "video/turned.mov", "nowhere.jpg"};
    rig->call("fileSizes", ValueMap{{"ids", ids({"faces/face.jpg"})}}); // the index is open
    // Taken once the index is open, so that files made by opening it are not counted against
    // faceQuality. The comparison at the end of the test looks at names, not contents.
    const QStringList cacheBefore = fileNamesUnder(rig->cache);
    const MethodReply reply = rig->call("faceQuality", ValueMap{{"ids", ids(faces)}});
    ASSERT_TRUE(reply.isSuccess());
    const std::string shown = reply.value.debugString().toStdString();
    // The steps of 0.05 make the order strict: original, blur1, blur2, blur4. Since -1 stands for
    // no face, the lower bound of 0 tells a poor face that was found from one that was missed.
    const double original = quality(reply, "faces/face.jpg");
    EXPECT_GE(original, 0.6) << shown;
    const double blur1 = quality(reply, "faces/blur1.jpg");
    const double blur2 = quality(reply, "faces/blur2.jpg");
    const double blur4 = quality(reply, "faces/blur4.jpg");
    EXPECT_LE(blur1, original - 0.05) << shown;
    EXPECT_LE(blur2, blur1 - 0.05) << shown;
    EXPECT_LE(blur4, blur2 - 0.05) << shown;
    EXPECT_GE(blur4, 0) << shown; // still found
    EXPECT_LE(blur4, 0.3) << shown;
    EXPECT_LE(quality(reply, "faces/dark.jpg"), original - 0.05) << shown;
    EXPECT_GE(quality(reply, "faces/dark.jpg"), 0) << shown;
    // The best face of the picture counts.
    EXPECT_NEAR(quality(reply, "faces/both.jpg"), quality(reply, "faces/alone.jpg"), 0.02) << shown;
    // Needed beside the comparison above, which would also hold if neither picture had a face
    // found and both gave -1.
    EXPECT_GE(quality(reply, "faces/alone.jpg"), 0) << shown;
    EXPECT_EQ(quality(reply, "faces/gradient.jpg"), -1) << shown;
    // A video has a picture, without a face; a file that does not decode has none.
    EXPECT_EQ(quality(reply, "video/turned.mov"), -1) << shown;
    EXPECT_FALSE(reply.value.map()->contains(u"faces/cut.jpg")) << shown;
    // A header may claim any size: one past the decoders' cap gives no picture.
    EXPECT_FALSE(reply.value.map()->contains(u"faces/huge.jpg")) << shown;
    EXPECT_FALSE(reply.value.map()->contains(u"nowhere.jpg")) << shown;
    // Twelve ids are sent and nine answered; the cut file, the huge one and the missing one have
    // no entry.
    EXPECT_EQ(reply.value.map()->size(), std::size_t(faces.size() - 3)) << shown;

    // The same input gives the same values, to the bit, also for a file App has not
    // indexed yet.
    ASSERT_TRUE(QFile::copy(rig->root + "/faces/face.jpg", rig->root + "/faces/late.jpg"));
    const MethodReply again = rig->call("faceQuality", ValueMap{{"ids", ids({"faces/late.jpg", "faces/blur2.jpg"})}});
    // Exact equality of doubles is meant here: the copy has the same bytes as the original and
    // must give the same result.
    EXPECT_EQ(quality(again, "faces/late.jpg"), original);
    EXPECT_EQ(quality(again, "faces/blur2.jpg"), blur2);
    QFile::remove(rig->root + "/faces/late.jpg");

    // A small picture holds no face big enough to find; no "px" is the 512 default.
    const MethodReply small = rig->call("faceQuality", ValueMap{{"ids", ids({"faces/face.jpg"})}, {"px", 40}});
    EXPECT_EQ(quality(small, "faces/face.jpg"), -1);
    // The null value stands for leaving "px" out; the others are a wrong type, zero and a negative
    // number.
    for (const Value &px : {Value(), Value("big"), Value(0), Value(-5)}) {
        ValueMap args{{"ids", ids({"faces/face.jpg"})}};
        if (!px.isNull())
            args.set("px", px);
        EXPECT_EQ(quality(rig->call("faceQuality", args), "faces/face.jpg"), original) << px.debugString().toStdString();
    }
    EXPECT_EQ(fileNamesUnder(rig->cache), cacheBefore);
}

// Files with the same bytes are analysed once for the batch; a file of the same size
// with other bytes, and one changed since it was indexed, still get their own values.
TEST_F(LibraryChannel, FaceQualityOfCopiesIsTheirOriginals) {
    const QString r = rig->root + "/faces/";
    const MethodReply alone = rig->call("faceQuality", ValueMap{{"ids", ids({"faces/face.jpg", "faces/blur1.jpg"})}});
    const double face = quality(alone, "faces/face.jpg"), blur1 = quality(alone, "faces/blur1.jpg");
    ASSERT_GE(face, 0);
    ASSERT_GE(blur1, 0);
    // The two values must lie apart, or a result handed to the wrong file would go unnoticed.
    ASSERT_GE(std::abs(face - blur1), 0.05);
    const auto bytesOf = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray faceBytes = bytesOf(r + "face.jpg"), blurBytes = bytesOf(r + "blur1.jpg");
    // The twin is padded by the difference of the two sizes, so the blurred file has to be the
    // smaller one.
    ASSERT_LT(blurBytes.size(), faceBytes.size()) << "a blurred picture encodes smaller";

    MediaMaker::write(r + "copy.jpg", faceBytes);
    // A hard link is a second name for the same file on disk, while copy.jpg holds equal bytes in
    // a file of its own.
    ASSERT_EQ(::link(QFile::encodeName(r + "face.jpg").constData(), QFile::encodeName(r + "link.jpg").constData()), 0);
    // Bytes after the end marker are not read: the blurred picture, at the face's size.
    MediaMaker::write(r + "twin.jpg", blurBytes + QByteArray(faceBytes.size() - blurBytes.size(), '\0'));
    MediaMaker::write(r + "later.jpg", faceBytes);
    // The order matters: later.jpg is indexed while it holds the face and is then overwritten with
    // the blurred picture, so a result based on what was indexed would be wrong.
    rig->indexAsApp();
    MediaMaker::write(r + "later.jpg", blurBytes); // changed after indexing

    const MethodReply reply = rig->call(
        "faceQuality", ValueMap{{"ids", ids({"faces/copy.jpg", "faces/twin.jpg", "faces/face.jpg", "faces/link.jpg",
                                             "faces/later.jpg", "faces/blur1.jpg"})}});
    const std::string shown = reply.value.debugString().toStdString();
    EXPECT_EQ(quality(reply, "faces/face.jpg"), face) << shown;
    EXPECT_EQ(quality(reply, "faces/copy.jpg"), face) << shown;
    EXPECT_EQ(quality(reply, "faces/link.jpg"), face) << shown;
    EXPECT_EQ(quality(reply, "faces/twin.jpg"), blur1) << shown;
    EXPECT_EQ(quality(reply, "faces/later.jpg"), blur1) << shown;
    EXPECT_EQ(quality(reply, "faces/blur1.jpg"), blur1) << shown;
    for (const char *name : {"copy.jpg", "link.jpg", "twin.jpg", "later.jpg"})
        QFile::remove(r + name);
    // Indexes once more after the removal, so that the tests that follow do not meet these names.
    rig->indexAsApp();
}

// The second rig uses the same files and cache and differs only in its cascade path. The two
// pictures that decode give -1 and one log line each; cut.jpg gives neither, as it has no picture
// to analyse.
TEST_F(LibraryChannel, FaceAnalysisThatFailsGivesMinusOneAndALogLine) {
    LibraryRig broken;
    broken.root = rig->root;
    broken.cache = rig->cache;
    host::LibraryBridge::Options options;
    options.faceCascade = QDir(rig->dir.path()).filePath("missing.xml");
    broken.start(options);
    QStringList lines;
    capturedLog = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    const MethodReply reply =
        broken.call("faceQuality", ValueMap{{"ids", ids({"faces/face.jpg", "faces/gradient.jpg", "faces/cut.jpg"})}});
    // Put back before the checks: a failing ASSERT leaves the function, and the handler would go
    // on using a list that no longer exists.
    qInstallMessageHandler(previous);
    capturedLog = nullptr;
    EXPECT_EQ(reply.value, Value(ValueMap{{"faces/face.jpg", -1.0}, {"faces/gradient.jpg", -1.0}}))
        << reply.value.debugString().toStdString();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    for (const QString &line : lines) {
        EXPECT_TRUE(line.startsWith(u"Murnavelle faceQuality: ")) << line.toStdString();
        EXPECT_FALSE(line.contains(u'\n'));
    }
}

namespace {

// The method name and arguments are taken by value because the coroutine still needs them after it
// suspends. The channel and the two pointers are not copied, so what they refer to must outlive
// the call. A failed reply is marked in the order list and so breaks the comparison there.
QCoro::Task<> collect(const MethodChannel &channel, QString method, Value args, QStringList *order,
                      MethodReply *out = nullptr) {
    MethodReply reply = co_await channel.invokeMethod(method, args);
    *order << method + (reply.isSuccess() ? QString() : QStringLiteral(" failed"));
    if (out)
        *out = reply;
}

} // namespace

TEST_F(LibraryChannel, RepliesKeepCallOrder) {
    // A batch of 24 faces, as App sends them.
    const QString batch = rig->root + "/faces/batch";
    QDir().mkpath(batch);
    QStringList faces;
    // Odd numbers are the sharp face and even ones the blurred copy, so an answer that slips to a
    // neighbouring file shows up as a wrong value.
    for (int i = 0; i < 24; ++i) {
        const QString name = QStringLiteral("%1.jpg").arg(i);
        ASSERT_TRUE(QFile::copy(rig->root + (i % 2 ? "/faces/face.jpg" : "/faces/blur2.jpg"), batch + '/' + name));
        faces << "faces/batch/" + name;
    }
    const double face = quality(rig->call("faceQuality", ValueMap{{"ids", ids({"faces/face.jpg"})}}), "faces/face.jpg");
    const double blur2 = quality(rig->call("faceQuality", ValueMap{{"ids", ids({"faces/blur2.jpg"})}}), "faces/blur2.jpg");
    QStringList order;
    MethodReply big, small;
    // Slow calls first: a quick one queued behind each must wait its turn, also a face
    // batch of one picture, whose analysis ends while the batch of 24 before it runs.
    auto frames = collect(*rig->channel, "videoFrames", ValueMap{{"id", "video/turned.mov"}}, &order);
    // A QCoro task starts running when it is called, so the requests go out in the order written
    // here, without waiting for the replies before them.
    auto sizes = collect(*rig->channel, "fileSizes", ValueMap{{"ids", ids({"plain.jpg"})}}, &order);
    auto bigFaces = collect(*rig->channel, "faceQuality", ValueMap{{"ids", ids(faces)}}, &order, &big);
    auto smallFaces =
        collect(*rig->channel, "faceQuality", ValueMap{{"ids", ids({"faces/face.jpg"})}, {"px", 256}}, &order, &small);
    auto moreSizes = collect(*rig->channel, "fileSizes", ValueMap{{"ids", ids({"plain.jpg"})}}, &order);
    const bool done = processEventsUntil([&] { return order.size() == 5; }, std::chrono::seconds(60));
    // Comes before the assertion, which would otherwise leave the function with the batch still in
    // the shared folder.
    QDir(batch).removeRecursively();
    ASSERT_TRUE(done);
    EXPECT_EQ(order, (QStringList{"videoFrames", "fileSizes", "faceQuality", "faceQuality", "fileSizes"}));
    // Each batch has its own answers.
    ASSERT_EQ(big.value.map() ? big.value.map()->size() : 0, std::size_t(24)) << big.value.debugString().toStdString();
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(quality(big, faces[i]), i % 2 ? face : blur2) << faces[i].toStdString();
    ASSERT_EQ(small.value.map() ? small.value.map()->size() : 0, std::size_t(1)) << small.value.debugString().toStdString();
    // Only the presence of a value is checked, since at 256 px it need not equal the one at the
    // default size.
    EXPECT_FALSE(std::isnan(quality(small, "faces/face.jpg")));
}

TEST(LibraryBridgeFailures, WorkThatFailsAnswersWhatFindingNothingAnswers) {
    LibraryRig rig;
    MediaMaker::image(rig.root + "/plain.jpg", 80, 60);
    rig.indexAsApp();
    host::LibraryBridge::Options options;
    // Throws at the start of each request's work, so the four methods take the same failure path.
    options.beforeWork = [] { throw std::runtime_error("the index went away"); };
    rig.start(options);
    QtMessages messages;
    const Value plain = ValueList{"plain.jpg"};
    const struct {
        const char *method;
        Value args;
        Value answer;
    } cases[] = {
        {"fileSizes", ValueMap{{"ids", plain}}, ValueMap{}},
        {"traits", ValueMap{{"ids", plain}}, ValueMap{}},
        {"faceQuality", ValueMap{{"ids", plain}}, ValueMap{}},
        {"videoFrames", ValueMap{{"id", "plain.jpg"}}, ValueList{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        const MethodReply reply = rig.call(QString::fromLatin1(c.method), c.args);
        ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
        EXPECT_EQ(reply.value, c.answer) << reply.value.debugString().toStdString();
    }
    // A JPEG gives videoFrames an empty list even when nothing fails, so the four log lines are
    // what shows that each request really met the exception.
    EXPECT_EQ(messages.containing("Murnavelle library: the index went away").size(), 4);
}

TEST(LibraryBridgeMemory, FramesOfA4KVideoTakeOneDecodersMemory) {
    LibraryRig rig;
    MediaMaker::uhdVideo(rig.root + "/video/uhd.mp4", 2);
    rig.indexAsApp();
    rig.start();
    // Created after indexing and starting, right before the request, so that the rise it reports
    // belongs to fetching the frames.
    PeakMemory memory;
    const MethodReply reply = rig.call("videoFrames", ValueMap{{"id", "video/uhd.mp4"}});
    ASSERT_TRUE(reply.isSuccess());
    ASSERT_TRUE(reply.value.list());
    EXPECT_EQ(reply.value.list()->size(), 3u);
    // Placed after the checks of the reply, so the three frames are tested even where memory
    // cannot be measured.
    if (!memory.usable())
        GTEST_SKIP() << "the peak of this process's memory cannot be measured here";
    // One decoder thread keeps its reference frames (about 125 MB at 4K); one thread per
    // core keeps that many frames more (about 290 MB on eight cores).
    EXPECT_LT(memory.risenMb(), 170.0);
}
