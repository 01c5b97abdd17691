#pragma once

// Fingerprints of small pictures for declutter: a 64-bit difference hash that
// near-identical pictures share or nearly share, and a sharpness value (the variance
// of the Laplacian of the brightness) that is low for blurred pictures. Pure
// functions, safe on any thread; the scan runs them on its background workers.
//
// A brightness plane holds one double per pixel, rows from the top, each row from
// the left: pixel (x, y) is at index y × width + x.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mv::declutter {

struct PhotoFingerprint {
    std::int64_t hash = 0; // bit 63 set gives a negative value
    double sharpness = 0;  // 0 or more

    friend bool operator==(const PhotoFingerprint &, const PhotoFingerprint &) = default;
};

// The fingerprint of an encoded picture (a JPEG thumbnail, or any format the decoder
// knows, recognised by content). None for bytes that do not decode, for a picture
// narrower than 9 or lower than 8 pixels, or one whose header claims more than the
// decoder's pixel cap. Never throws; pixels are read as stored (thumbnails arrive
// upright).
std::optional<PhotoFingerprint> fingerprintThumbnail(const QByteArray &bytes) noexcept;

// The brightness of a thumbnail as the duplicate check keeps it: width and height
// (16 bits each, little-endian), then one byte per pixel, rows from the top. None for
// bytes that do not decode or a picture over kDetailSide pixels a side.
inline constexpr int kDetailSide = 1024;
std::optional<QByteArray> thumbnailDetail(const QByteArray &bytes) noexcept;

// Whether two details hold the same picture, not just a similar one: the same size,
// a mean absolute difference of at most kSameMeanDifference, hardly a pixel off by
// more than kSamePixelDifference, and no block of kSameBlock × kSameBlock pixels whose
// mean difference is above kSameBlockDifference. A re-encode or a copy without its
// metadata passes; a changed line of text, a changed figure where the text is a few
// pixels high, or a subject that moved does not.
inline constexpr double kSameMeanDifference = 2.0;
inline constexpr int kSamePixelDifference = 16;
inline constexpr int kSameBlock = 8;
inline constexpr int kSameBlockDifference = 12;
bool samePicture(const QByteArray &a, const QByteArray &b);

// The means of 9 columns × 8 rows of boxes over the plane, row by row (index =
// row × 9 + column). Boxes are at least one pixel; they overlap on planes narrower
// than 9 or lower than 8 pixels. A plane without pixels gives zeros.
std::array<double, 72> boxResize(std::span<const double> plane, int width, int height);

// Bit 63 down to bit 0: for each box row and each of its first 8 columns, whether the
// box is strictly brighter than its right neighbour.
std::int64_t differenceHash(std::span<const double> plane, int width, int height);

// The variance of L = above + below + left + right − 4 × centre over the pixels off
// the border; 0 when a side is below 3.
double laplacianVariance(std::span<const double> plane, int width, int height);

} // namespace mv::declutter
