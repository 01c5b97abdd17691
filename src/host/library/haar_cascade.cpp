#include "host/library/haar_cascade.h"

#include <QFile>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

// Built with -ffp-contract=off (src/host/cmake/opencv.cmake): every product and sum
// rounds on its own, as in OpenCV's search.

namespace mv::host::library {

struct HaarRect {
    int x, y, width, height;
    float weight;
};
struct HaarNode {
    int left, right, feature;
    float threshold;
};
struct HaarStage {
    int firstTree, trees;
    int firstNode, firstLeaf; // where the stage's nodes and leaves start
    float threshold;
};

struct HaarModel {
    cv::Size window;
    std::vector<std::array<HaarRect, 3>> features;
    std::vector<HaarNode> nodes;
    std::vector<float> leaves;
    std::vector<int> treeNodes; // nodes per tree; a tree has one leaf more
    std::vector<HaarStage> stages;
};

namespace {

constexpr float kStageThresholdEps = 1e-5f; // what OpenCV takes off each stage threshold
constexpr double kGroupEps = 0.2;
constexpr int kLanes = 8;

// A feature placed in integral images of one row step: four corners per rect.
struct Placed {
    int ofs[3][4];
    float weight[3];
};

// A tree node with its feature placed: what a walk reads at a node, in one place.
struct PlacedNode {
    Placed feature;
    float threshold;
    int left, right;
};

// What a search over one picture shares.
struct Scan {
    const HaarModel *model = nullptr;
    int step = 0; // of the integral images, in ints
    std::vector<PlacedNode> nodes; // the model's, in its order
    int normOfs[4] = {0, 0, 0, 0};
    double area = 0;   // of the rect the variance is taken over
    int sqOffset = 0;  // from a point of the sum image to the same point of the squared one
};

inline int sumAt(const int *p, const int ofs[4]) {
    // Corner sums of a squared integral wrap around 32 bits; their differences are
    // still exact modulo 2^32, as unsigned arithmetic keeps them.
    return int(unsigned(p[ofs[0]]) - unsigned(p[ofs[1]]) - unsigned(p[ofs[2]]) + unsigned(p[ofs[3]]));
}

// OpenCV's setWindow: the window's normalisation factor, or none for a window of too
// little contrast (which OpenCV does not search).
inline bool normFactorAt(const Scan &scan, const int *window, float &normFactor) {
    const int valsum = sumAt(window, scan.normOfs);
    const unsigned valsqsum = unsigned(sumAt(window + scan.sqOffset, scan.normOfs));
    double nf = scan.area * valsqsum - double(valsum) * valsum;
    if (!(nf > 0.))
        return false;
    nf = std::sqrt(nf);
    normFactor = float(1. / nf);
    return scan.area * normFactor < 1e-1;
}

// OpenCV's predictOrdered from stage `first` on: 1 when every stage passes, else minus
// the stage that rejected the window (0 for the first).
int predictFrom(const Scan &scan, const int *window, float normFactor, int first) {
    const HaarModel &m = *scan.model;
    const PlacedNode *nodes = scan.nodes.data();
    const float *leaves = m.leaves.data();
    const int nstages = int(m.stages.size());
    for (int si = first; si < nstages; ++si) {
        const HaarStage &stage = m.stages[std::size_t(si)];
        int nodeOfs = stage.firstNode, leafOfs = stage.firstLeaf;
        double sum = 0;
        for (int wi = 0; wi < stage.trees; ++wi) {
            const int nodeCount = m.treeNodes[std::size_t(stage.firstTree + wi)];
            int idx = 0;
            do {
                const PlacedNode &node = nodes[nodeOfs + idx];
                const Placed &f = node.feature;
                float ret = f.weight[0] * float(sumAt(window, f.ofs[0])) + f.weight[1] * float(sumAt(window, f.ofs[1]));
                if (f.weight[2] != 0.0f)
                    ret += f.weight[2] * float(sumAt(window, f.ofs[2]));
                const float val = ret * normFactor;
                idx = val < node.threshold ? node.left : node.right;
            } while (idx > 0);
            sum += leaves[leafOfs - idx];
            nodeOfs += nodeCount;
            leafOfs += nodeCount + 1;
        }
        if (sum < stage.threshold)
            return -si;
    }
    return 1;
}

// One row of windows, one at a time, as OpenCV's invoker walks it. Found windows'
// x go to `found`.
void scanRowPlain(const Scan &scan, const int *row, int width, int xstep, std::vector<int> &found) {
    for (int x = 0; x < width; x += xstep) {
        const int *window = row + x;
        float normFactor = 1;
        if (!normFactorAt(scan, window, normFactor))
            continue;
        const int result = predictFrom(scan, window, normFactor, 0);
        if (result > 0)
            found.push_back(x);
        if (result == 0)
            x += xstep; // rejected at once: the next window is skipped
    }
}

// The same with eight windows side by side (x, x + step, ..., x + 7 step).

template <int XStep> __attribute__((target("avx2"))) inline __m256i load8(const int *p) {
    if constexpr (XStep == 1)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    // Every second int of sixteen.
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8)));
    const __m256 evens = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); // a0 a2 b0 b2 | a4 a6 b4 b6
    return _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
}

