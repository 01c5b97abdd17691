// Declutter's rules and fingerprints against plain baselines on the same input.
//
// 1. A library of 50,000 items (45,000 photos over three years, a third in bursts,
//    5 % exact copies; 5,000 videos with frame hashes): every list and the
//    reclaimable bytes of a fresh result, against the rules worked out over every
//    pair of photos and of videos. The groups must be equal. Bar: ours at most 0.05 ×
//    the baseline's time.
// 2. fingerprintThumbnail on 1,000 JPEG thumbnails of 256 px made by libvips from
//    varied pictures, against a bare libjpeg-turbo decode of the same bytes to RGB.
//    Bar: at most 2.5 × (the hashing costs about as much as the decode). Best of five
//    rounds each, taken in turn.
#include "bench_util.h"
#include "naive_grouping.h"

#include "app/services/declutter/declutter_result.h"
#include "app/services/declutter/fingerprint.h"
#include "mediakit/media_init.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <vips/vips.h>

#include <cstdio>
extern "C" {
#include <jpeglib.h>
}

#include <cmath>
#include <random>
#include <vector>

using namespace mv;
using namespace mv::declutter;

namespace {

// Measures the declutter rules and the thumbnail fingerprints, and checks the answers as well as
// the times. For the rules, one generated library goes through ours and baseline, which both bring
// their results into the same form, so that a plain comparison shows whether they agree before the
// ratio counts. For the fingerprints, the JPEGs are made up front, then decoded and fingerprinted
// in alternating rounds. main runs both parts and turns their outcomes into the exit code.
struct Lists {
    QStringList duplicates, similar, screenshots, largeVideos, blurry;
    std::int64_t reclaimable = 0;
    friend bool operator==(const Lists &, const Lists &) = default;
};

using naive::ids;
using naive::shown;

Lists ours(const QList<LibraryItem> &items, double *seconds) {
    QElapsedTimer timer;
    timer.start();
    // Building the item map counts towards our time as well.
    const DeclutterResult result(DeclutterResult::AssetMap(), itemMap(items), int(items.size()));
    // This call and the two below, whose answers are dropped, sit inside the timed part so that
    // whatever they work out when called is charged to us. The conversions for the comparison come
    // after the clock has been read.
    const std::int64_t reclaimable = result.reclaimableBytes();
    (void)result.largeVideos();
    (void)result.blurry();
    *seconds = timer.nsecsElapsed() / 1e9;
    // The values follow the order of the fields in Lists. Five of them have the same type, so a
    // swap would compile and show up only as a difference from the baseline.
    return {shown(result.duplicates()), shown(result.similar()), ids(result.screenshots()),
            ids(result.largeVideos()), ids(result.blurry()), reclaimable};
}

Lists baseline(const QList<LibraryItem> &items, double *seconds) {
    QElapsedTimer timer;
    timer.start();
    // Only the rules are timed; as in ours, the conversion to Lists stays outside.
    const naive::Lists lists = naive::lists(items);
    *seconds = timer.nsecsElapsed() / 1e9;
    return {shown(lists.duplicates), shown(lists.similar), ids(lists.screenshots),
            ids(lists.largeVideos), ids(lists.blurry), lists.reclaimable};
}

bool rules() {
    naive::LibraryShape shape;
    shape.photos = 45'000;
    shape.videos = 5'000;
    shape.videoFrameShare = 1.0;
    const QList<LibraryItem> items = naive::randomLibrary(shape, 2024);
    std::printf("rules: %lld items\n", static_cast<long long>(items.size()));
    // Shows the line before the long wait for the baseline even when stdout is buffered.
    std::fflush(stdout);

    double baseSeconds = 0;
    // Run once only: 45,000 photos alone make about 1.01 billion pairs.
    const Lists expected = baseline(items, &baseSeconds);
    // Larger than any real run, so the first run replaces it.
    double best = 1e9;
    Lists found;
    for (int run = 0; run < 5; ++run) {
        double s = 0;
        found = ours(items, &s);
        best = std::min(best, s);
    }
    std::printf("groups: %lld duplicate, %lld similar; %lld screenshots, %lld large videos, %lld blurry; "
                "%lld bytes reclaimable\n",
                static_cast<long long>(found.duplicates.size()), static_cast<long long>(found.similar.size()),
                static_cast<long long>(found.screenshots.size()), static_cast<long long>(found.largeVideos.size()),
                static_cast<long long>(found.blurry.size()), static_cast<long long>(found.reclaimable));
    // Compares the last run's lists. A difference fails the benchmark however fast ours was.
    if (!(found == expected)) {
        std::printf("!! the lists differ from the baseline's\n");
        return false;
    }
    // With a baseline of 20 s, ours may take 1 s.
    return bench::report("every list of 50,000 items", best, baseSeconds, 0.05);
}

// A varied picture: broad shapes, stripes and noise of its own, 512 × 384 or 384 × 512.
QByteArray thumbnailJpeg(std::mt19937 &rng) {
    // Every random value comes from the caller's generator, so each call gives another picture. An
    // added or removed draw changes all the pictures after it.
    std::uniform_real_distribution<double> u(0, 1);
    const bool portrait = u(rng) < 0.3;
    const int w = portrait ? 384 : 512, h = portrait ? 512 : 384;
    // fx and fy lie between 20 and 220, which makes waves of about 126 to 1,382 pixels; the
    // stripes are much finer.
    const double fx = 20 + 200 * u(rng), fy = 20 + 200 * u(rng), stripe = 2 + 10 * u(rng), noise = 40 * u(rng);
    const double phase[3] = {6 * u(rng), 6 * u(rng), 6 * u(rng)};
    std::normal_distribution<double> grain(0, 1);
    std::vector<uchar> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Without grain the value stays within 128 ± 95, that is 33 to 223. The grain can
                // push it past either end, and converting an out-of-range double to uchar is
                // undefined, hence the clamp.
                const double v = 128 + 70 * std::sin(x / fx + phase[c]) * std::cos(y / fy - phase[c]) +
                                 25 * std::sin((x + 2 * y) / stripe) + noise * grain(rng);
                rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] = uchar(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    // libvips takes its own copy here, so the image does not depend on rgb staying alive.
    VipsImage *image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    VipsImage *small = nullptr;
    QByteArray bytes;
    // With no height given, 256 bounds both sides: 512 × 384 becomes 256 × 192, and a portrait
    // picture 192 × 256.
    if (image && vips_thumbnail_image(image, &small, 256, nullptr) == 0) {
        void *buffer = nullptr;
        size_t length = 0;
        // libvips allocates the buffer and the caller owns it, so it is copied into bytes and then
        // released with g_free.
        if (vips_jpegsave_buffer(small, &buffer, &length, "Q", 85, nullptr) == 0) {
            bytes = QByteArray(static_cast<const char *>(buffer), qsizetype(length));
            g_free(buffer);
        }
    }
    if (small)
        g_object_unref(small);
    if (image)
        g_object_unref(image);
    // Empty when any libvips step failed; fingerprints() checks for that.
    return bytes;
}

// The reference: libjpeg-turbo's plain decode to RGB into a buffer kept across calls.
bool decodeRgb(const QByteArray &jpeg, std::vector<uchar> &out) {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_decompress, which can already report
    // errors. The standard one ends the process on a fatal error, so no failure comes back to the
    // caller.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    // The decoder reads from the caller's bytes without copying them, so jpeg must outlive the
    // decode.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Must come between reading the header, which sets a default colour space, and starting the
    // decompression, which fixes it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is known only once decompression has started. A 256 × 192 thumbnail has a
    // stride of 768 and fills 147,456 bytes.
    const size_t stride = size_t(info.output_width) * 3;
    out.resize(stride * info.output_height);
    // jpeg_read_scanlines advances output_scanline itself, which both picks the next row and ends
    // the loop.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool fingerprints() {
    mediakit::initMediaLibraries();
    std::mt19937 rng(99);
    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 1000; ++i) {
        // All thumbnails are made before any clock starts, so neither side pays for drawing or
        // encoding.
        jpegs.push_back(thumbnailJpeg(rng));
        if (jpegs.back().isEmpty()) {
            std::printf("!! libvips made no thumbnail: %s\n", vips_error_buffer());
            return false;
        }
    }
    std::printf("fingerprints: 1,000 thumbnails of 256 px\n");
    std::fflush(stdout);
    std::vector<uchar> buffer;
    double oursBest = 1e9, refBest = 1e9;
    int made = 0;
    // Takes in something from every decode and fingerprint and is printed at the end, so the
    // compiler cannot drop the timed work as unused. It is not compared with an expected value.
    std::uint64_t checksum = 0;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray &jpeg : jpegs) {
            decodeRgb(jpeg, buffer);
            checksum += buffer[buffer.size() / 2];
        }
        refBest = std::min(refBest, timer.nsecsElapsed() / 1e9);
        timer.restart();
        // Starts again in each round, so the check below sees the last round's count, not the sum
        // of five.
        made = 0;
        for (const QByteArray &jpeg : jpegs) {
            const std::optional<PhotoFingerprint> fp = fingerprintThumbnail(jpeg);
            made += fp ? 1 : 0;
            checksum += fp ? std::uint64_t(fp->hash) : 0;
        }
        oursBest = std::min(oursBest, timer.nsecsElapsed() / 1e9);
    }
    std::printf("fingerprinted %d of 1000 (checksum %llx)\n", made, static_cast<unsigned long long>(checksum));
    if (made != 1000) {
        std::printf("!! some thumbnails gave no fingerprint\n");
        return false;
    }
    // The times are seconds for 1,000 thumbnails, so multiplying by 1,000 gives microseconds for
    // one: 0.5 s becomes 500 us.
    return bench::report("fingerprintThumbnail per thumbnail", oursBest * 1e3, refBest * 1e3, 2.5, "us");
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Each result is stored before they are combined, so the rules still run when the fingerprints
    // fail.
    const bool fingerprintsOk = fingerprints();
    const bool rulesOk = rules();
    const bool ok = fingerprintsOk && rulesOk;
    std::printf("declutter_rules: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
