// Thumbnail fingerprints: the hash and sharpness of small pictures of known pixels,
// the decoder behind them, and what bad bytes give.

#include "app/services/declutter/fingerprint.h"
#include "mediakit/imaging.h"
#include "mediakit/media_init.h"

#include "mv_test/peak_memory.h"

#include <vips/vips.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

using namespace mv;
using namespace mv::declutter;

namespace {

struct Unref {
    void operator()(VipsImage *image) const {
        if (image)
            g_object_unref(image);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

Image fromPixels(const std::vector<uchar> &samples, int width, int height, int bands,
                 VipsInterpretation interpretation) {
    mediakit::initMediaLibraries();
    Image raw(vips_image_new_from_memory_copy(samples.data(), samples.size(), width, height, bands,
                                              VIPS_FORMAT_UCHAR));
    VipsImage *tagged = nullptr;
    EXPECT_EQ(vips_copy(raw.get(), &tagged, "interpretation", interpretation, nullptr), 0);
    return Image(tagged);
}

// `format` is a vips save suffix, ".png" or ".jpg[Q=90]".
QByteArray encode(VipsImage *image, const char *format) {
    void *buffer = nullptr;
    size_t length = 0;
    EXPECT_EQ(vips_image_write_to_buffer(image, format, &buffer, &length, nullptr), 0) << vips_error_buffer();
    QByteArray bytes(static_cast<const char *>(buffer), qsizetype(length));
    g_free(buffer);
    return bytes;
}

QByteArray greyPng(const std::vector<uchar> &grey, int width, int height) {
    std::vector<uchar> rgb;
    for (uchar v : grey)
        rgb.insert(rgb.end(), {v, v, v});
    return encode(fromPixels(rgb, width, height, 3, VIPS_INTERPRETATION_sRGB).get(), ".png");
}

double brightness(uchar v) { return 0.299 * v + 0.587 * v + 0.114 * v; }

// Laplacian variance of a grey picture, straight from the definition.
double laplacianOf(const std::vector<uchar> &grey, int width, int height) {
    auto at = [&](int x, int y) { return brightness(grey[size_t(y * width + x)]); };
    double sum = 0, squares = 0;
    int n = 0;
    for (int y = 1; y < height - 1; ++y) {
        for (int x = 1; x < width - 1; ++x) {
            const double l = at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) - 4 * at(x, y);
            sum += l;
            squares += l * l;
            ++n;
        }
    }
    return squares / n - (sum / n) * (sum / n);
}

// A textured picture: broad light and shade, which the hash follows, under a fine
// pattern of 16-pixel cells, which makes it sharp.
std::vector<uchar> texture(int size) {
    std::vector<uchar> grey(size_t(size) * size_t(size));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double broad = 60 * std::sin(x / 150.0 + 0.4) * std::cos(y / 190.0) + 30 * std::sin((x + y) / 260.0);
            const double fine = 35 * std::sin(x * M_PI / 8) * std::sin(y * M_PI / 8);
            grey[size_t(y) * size_t(size) + size_t(x)] = uchar(std::clamp(128 + broad + fine, 0.0, 255.0));
        }
    }
    return grey;
}

Image thumbnail(VipsImage *image, int size) {
    VipsImage *out = nullptr;
    EXPECT_EQ(vips_thumbnail_image(image, &out, size, nullptr), 0) << vips_error_buffer();
    return Image(out);
}

int bitsApart(std::int64_t a, std::int64_t b) { return std::popcount(std::uint64_t(a ^ b)); }

// The SOF segment's height and width set to 60,000 each.
QByteArray claimingHuge(QByteArray jpeg) {
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const uchar marker = uchar(jpeg[at + 1]);
        const int length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            for (qsizetype field : {at + 5, at + 7}) {
                jpeg[field] = char(0xEA); // 60000 = 0xEA60
                jpeg[field + 1] = char(0x60);
            }
            return jpeg;
        }
        at += 2 + length;
    }
    ADD_FAILURE() << "no SOF segment";
    return jpeg;
}

