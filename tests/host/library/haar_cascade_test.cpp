/*
 * Runs HaarCascade and OpenCV's CascadeClassifier over the same grey pictures and expects the same
 * rectangles in the same order. One photograph, scaled and placed on seeded noise, a gradient or
 * flat grey, supplies the faces; each picture is histogram-equalised once and handed to OpenCV and
 * then to both walks of HaarCascade. Counters at the end make sure that enough was found for the
 * agreement to mean something. A second test covers the files that load turns down. The photograph
 * and the cascades come from system packages, so their paths must exist.
 */
#include "host/library/haar_cascade.h"

#include <QFile>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cstring>
#include <sstream>

using mv::host::library::HaarCascade;

namespace {

const QString kFacePhoto = QStringLiteral("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
const QString kCascades = QStringLiteral("/usr/share/opencv4/haarcascades/");

// Keeps the order of the rectangles, so two equal strings mean the same hits in the same sequence,
// and a failed comparison prints both lists.
std::string text(const std::vector<cv::Rect> &rects) {
    std::ostringstream out;
    for (const cv::Rect &r : rects)
        out << r << ' ';
    return out.str();
}

// Grey pictures of every kind the search meets: the face at several sizes and places
// on noise (where most windows pass a few stages), on a gradient and on flat grey
// (where the contrast test turns windows away), two faces, odd sizes, pictures barely
// larger or smaller than the window.
std::vector<std::pair<std::string, cv::Mat>> pictures() {
    std::vector<std::pair<std::string, cv::Mat>> out;
    const QImage image = QImage(kFacePhoto).convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        return out;
    // QImage pads its scan lines to a multiple of four bytes while the Mat has its own row step,
    // so the pixels are copied row by row and not as one block.
    cv::Mat face(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(face.ptr(y), image.constScanLine(y), std::size_t(image.width()));
    // The fixed seed repeats the same pictures on each run. The noise calls share this generator,
    // so adding or moving one changes the noise pictures made after it.
    cv::RNG rng(7);
    const auto noise = [&rng](cv::Size size) {
        cv::Mat m(size, CV_8UC1);
        rng.fill(m, cv::RNG::UNIFORM, 40, 216);
        cv::GaussianBlur(m, m, cv::Size(3, 3), 0.8);
        return m;
    };
    // Copying a cv::Mat copies only its header, so this draws into the caller's pixels, and nested
    // calls put two faces on one canvas. A face that overhangs is cut at the right or bottom; the
    // offsets used here are not negative, which that cut relies on.
    const auto place = [&face](cv::Mat canvas, int height, cv::Point at) {
        cv::Mat scaled;
        cv::resize(face, scaled, cv::Size(face.cols * height / face.rows, height), 0, 0, cv::INTER_AREA);
        const cv::Rect inside = cv::Rect(at, scaled.size()) & cv::Rect(0, 0, canvas.cols, canvas.rows);
        scaled(cv::Rect(0, 0, inside.width, inside.height)).copyTo(canvas(inside));
        return canvas;
    };
    // The offsets follow from the height: at 236 the face starts at ((320 - 236) / 3, (240 - 236)
    // / 4) = (28, 1) and ends at row 237 of 240.
    for (const int height : {45, 90, 160, 236})
        out.emplace_back("face " + std::to_string(height) + " on noise",
                         place(noise({320, 240}), height, {(320 - height) / 3, (240 - height) / 4}));
    cv::Mat alone;
    cv::resize(face, alone, cv::Size(face.cols / 2, face.rows / 2), 0, 0, cv::INTER_AREA);
    out.emplace_back("the face alone", alone);
    cv::Mat gradient(240, 331, CV_8UC1);
    for (int y = 0; y < gradient.rows; ++y) {
        for (int x = 0; x < gradient.cols; ++x)
            gradient.at<uchar>(y, x) = uchar((x * 255) / gradient.cols);
    }
    out.emplace_back("face on a gradient, odd width", place(gradient, 130, {220, 60}));
    out.emplace_back("face on flat grey", place(cv::Mat(241, 200, CV_8UC1, cv::Scalar(128)), 100, {30, 120}));
    out.emplace_back("two faces", place(place(noise({400, 200}), 150, {10, 20}), 80, {250, 100}));
    out.emplace_back("noise only", noise({320, 240}));
    out.emplace_back("noise, tall", noise({181, 323}));
    out.emplace_back("flat", cv::Mat(240, 320, CV_8UC1, cv::Scalar(90)));
    out.emplace_back("small noise", noise({97, 61}));
    out.emplace_back("window-sized", noise({24, 24}));
    out.emplace_back("below the window", noise({19, 40}));
    return out;
}

struct Case {
    const char *cascade;
    double scaleFactor;
    int minNeighbors;
    cv::Size minSize;
    bool everyPicture; // else every second one, to keep the test short
};

} // namespace

// The search answers exactly what OpenCV's classifier answers, rect for rect, by
// either walk; with no grouping (minNeighbors 0) that is every window that passed, in
// OpenCV's order.
TEST(HaarCascade, FindsWhatOpenCvFinds) {
    // With 0 OpenCV runs its parallel loops in sequence, so ungrouped hits come in a repeatable
    // order, which the text comparison needs. The setting holds for the whole process.
    cv::setNumThreads(0);
    const auto all = pictures();
    ASSERT_FALSE(all.empty()) << "missing " << kFacePhoto.toStdString() << " (python3-matplotlib)";
    const Case cases[] = {
        {"haarcascade_frontalface_alt2.xml", 1.1, 3, {24, 24}, true}, // as faceQuality asks
        {"haarcascade_frontalface_alt2.xml", 1.1, 0, {24, 24}, true},
        {"haarcascade_frontalface_alt2.xml", 1.25, 1, {0, 0}, false},
        {"haarcascade_frontalface_default.xml", 1.15, 2, {24, 24}, false}, // stumps
        {"haarcascade_eye.xml", 1.2, 0, {0, 0}, false},
        {"haarcascade_frontalcatface.xml", 1.1, 1, {30, 30}, false},
    };
    int faceHits = 0, windows = 0;
    for (const Case &c : cases) {
        const QString path = kCascades + QString::fromLatin1(c.cascade);
        const std::shared_ptr<const HaarCascade> ours = HaarCascade::load(path);
        ASSERT_TRUE(ours) << c.cascade;
        cv::CascadeClassifier opencv(QFile::encodeName(path).toStdString());
        ASSERT_FALSE(opencv.empty()) << c.cascade;
        // A step of 2 takes the pictures at even places, 7 of the 14, among them faces on noise,
        // the flat picture and the window-sized one.
        for (std::size_t i = 0; i < all.size(); i += c.everyPicture ? 1 : 2) {
            const auto &[name, picture] = all[i];
            cv::Mat equalised;
            cv::equalizeHist(picture, equalised);
            std::vector<cv::Rect> expected;
            opencv.detectMultiScale(equalised, expected, c.scaleFactor, c.minNeighbors, 0, c.minSize);
            const std::string where = std::string(c.cascade) + ", " + name + ", scale " + std::to_string(c.scaleFactor) +
                                      ", neighbours " + std::to_string(c.minNeighbors);
            for (const auto walk : {HaarCascade::Walk::fastest, HaarCascade::Walk::oneByOne}) {
                const std::vector<cv::Rect> got = ours->detect(equalised, c.scaleFactor, c.minNeighbors, c.minSize, walk);
                EXPECT_EQ(text(got), text(expected)) << where << (walk == HaarCascade::Walk::oneByOne ? ", one by one" : "");
            }
            windows += int(expected.size());
            // Only the first case groups with 3 neighbours, and six names begin with "face ", so
            // at least four of those six pictures must give a hit.
            if (c.minNeighbors == 3 && name.rfind("face ", 0) == 0 && !expected.empty())
                ++faceHits;
        }
    }
    // Not a comparison of two empty answers.
    EXPECT_GE(faceHits, 4);
    EXPECT_GE(windows, 100);
}

// load answers a null pointer for these files and does not throw.
TEST(HaarCascade, RefusesWhatItDoesNotSearch) {
    EXPECT_FALSE(HaarCascade::load(QStringLiteral("/nowhere/cascade.xml")));
    EXPECT_FALSE(HaarCascade::load(QStringLiteral("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml")));
    EXPECT_FALSE(HaarCascade::load(kCascades + "haarcascade_eye_tree_eyeglasses.xml")); // tilted features
    EXPECT_FALSE(HaarCascade::load(kFacePhoto)); // not a cascade at all
}
