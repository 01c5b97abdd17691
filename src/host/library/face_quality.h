#pragma once

#include "mediakit/imaging.h"

#include <QString>

#include <stdexcept>

namespace mv::host::library {

// The frontal-face cascade that opencv-data installs.
QString defaultFaceCascade();

// How well a face is captured, 0..1, from its crop (grey pixels). Our own measure, a
// pure function of the crop:
//   g = the crop resized to 128 × 128;
//   v = std(Laplacian(g)) / std(g): edge energy relative to the crop's contrast, so
//       neither a large nor a dark face passes for a sharp one;
//   s = 1 − e^(−v / 0.35);
//   e = clamp(1 − |mean(g)/255 − 0.5| / 0.4, 0, 1): a face far from the mid-tones is
//       under- or over-exposed;
//   q = s · (0.5 + 0.5 e).
// A flat crop scores 0.
double faceCaptureQuality(const mediakit::Pixels &crop);

// Why an analysis could not be made (the cascade did not load, OpenCV failed).
class FaceAnalysisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds frontal faces with a Haar cascade on the equalised grey picture (smallest face
// 24 px; the faces cv::CascadeClassifier finds, found by HaarCascade) and answers the
// best face's quality, or −1 when there is none. The cascade is loaded on first use and
// shared; safe to call from many threads.
class FaceQualityAnalyzer {
public:
    explicit FaceQualityAnalyzer(QString cascadePath = defaultFaceCascade());

    // `picture` is upright, grey. Throws FaceAnalysisError when it cannot analyse.
    double bestFaceQuality(const mediakit::Pixels &picture) const;

private:
    QString m_cascadePath;
};

} // namespace mv::host::library