TEST(Fingerprint, PicturesOfKnownPixels) {
    // 9 × 8: every box is one pixel, so each bit compares two neighbours. The pixels
    // spell out a hash with bit 63 set, walking up or down by 9 levels per column.
    const std::uint64_t spelled = 0xF0E1D2C3B4A59687ULL;
    std::vector<uchar> grey(72);
    for (int r = 0; r < 8; ++r) {
        int v = 128;
        grey[size_t(r * 9)] = uchar(v);
        for (int c = 0; c < 8; ++c) {
            const bool brighter = (spelled >> (63 - (r * 8 + c))) & 1;
            v += brighter ? -9 : 9;
            grey[size_t(r * 9 + c + 1)] = uchar(v);
        }
    }
    const std::optional<PhotoFingerprint> nine = fingerprintThumbnail(greyPng(grey, 9, 8));
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(nine->hash, std::bit_cast<std::int64_t>(spelled));
    EXPECT_LT(nine->hash, 0);
    EXPECT_DOUBLE_EQ(nine->sharpness, laplacianOf(grey, 9, 8));
    EXPECT_GT(nine->sharpness, 0);

    // Too small in either direction.
    EXPECT_FALSE(fingerprintThumbnail(greyPng(std::vector<uchar>(64, 90), 8, 8)).has_value());
    EXPECT_FALSE(fingerprintThumbnail(greyPng(std::vector<uchar>(63, 90), 9, 7)).has_value());

    // Uniform grey: every comparison equal, nothing to see.
    const std::optional<PhotoFingerprint> flat = fingerprintThumbnail(greyPng(std::vector<uchar>(64 * 48, 117), 64, 48));
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(*flat, (PhotoFingerprint{0, 0.0}));

    // Darker from left to right: all 64 bits.
    std::vector<uchar> ramp(size_t(90 * 40));
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 90; ++x)
            ramp[size_t(y * 90 + x)] = uchar(250 - 2 * x);
    }
    const std::optional<PhotoFingerprint> darker = fingerprintThumbnail(greyPng(ramp, 90, 40));
    ASSERT_TRUE(darker.has_value());
    EXPECT_EQ(darker->hash, -1);
}

TEST(Fingerprint, BoxesOnUnevenEdges) {
    // 10 × 10 with value 10·y + x: the columns fall as 0,1,…,7 and 8–9, the rows as
    // 0,1,2, 3–4, 5,6,7 and 8–9, so each mean is 10 × the row mean + the column mean.
    std::vector<double> plane(100);
    for (int i = 0; i < 100; ++i)
        plane[size_t(i)] = i;
    const double rowMean[8] = {0, 1, 2, 3.5, 5, 6, 7, 8.5};
    const double columnMean[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8.5};
    const std::array<double, 72> means = boxResize(plane, 10, 10);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 9; ++c)
            EXPECT_DOUBLE_EQ(means[size_t(r * 9 + c)], 10 * rowMean[r] + columnMean[c]) << r << "," << c;
    }
    // Brighter to the right everywhere: no bit set.
    EXPECT_EQ(differenceHash(plane, 10, 10), 0);

    // Narrower than the grid: boxes overlap, each at least a pixel.
    const std::vector<double> four = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::array<double, 72> small = boxResize(four, 4, 3);
    EXPECT_DOUBLE_EQ(small[0], 1);      // row 0, column 0: pixel (0, 0)
    EXPECT_DOUBLE_EQ(small[8], 4);      // row 0, column 8: pixel (3, 0)
    EXPECT_DOUBLE_EQ(small[7 * 9 + 8], 12); // last box: pixel (3, 2)

    // No pixels: no division by zero, only zeros.
    const std::array<double, 72> none = boxResize({}, 0, 0);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double m) { return m == 0; }));
    EXPECT_EQ(differenceHash({}, 0, 5), 0);

    // Laplacian by hand: a 4 × 3 plane with one bright pixel at (1, 1). The centres
    // (1, 1) and (2, 1) give −4 and 1: mean −1.5, mean square 8.5, variance 6.25.
    const std::vector<double> spot = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(laplacianVariance(spot, 4, 3), 6.25);
    EXPECT_EQ(laplacianVariance(spot, 4, 2), 0.0);
    EXPECT_EQ(laplacianVariance(spot, 2, 3), 0.0);
}

TEST(Fingerprint, BadBytesGiveNothing) {
    const Image picture = fromPixels(texture(200), 200, 200, 1, VIPS_INTERPRETATION_B_W);
    const QByteArray jpeg = encode(picture.get(), ".jpg[Q=90]");
    ASSERT_TRUE(fingerprintThumbnail(jpeg).has_value());

    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("this is not a picture at all, only words")},
        {"a JPEG's first bytes", jpeg.left(3)},
        {"a JPEG cut in half", jpeg.left(jpeg.size() / 2)},
        {"a PNG cut in half", encode(picture.get(), ".png").left(400)},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(fingerprintThumbnail(c.bytes).has_value()) << c.name;

    // A header claiming 60,000 × 60,000 is refused before anything is allocated for it.
    const QByteArray huge = claimingHuge(jpeg);
    test::PeakMemory peak;
    EXPECT_FALSE(fingerprintThumbnail(huge).has_value());
    EXPECT_FALSE(mediakit::decodePixels(huge).has_value());
    if (peak.usable()) {
        EXPECT_LT(peak.risenMb(), 32.0);
    }
}