template <int XStep> __attribute__((target("avx2"))) inline __m256i sum8(const int *p, const int ofs[4]) {
    const __m256i a = load8<XStep>(p + ofs[0]), b = load8<XStep>(p + ofs[1]);
    const __m256i c = load8<XStep>(p + ofs[2]), d = load8<XStep>(p + ofs[3]);
    return _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(a, b), c), d);
}

template <int XStep>
__attribute__((target("avx2"))) inline __m256 feature8(const Placed &f, const int *p, __m256 normFactor) {
    __m256 ret = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(f.weight[0]), _mm256_cvtepi32_ps(sum8<XStep>(p, f.ofs[0]))),
                               _mm256_mul_ps(_mm256_set1_ps(f.weight[1]), _mm256_cvtepi32_ps(sum8<XStep>(p, f.ofs[1]))));
    if (f.weight[2] != 0.0f)
        ret = _mm256_add_ps(ret, _mm256_mul_ps(_mm256_set1_ps(f.weight[2]), _mm256_cvtepi32_ps(sum8<XStep>(p, f.ofs[2]))));
    return _mm256_mul_ps(ret, normFactor);
}

// The eight windows' normalisation factors; bit i of the answer is set when window i
// has enough contrast to be searched.
template <int XStep>
__attribute__((target("avx2"))) inline int normFactors8(const Scan &scan, const int *p, __m256 &out) {
    const __m256i valsum = sum8<XStep>(p, scan.normOfs);
    const __m256i valsqsum = sum8<XStep>(p + scan.sqOffset, scan.normOfs);
    const __m256d area = _mm256_set1_pd(scan.area);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d twoTo32 = _mm256_set1_pd(4294967296.0);
    const __m256d tenth = _mm256_set1_pd(1e-1);
    const __m256d one = _mm256_set1_pd(1.0);
    int ok = 0;
    __m128 halves[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i s = h ? _mm256_extracti128_si256(valsum, 1) : _mm256_castsi256_si128(valsum);
        const __m128i q = h ? _mm256_extracti128_si256(valsqsum, 1) : _mm256_castsi256_si128(valsqsum);
        const __m256d sd = _mm256_cvtepi32_pd(s);
        __m256d qd = _mm256_cvtepi32_pd(q); // read as unsigned: 2^32 more where the sign is set
        qd = _mm256_add_pd(qd, _mm256_and_pd(_mm256_cmp_pd(qd, zero, _CMP_LT_OQ), twoTo32));
        const __m256d nf = _mm256_sub_pd(_mm256_mul_pd(area, qd), _mm256_mul_pd(sd, sd));
        const __m256d positive = _mm256_cmp_pd(nf, zero, _CMP_GT_OQ);
        const __m256d inverse = _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_max_pd(nf, zero)));
        const __m128 factor = _mm256_cvtpd_ps(inverse);
        const __m256d small = _mm256_cmp_pd(_mm256_mul_pd(area, _mm256_cvtps_pd(factor)), tenth, _CMP_LT_OQ);
        ok |= _mm256_movemask_pd(_mm256_and_pd(positive, small)) << (4 * h);
        halves[h] = factor;
    }
    out = _mm256_set_m128(halves[1], halves[0]);
    return ok;
}

