#include "app/services/declutter/fingerprint.h"

#include "mediakit/imaging.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>
#include <vector>

namespace mv::declutter {

namespace {

bool planeFits(std::span<const double> plane, int width, int height) {
    return width > 0 && height > 0 && plane.size() >= size_t(width) * size_t(height);
}

// What a worker keeps between pictures: the decoded pixels and the brightness plane,
// reused so that a batch of thumbnails allocates once. A rare large picture's buffers
// are let go after it.
struct Scratch {
    static constexpr size_t kKeepPixels = size_t(1) << 20;
    mediakit::Pixels pixels;
    std::vector<double> plane;

    void trim() {
        if (plane.capacity() > kKeepPixels)
            std::vector<double>().swap(plane);
        if (size_t(pixels.data.capacity()) > 3 * kKeepPixels)
            pixels.data = QByteArray();
    }
};

thread_local Scratch t_scratch;

} // namespace

std::array<double, 72> boxResize(std::span<const double> plane, int width, int height) {
    std::array<double, 72> means{};
    if (!planeFits(plane, width, height))
        return means;
    // Whole-number bounds as the 9 × 8 grid falls on the pixels; every box keeps at
    // least one pixel.
    int left[9], right[9];
    for (int c = 0; c < 9; ++c) {
        left[c] = int(qint64(width) * c / 9);
        right[c] = std::min(width, std::max(left[c] + 1, int(qint64(width) * (c + 1) / 9)));
    }
    for (int r = 0; r < 8; ++r) {
        const int top = int(qint64(height) * r / 8);
        const int bottom = std::min(height, std::max(top + 1, int(qint64(height) * (r + 1) / 8)));
        for (int c = 0; c < 9; ++c) {
            double sum = 0;
            for (int y = top; y < bottom; ++y) {
                const double *row = plane.data() + size_t(y) * size_t(width);
                for (int x = left[c]; x < right[c]; ++x)
                    sum += row[x];
            }
            means[size_t(r * 9 + c)] = sum / double(qint64(right[c] - left[c]) * qint64(bottom - top));
        }
    }
    return means;
}

std::int64_t differenceHash(std::span<const double> plane, int width, int height) {
    const std::array<double, 72> means = boxResize(plane, width, height);
    std::uint64_t hash = 0;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c)
            hash = (hash << 1) | (means[size_t(r * 9 + c)] > means[size_t(r * 9 + c + 1)] ? 1u : 0u);
    }
    return std::bit_cast<std::int64_t>(hash);
}

double laplacianVariance(std::span<const double> plane, int width, int height) {
    if (width < 3 || height < 3 || !planeFits(plane, width, height))
        return 0;
    const size_t w = size_t(width);
    double sum = 0, squares = 0;
    for (int y = 1; y < height - 1; ++y) {
        const double *above = plane.data() + (size_t(y) - 1) * w;
        const double *centre = above + w;
        const double *below = centre + w;
        for (int x = 1; x < width - 1; ++x) {
            const double l = above[x] + below[x] + centre[x - 1] + centre[x + 1] - 4 * centre[x];
            sum += l;
            squares += l * l;
        }
    }
    const double n = double(width - 2) * double(height - 2);
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    // Rounding can leave a flat picture's variance a hair below zero.
    return variance > 0 ? variance : 0;
}

std::optional<PhotoFingerprint> fingerprintThumbnail(const QByteArray &bytes) noexcept {
    try {
        Scratch &scratch = t_scratch;
        struct TrimAfter {
            Scratch &scratch;
            ~TrimAfter() { scratch.trim(); }
        } trim{scratch};
        mediakit::Pixels &pixels = scratch.pixels;
        if (!mediakit::decodePixelsInto(bytes, mediakit::PixelLayout::rgb, pixels))
            return std::nullopt;
        const int width = pixels.width, height = pixels.height;
        if (width < 9 || height < 8)
            return std::nullopt;
        const size_t count = size_t(width) * size_t(height);
        if (size_t(pixels.data.size()) < count * 3)
            return std::nullopt;
        scratch.plane.resize(count);
        double *plane = scratch.plane.data();
        const auto *rgb = reinterpret_cast<const uchar *>(pixels.data.constData());
        for (size_t i = 0; i < count; ++i, rgb += 3)
            plane[i] = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        const std::span<const double> view(plane, count);
        return PhotoFingerprint{differenceHash(view, width, height), laplacianVariance(view, width, height)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QByteArray> thumbnailDetail(const QByteArray &bytes) noexcept {
    try {
        const std::optional<mediakit::Pixels> grey = mediakit::decodePixels(bytes, mediakit::PixelLayout::grey);
        if (!grey || grey->width < 1 || grey->height < 1 || grey->width > kDetailSide || grey->height > kDetailSide)
            return std::nullopt;
        const qsizetype count = qsizetype(grey->width) * grey->height;
        if (grey->data.size() < count)
            return std::nullopt;
        QByteArray detail;
        detail.reserve(4 + count);
        for (const int side : {grey->width, grey->height}) {
            detail.append(char(side & 0xFF));
            detail.append(char((side >> 8) & 0xFF));
        }
        detail.append(grey->data.constData(), count);
        return detail;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// The width and height a detail claims, when its bytes hold them.
std::optional<std::pair<int, int>> detailSize(const QByteArray &detail) {
    if (detail.size() < 4)
        return std::nullopt;
    const auto *b = reinterpret_cast<const uchar *>(detail.constData());
    const int width = b[0] | (b[1] << 8), height = b[2] | (b[3] << 8);
    if (width < 1 || height < 1 || detail.size() != 4 + qsizetype(width) * height)
        return std::nullopt;
    return std::pair{width, height};
}

} // namespace

bool samePicture(const QByteArray &a, const QByteArray &b) {
    const auto sizeA = detailSize(a), sizeB = detailSize(b);
    if (!sizeA || !sizeB || *sizeA != *sizeB)
        return false;
    const qsizetype count = a.size() - 4;
    const auto *pa = reinterpret_cast<const uchar *>(a.constData()) + 4;
    const auto *pb = reinterpret_cast<const uchar *>(b.constData()) + 4;
    std::int64_t total = 0;
    qsizetype off = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const int d = std::abs(int(pa[i]) - int(pb[i]));
        total += d;
        off += d > kSamePixelDifference ? 1 : 0;
    }
    // One pixel in 4096 may be off (a 256-pixel thumbnail: 16): compression rings
    // around a hard edge; a changed line of text or a moved hand takes many more.
    if (double(total) > kSameMeanDifference * double(count) || off * 4096 > count)
        return false;
    // A changed figure on a page is a few pixels, under both bounds above, but all of
    // them in one place: no small block may differ much. Blocks at the right and bottom
    // edges are as large as the picture leaves them.
    const int width = sizeA->first, height = sizeA->second;
    for (int top = 0; top < height; top += kSameBlock) {
        const int rows = std::min(kSameBlock, height - top);
        for (int left = 0; left < width; left += kSameBlock) {
            const int columns = std::min(kSameBlock, width - left);
            int sum = 0;
            for (int y = top; y < top + rows; ++y) {
                const qsizetype row = qsizetype(y) * width;
                for (int x = left; x < left + columns; ++x)
                    sum += std::abs(int(pa[row + x]) - int(pb[row + x]));
            }
            if (sum > kSameBlockDifference * rows * columns)
                return false;
        }
    }
    return true;
}

} // namespace mv::declutter