TEST(Fingerprint, HoldsAcrossEncodesAndBlur) {
    const std::vector<uchar> grey = texture(1024);
    const Image picture = fromPixels(grey, 1024, 1024, 1, VIPS_INTERPRETATION_B_W);
    const Image small = thumbnail(picture.get(), 256);

    const std::optional<PhotoFingerprint> q95 = fingerprintThumbnail(encode(small.get(), ".jpg[Q=95]"));
    const std::optional<PhotoFingerprint> q85 = fingerprintThumbnail(encode(small.get(), ".jpg[Q=85]"));
    ASSERT_TRUE(q95 && q85);
    EXPECT_GT(q95->sharpness, 80);
    EXPECT_LE(bitsApart(q95->hash, q85->hash), 8);

    VipsImage *blurred = nullptr;
    ASSERT_EQ(vips_gaussblur(picture.get(), &blurred, 8.0, nullptr), 0);
    const Image soft(blurred);
    const std::optional<PhotoFingerprint> blurry =
        fingerprintThumbnail(encode(thumbnail(soft.get(), 256).get(), ".jpg[Q=95]"));
    ASSERT_TRUE(blurry.has_value());
    EXPECT_LT(blurry->sharpness, 80);

    // The same grey picture stored with one band and with three.
    const Image grey256 = fromPixels(texture(256), 256, 256, 1, VIPS_INTERPRETATION_B_W);
    VipsImage *three = nullptr;
    ASSERT_EQ(vips_colourspace(grey256.get(), &three, VIPS_INTERPRETATION_sRGB, nullptr), 0);
    const Image colour(three);
    ASSERT_EQ(vips_image_get_bands(colour.get()), 3);
    const QByteArray oneBand = encode(grey256.get(), ".jpg[Q=90]");
    const QByteArray threeBands = encode(colour.get(), ".jpg[Q=90]");
    const std::optional<mediakit::Pixels> decodedOne = mediakit::decodePixels(oneBand);
    ASSERT_TRUE(decodedOne.has_value());
    EXPECT_EQ(decodedOne->bands(), 3);
    const std::optional<PhotoFingerprint> a = fingerprintThumbnail(oneBand);
    const std::optional<PhotoFingerprint> b = fingerprintThumbnail(threeBands);
    ASSERT_TRUE(a && b);
    EXPECT_LE(bitsApart(a->hash, b->hash), 2);
    EXPECT_NEAR(a->sharpness, b->sharpness, 0.02 * a->sharpness);
}

// What the decoder makes of the layouts pictures come in.
TEST(Fingerprint, DecoderLayouts) {
    struct Case {
        const char *name;
        QByteArray bytes;
        int r, g, b; // the first pixel
        int tolerance;
    };
    const int w = 16, h = 12;
    auto filled = [&](std::initializer_list<uchar> sample) {
        std::vector<uchar> samples;
        for (int i = 0; i < w * h; ++i)
            samples.insert(samples.end(), sample);
        return samples;
    };
    // Cyan ink alone, and black ink alone.
    const Image cyan = fromPixels(filled({255, 0, 0, 0}), w, h, 4, VIPS_INTERPRETATION_CMYK);
    const Image black = fromPixels(filled({0, 0, 0, 255}), w, h, 4, VIPS_INTERPRETATION_CMYK);
    const Image transparent = fromPixels(filled({200, 100, 50, 0}), w, h, 4, VIPS_INTERPRETATION_sRGB);
    const Image greyAlpha = fromPixels(filled({90, 255}), w, h, 2, VIPS_INTERPRETATION_B_W);
    const Image grey = fromPixels(filled({77}), w, h, 1, VIPS_INTERPRETATION_B_W);
    const Case cases[] = {
        {"CMYK JPEG, cyan", encode(cyan.get(), ".jpg[Q=95]"), 0, 255, 255, 12},
        {"CMYK JPEG, black", encode(black.get(), ".jpg[Q=95]"), 0, 0, 0, 12},
        {"RGBA PNG: alpha dropped, not flattened", encode(transparent.get(), ".png"), 200, 100, 50, 0},
        {"grey + alpha PNG", encode(greyAlpha.get(), ".png"), 90, 90, 90, 0},
        {"grey JPEG", encode(grey.get(), ".jpg[Q=95]"), 77, 77, 77, 2},
        {"grey PNG", encode(grey.get(), ".png"), 77, 77, 77, 0},
    };
    for (const Case &c : cases) {
        const std::optional<mediakit::Pixels> pixels = mediakit::decodePixels(c.bytes);
        ASSERT_TRUE(pixels.has_value()) << c.name;
        EXPECT_EQ(pixels->width, w) << c.name;
        EXPECT_EQ(pixels->height, h) << c.name;
        ASSERT_EQ(pixels->data.size(), w * h * 3) << c.name;
        EXPECT_NEAR(uchar(pixels->data[0]), c.r, c.tolerance) << c.name;
        EXPECT_NEAR(uchar(pixels->data[1]), c.g, c.tolerance) << c.name;
        EXPECT_NEAR(uchar(pixels->data[2]), c.b, c.tolerance) << c.name;
    }
    // A picture past the cap the caller gives.
    EXPECT_FALSE(mediakit::decodePixels(encode(grey.get(), ".png"), mediakit::PixelLayout::rgb, 100).has_value());
    EXPECT_FALSE(
        mediakit::decodePixels(encode(grey.get(), ".jpg"), mediakit::PixelLayout::rgb, w * h - 1).has_value());
}

} // namespace
