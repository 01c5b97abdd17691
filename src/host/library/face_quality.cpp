/*
 * Scores how well a face is captured from grey pixels, either for a ready-made crop or for the
 * best face found in a picture. Both routes wrap the caller's pixels in a matrix without copying
 * and end in the same scoring function. For a whole picture a detector is first looked up by
 * cascade path, run on a contrast-equalised copy, and its rectangles are then cut from the
 * original pixels. Loaded cascades stay cached, shared between threads or per thread depending on
 * which reader accepted them.
 */
#include "host/library/face_quality.h"

#include "host/library/haar_cascade.h"

#include <QFile>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mv::host::library {
namespace {

constexpr int kCropSide = 128;
constexpr double kSharpnessScale = 0.35;
constexpr double kExposureSlack = 0.4;
constexpr int kSmallestFace = 24;

// The view owns nothing, so `pixels` must outlive it. Rows are taken as packed, `width` bytes
// each, and bytes past width × height are ignored. The product is widened before multiplying so
// that large dimensions cannot overflow an int.
cv::Mat greyView(const mediakit::Pixels &pixels) {
    if (pixels.layout != mediakit::PixelLayout::grey || pixels.width <= 0 || pixels.height <= 0 ||
        pixels.data.size() < qsizetype(pixels.width) * pixels.height)
        return {};
    // OpenCV only reads through this view.
    return cv::Mat(pixels.height, pixels.width, CV_8UC1, const_cast<char *>(pixels.data.constData()));
}

double qualityOf(const cv::Mat &crop) {
    if (crop.empty())
        return 0;
    cv::Mat fixed;
    cv::resize(crop, fixed, cv::Size(kCropSide, kCropSide), 0, 0, cv::INTER_AREA);
    cv::Scalar mean, deviation;
    cv::meanStdDev(fixed, mean, deviation);
    // A flat crop stops here, before its zero deviation becomes a divisor below.
    if (deviation[0] <= 0)
        return 0;
    cv::Mat edges;
    // A signed floating-point result keeps the negative responses, which an 8-bit one would cut to
    // 0.
    cv::Laplacian(fixed, edges, CV_64F);
    cv::Scalar edgeMean, edgeDeviation;
    cv::meanStdDev(edges, edgeMean, edgeDeviation);
    const double v = edgeDeviation[0] / deviation[0];
    const double s = 1 - std::exp(-v / kSharpnessScale);
    // A mean of 178.5 gives 0.7, which is 0.2 from the middle, so e = 0.5 and s is multiplied by
    // 0.75.
    const double e = std::clamp(1 - std::abs(mean[0] / 255 - 0.5) / kExposureSlack, 0.0, 1.0);
    return s * (0.5 + 0.5 * e);
}

// The search for `path`'s cascade: our own, shared by every thread, for the Haar
// cascades it reads (the frontal-face ones), else this thread's OpenCV classifier.
// Neither is kept when it does not load: a cascade installed later loads on the next call.
struct Detector {
    std::shared_ptr<const HaarCascade> own;
    // Owned by the calling thread's cache in detectorFor, so a Detector holding it must stay on
    // that thread.
    cv::CascadeClassifier *opencv = nullptr;

    explicit operator bool() const { return own || opencv; }
    void detect(const cv::Mat &grey, std::vector<cv::Rect> &faces) const {
        if (own)
            faces = own->detect(grey, 1.1, 3, cv::Size(kSmallestFace, kSmallestFace));
        else
            opencv->detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(kSmallestFace, kSmallestFace));
    }
};

Detector detectorFor(const QString &path) {
    static std::mutex mutex;
    // Null for a cascade OpenCV reads and we do not, so it is not read again each call.
    static std::map<QString, std::shared_ptr<const HaarCascade>> shared;
    {
        // Held while the file is read, so threads arriving together parse a cascade once.
        std::lock_guard lock(mutex);
        auto it = shared.find(path);
        if (it == shared.end()) {
            if (auto cascade = HaarCascade::load(path))
                it = shared.emplace(path, std::move(cascade)).first;
        }
        if (it != shared.end() && it->second)
            return Detector{it->second, nullptr};
    }
    thread_local std::map<QString, std::unique_ptr<cv::CascadeClassifier>> loaded;
    auto it = loaded.find(path);
    if (it == loaded.end()) {
        auto classifier = std::make_unique<cv::CascadeClassifier>();
        if (!classifier->load(QFile::encodeName(path).toStdString()) || classifier->empty())
            return {};
        it = loaded.emplace(path, std::move(classifier)).first;
        std::lock_guard lock(mutex);
        // Recorded only after OpenCV has loaded the file; an entry already there is kept.
        shared.try_emplace(path, nullptr);
    }
    return Detector{nullptr, it->second.get()};
}

} // namespace

QString defaultFaceCascade() {
    return QStringLiteral("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml");
}

double faceCaptureQuality(const mediakit::Pixels &crop) { return qualityOf(greyView(crop)); }

FaceQualityAnalyzer::FaceQualityAnalyzer(QString cascadePath) : m_cascadePath(std::move(cascadePath)) {}

double FaceQualityAnalyzer::bestFaceQuality(const mediakit::Pixels &picture) const {
    const cv::Mat grey = greyView(picture);
    if (grey.empty())
        throw FaceAnalysisError("the picture is not a grey image");
    const Detector detector = detectorFor(m_cascadePath);
    if (!detector)
        throw FaceAnalysisError("the face detector could not be loaded from " + m_cascadePath.toStdString());
    try {
        cv::Mat equalised;
        cv::equalizeHist(grey, equalised);
        std::vector<cv::Rect> faces;
        detector.detect(equalised, faces);
        // Below every possible score, so a face scoring 0 still differs from no face.
        double best = -1;
        for (const cv::Rect &face : faces)
            best = std::max(best, qualityOf(grey(face & cv::Rect(0, 0, grey.cols, grey.rows))));
        return best;
    } catch (const cv::Exception &e) {
        throw FaceAnalysisError(e.what());
    }
}

} // namespace mv::host::library