// Stage `si` for the eight windows; bit i of the answer is set when window i passes.
template <int XStep>
__attribute__((target("avx2"))) inline int stage8(const Scan &scan, int si, const int *p, __m256 normFactor) {
    const HaarModel &m = *scan.model;
    const HaarStage &stage = m.stages[std::size_t(si)];
    const PlacedNode *nodes = scan.nodes.data() + stage.firstNode;
    const float *leaves = m.leaves.data() + stage.firstLeaf;
    const int *treeNodes = m.treeNodes.data() + stage.firstTree;
    __m256d sumLo = _mm256_setzero_pd(), sumHi = _mm256_setzero_pd();
    for (int wi = 0; wi < stage.trees; ++wi) {
        const int nodeCount = treeNodes[wi];
        // Every window starts at the first node; after it, each window's place in the
        // tree: a walk only goes to later nodes, so one pass over the nodes in order
        // takes every window to its leaf (0, -1, ...).
        const PlacedNode &root = nodes[0];
        const __m256 rootVal = feature8<XStep>(root.feature, p, normFactor);
        const __m256i rootLess = _mm256_castps_si256(_mm256_cmp_ps(rootVal, _mm256_set1_ps(root.threshold), _CMP_LT_OQ));
        __m256i idx = _mm256_blendv_epi8(_mm256_set1_epi32(root.right), _mm256_set1_epi32(root.left), rootLess);
        for (int n = 1; n < nodeCount; ++n) {
            const __m256i here = _mm256_cmpeq_epi32(idx, _mm256_set1_epi32(n));
            if (_mm256_testz_si256(here, here))
                continue;
            const PlacedNode &node = nodes[n];
            const __m256 val = feature8<XStep>(node.feature, p, normFactor);
            const __m256i less = _mm256_castps_si256(_mm256_cmp_ps(val, _mm256_set1_ps(node.threshold), _CMP_LT_OQ));
            const __m256i next = _mm256_blendv_epi8(_mm256_set1_epi32(node.right), _mm256_set1_epi32(node.left), less);
            idx = _mm256_blendv_epi8(idx, next, here);
        }
        // Leaf 0, -1, ... of the tree: picked from a register when the tree has at
        // most eight (the leaves are padded so that eight can always be loaded).
        const __m256i leafIdx = _mm256_sub_epi32(_mm256_setzero_si256(), idx);
        const __m256 leaf = nodeCount < kLanes ? _mm256_permutevar8x32_ps(_mm256_loadu_ps(leaves), leafIdx)
                                               : _mm256_i32gather_ps(leaves, leafIdx, 4);
        sumLo = _mm256_add_pd(sumLo, _mm256_cvtps_pd(_mm256_castps256_ps128(leaf)));
        sumHi = _mm256_add_pd(sumHi, _mm256_cvtps_pd(_mm256_extractf128_ps(leaf, 1)));
        nodes += nodeCount;
        leaves += nodeCount + 1;
    }
    const __m256d threshold = _mm256_set1_pd(double(stage.threshold));
    const int below = _mm256_movemask_pd(_mm256_cmp_pd(sumLo, threshold, _CMP_LT_OQ)) |
                      (_mm256_movemask_pd(_mm256_cmp_pd(sumHi, threshold, _CMP_LT_OQ)) << 4);
    return ~below & 0xff;
}

