#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace mv::host::library {

struct HaarModel;

// A trained boosted Haar cascade (OpenCV's XML: "BOOST" stages of decision trees over
// upright "HAAR" features) and its multi-scale search over a grey picture.
//
// detect() finds exactly the objects cv::CascadeClassifier::detectMultiScale finds
// with the same arguments (flags 0, no largest size): the same scales, the same
// resized pictures and integral images (made by the same OpenCV calls), the same
// variance normalisation, tree walks and float arithmetic in the same order, and the
// same grouping (cv::groupRectangles). Only the walk over the windows differs: on a
// processor with AVX2 eight neighbouring windows of a row go through the first stages
// side by side (every node of a tree worked out for all eight, no branch per node),
// and the few windows still standing finish one at a time. OpenCV takes each window
// alone through a virtual evaluator, and on an ordinary photo, where most windows
// pass a few stages before they fail, its branches per node cost more than the sums.
class HaarCascade {
public:
    // None when the file cannot be read or holds another kind of cascade (LBP or HOG
    // features, categorical trees, tilted features).
    static std::shared_ptr<const HaarCascade> load(const QString &path);

    // How windows are walked: side by side where the processor can (the default), or
    // one at a time (the same answers; tests compare the two).
    enum class Walk { fastest, oneByOne };

    // `grey` is 8-bit, one channel. `scaleFactor` > 1.
    std::vector<cv::Rect> detect(const cv::Mat &grey, double scaleFactor, int minNeighbors, cv::Size minSize,
                                 Walk walk = Walk::fastest) const;

    cv::Size window() const { return m_window; }

private:
    std::shared_ptr<const HaarModel> m_model;
    cv::Size m_window;
};

} // namespace mv::host::library