template <int XStep>
__attribute__((target("avx2"))) void scanRowAvx2(const Scan &scan, const int *row, int width, std::vector<int> &found) {
    constexpr int xstep = XStep;
    const int nstages = int(scan.model->stages.size());
    int x = 0;
    while (x < width) {
        const int *p = row + x;
        const int inRow = std::min(kLanes, (width - x + xstep - 1) / xstep); // windows of the row left here
        const int valid = (1 << inRow) - 1;
        __m256 normFactor;
        const int searched = normFactors8<XStep>(scan, p, normFactor) & valid;
        const int first = searched ? stage8<XStep>(scan, 0, p, normFactor) : 0;
        // OpenCV skips the window after one the first stage rejects: walk the eight as
        // it would to learn which it looks at at all.
        int visited = 0, k = 0;
        while (k < inRow) {
            visited |= 1 << k;
            k += ((searched >> k) & 1) && !((first >> k) & 1) ? 2 : 1;
        }
        int alive = visited & searched & first;
        int si = 1;
        // Side by side while it pays; the last windows standing go on one at a time.
        for (; si < nstages && __builtin_popcount(unsigned(alive)) >= 2; ++si)
            alive &= stage8<XStep>(scan, si, p, normFactor);
        if (alive) {
            alignas(32) float factors[kLanes];
            _mm256_store_ps(factors, normFactor);
            for (int lane = 0; lane < kLanes; ++lane) {
                if (!((alive >> lane) & 1))
                    continue;
                if (si >= nstages || predictFrom(scan, p + lane * xstep, factors[lane], si) > 0)
                    found.push_back(x + lane * xstep);
            }
        }
        x += k * xstep;
    }
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

} // namespace

std::shared_ptr<const HaarCascade> HaarCascade::load(const QString &path) {
    try {
        cv::FileStorage fs(QFile::encodeName(path).toStdString(), cv::FileStorage::READ);
        if (!fs.isOpened())
            return nullptr;
        const cv::FileNode root = fs.getFirstTopLevelNode();
        if (std::string(root["stageType"]) != "BOOST" || std::string(root["featureType"]) != "HAAR")
            return nullptr;
        auto model = std::make_shared<HaarModel>();
        model->window = cv::Size(int(root["width"]), int(root["height"]));
        if (model->window.width <= 2 || model->window.height <= 2)
            return nullptr;
        const cv::FileNode params = root["featureParams"];
        if (params.empty() || int(params["maxCatCount"]) != 0)
            return nullptr;
        constexpr int kNodeStep = 4; // left, right, feature, threshold

        const cv::FileNode stages = root["stages"];
        if (stages.empty())
            return nullptr;
        for (cv::FileNodeIterator it = stages.begin(); it != stages.end(); ++it) {
            const cv::FileNode stageNode = *it;
            HaarStage stage{};
            stage.threshold = float(stageNode["stageThreshold"]) - kStageThresholdEps;
            const cv::FileNode weaks = stageNode["weakClassifiers"];
            if (weaks.empty())
                return nullptr;
            stage.trees = int(weaks.size());
            stage.firstTree = int(model->treeNodes.size());
            stage.firstNode = int(model->nodes.size());
            stage.firstLeaf = int(model->leaves.size());
            model->stages.push_back(stage);
            for (cv::FileNodeIterator w = weaks.begin(); w != weaks.end(); ++w) {
                const cv::FileNode internal = (*w)["internalNodes"];
                const cv::FileNode leaves = (*w)["leafValues"];
                if (internal.empty() || leaves.empty())
                    return nullptr;
                const int nodeCount = int(internal.size()) / kNodeStep;
                if (nodeCount <= 0 || int(internal.size()) != nodeCount * kNodeStep ||
                    int(leaves.size()) != nodeCount + 1)
                    return nullptr;
                model->treeNodes.push_back(nodeCount);
                int i = 0;
                for (cv::FileNodeIterator n = internal.begin(); n != internal.end(); ++i) {
                    HaarNode node{};
                    node.left = int(*n);
                    ++n;
                    node.right = int(*n);
                    ++n;
                    node.feature = int(*n);
                    ++n;
                    node.threshold = float(*n);
                    ++n;
                    // A walk goes only down to later nodes of its own tree (so it ends),
                    // and leaves are numbered 0, -1, -2, ... within the tree.
                    for (const int child : {node.left, node.right}) {
                        if (child >= nodeCount || child < -nodeCount || (child > 0 && child <= i))
                            return nullptr;
                    }
                    model->nodes.push_back(node);
                }
                for (cv::FileNodeIterator l = leaves.begin(); l != leaves.end(); ++l)
                    model->leaves.push_back(float(*l));
            }
        }

        const cv::FileNode features = root["features"];
        if (features.empty())
            return nullptr;
        for (cv::FileNodeIterator it = features.begin(); it != features.end(); ++it) {
            if (int((*it)["tilted"]) != 0)
                return nullptr;
            std::array<HaarRect, 3> rects{};
            const cv::FileNode list = (*it)["rects"];
            int ri = 0;
            for (cv::FileNodeIterator r = list.begin(); r != list.end(); ++r, ++ri) {
                if (ri >= 3)
                    return nullptr;
                cv::FileNodeIterator v = (*r).begin();
                HaarRect &rect = rects[std::size_t(ri)];
                v >> rect.x >> rect.y >> rect.width >> rect.height >> rect.weight;
                if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 ||
                    rect.x + rect.width > model->window.width || rect.y + rect.height > model->window.height)
                    return nullptr;
            }
            model->features.push_back(rects);
        }
        for (const HaarNode &node : model->nodes) {
            if (node.feature < 0 || std::size_t(node.feature) >= model->features.size())
                return nullptr;
        }
        // Eight leaves can be loaded from any tree's first.
        model->leaves.resize(model->leaves.size() + kLanes, 0.f);
        auto cascade = std::shared_ptr<HaarCascade>(new HaarCascade);
        cascade->m_window = model->window;
        cascade->m_model = std::move(model);
        return cascade;
    } catch (const cv::Exception &) {
        return nullptr;
    }
}

std::vector<cv::Rect> HaarCascade::detect(const cv::Mat &grey, double scaleFactor, int minNeighbors,
                                          cv::Size minSize, Walk walk) const {
    CV_Assert(scaleFactor > 1 && grey.type() == CV_8UC1);
    const HaarModel &m = *m_model;
    std::vector<cv::Rect> objects;
    const cv::Size imgsz = grey.size();
    if (imgsz.height < m.window.height || imgsz.width < m.window.width)
        return objects;
    const cv::Size maxSize = imgsz;

    // The scales, as OpenCV picks them (a double factor, then kept as float).
    std::vector<float> allScales, scales;
    for (double factor = 1;; factor *= scaleFactor) {
        const cv::Size size(cvRound(m.window.width * factor), cvRound(m.window.height * factor));
        if (size.width > imgsz.width || size.height > imgsz.height)
            break;
        allScales.push_back(float(factor));
    }
    for (const float scale : allScales) {
        const cv::Size size(cvRound(m.window.width * scale), cvRound(m.window.height * scale));
        if (size.width > maxSize.width || size.height > maxSize.height)
            break;
        if (size.width < minSize.width || size.height < minSize.height)
            continue;
        scales.push_back(scale);
    }
    if (scales.empty())
        return objects;

    struct ScaleData {
        float scale;
        int xstep;    // windows are this far apart, across and down
        cv::Size szi; // the integral images' size: the picture's plus one
    };
    std::vector<ScaleData> data;
    data.reserve(scales.size());
    for (const float sc : scales) {
        const cv::Size sz(cvRound(imgsz.width / sc), cvRound(imgsz.height / sc));
        data.push_back({sc, sc >= 2 ? 1 : 2, cv::Size(sz.width + 1, sz.height + 1)});
    }
    const auto workingSize = [&m](const ScaleData &s) {
        return cv::Size(std::max(s.szi.width - m.window.width, 0), std::max(s.szi.height - m.window.height, 0));
    };
    // OpenCV cuts each scale's rows into stripes and searches rows up to their end.
    const int nstripes = cvCeil(workingSize(data[0]).width / 32.);

    // Each scale's integral images in turn, in one buffer sized for the first (the
    // largest), all with one row step so that the feature offsets hold for all.
    Scan scan;
    scan.model = &m;
    scan.step = data[0].szi.width;
    const int rows = data[0].szi.height;
    scan.sqOffset = scan.step * rows;
    // Past the end: what eight windows side by side read beyond the last row's
    // windows (their answers are not used).
    const std::size_t slack = std::size_t(2 * kLanes + m.window.width + 2);
    std::vector<int> buffer(std::size_t(scan.sqOffset) * 2 + slack, 0);
    const auto cornerOffsets = [&scan](int ofs[4], int x, int y, int w, int h) {
        ofs[0] = x + scan.step * y;
        ofs[1] = x + w + scan.step * y;
        ofs[2] = x + scan.step * (y + h);
        ofs[3] = x + w + scan.step * (y + h);
    };
    std::vector<Placed> placed(m.features.size());
    for (std::size_t i = 0; i < m.features.size(); ++i) {
        for (int r = 0; r < 3; ++r) {
            const HaarRect &rect = m.features[i][std::size_t(r)];
            cornerOffsets(placed[i].ofs[r], rect.x, rect.y, rect.width, rect.height);
            placed[i].weight[r] = rect.weight;
        }
    }
    scan.nodes.reserve(m.nodes.size());
    for (const HaarNode &node : m.nodes)
        scan.nodes.push_back({placed[std::size_t(node.feature)], node.threshold, node.left, node.right});
    const cv::Rect normRect(1, 1, m.window.width - 2, m.window.height - 2);
    cornerOffsets(scan.normOfs, normRect.x, normRect.y, normRect.width, normRect.height);
    scan.area = normRect.area();

    const bool sideBySide = walk == Walk::fastest && haveAvx2();
    cv::Mat resized;
    std::vector<int> found;
    for (const ScaleData &s : data) {
        const cv::Size sz(s.szi.width - 1, s.szi.height - 1);
        cv::resize(grey, resized, sz, 1. / s.scale, 1. / s.scale, cv::INTER_LINEAR_EXACT);
        cv::Mat sum(s.szi, CV_32S, buffer.data(), std::size_t(scan.step) * sizeof(int));
        cv::Mat sqsum(s.szi, CV_32S, buffer.data() + scan.sqOffset, std::size_t(scan.step) * sizeof(int));
        cv::integral(resized, sum, sqsum, cv::noArray(), CV_32S, CV_32S);
        CV_Assert(sum.data == reinterpret_cast<uchar *>(buffer.data()) &&
                  sqsum.data == reinterpret_cast<uchar *>(buffer.data() + scan.sqOffset));

        const cv::Size szw = workingSize(s);
        const int stripe = std::max((szw.height / s.xstep + nstripes - 1) / nstripes, 1) * s.xstep;
        const int y1 = std::min(nstripes * stripe, szw.height);
        const cv::Size winSize(cvRound(m.window.width * s.scale), cvRound(m.window.height * s.scale));
        for (int y = 0; y < y1; y += s.xstep) {
            const int *row = buffer.data() + std::size_t(y) * std::size_t(scan.step);
            found.clear();
            // Scales of 2 and up step by 1, the others by 2.
            if (sideBySide && s.xstep == 1)
                scanRowAvx2<1>(scan, row, szw.width, found);
            else if (sideBySide)
                scanRowAvx2<2>(scan, row, szw.width, found);
            else
                scanRowPlain(scan, row, szw.width, s.xstep, found);
            for (const int x : found)
                objects.emplace_back(cvRound(x * s.scale), cvRound(y * s.scale), winSize.width, winSize.height);
        }
    }
    cv::groupRectangles(objects, minNeighbors, kGroupEps);
    // What lies outside the picture is cut off, and what is left of nothing dropped.
    const cv::Rect whole(0, 0, imgsz.width, imgsz.height);
    std::vector<cv::Rect> clipped;
    clipped.reserve(objects.size());
    for (const cv::Rect &r : objects) {
        if (const cv::Rect inside = r & whole; inside.area() > 0)
            clipped.push_back(inside);
    }
    return clipped;
}

} // namespace mv::host::library
