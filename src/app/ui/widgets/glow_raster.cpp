#include "app/ui/widgets/glow_raster.h"

#include "app/core/motion.h"

#include <algorithm>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MV_GLOW_AVX2 1
#endif

namespace mv {

namespace {

constexpr quint16 kTop = 255 * 256; // the widest channel value

// For each of `to` pixels along an axis, the two of `from` pixels it lies between and
// the weight (0..256) of the second: pixel centres map onto pixel centres, clamped at
// the ends, as a smooth scaled drawing places them.
struct Taps {
    std::vector<int> first, second;
    std::vector<quint32> weight;
};
Taps tapsFor(int from, int to)
{
    Taps t;
    t.first.resize(static_cast<std::size_t>(to));
    t.second.resize(static_cast<std::size_t>(to));
    t.weight.resize(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double f = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        const int a = static_cast<int>(f);
        t.first[i] = a;
        t.second[i] = std::min(a + 1, from - 1);
        t.weight[i] = static_cast<quint32>(std::lround((f - a) * 256));
    }
    return t;
}

// An 8 × 8 ordered dither: each cell's share of the 64 levels between two 8-bit
// values. Neighbouring cells are far apart in it, so a ramp turns into a fine, even
// texture instead of bands.
constexpr quint8 kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                 {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                 {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                 {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

#ifdef MV_GLOW_AVX2
// The second pass of the scaling sixteen pixels a step where the processor has AVX2:
// each channel by the same operations as the SSE2 steps (so the same values), from
// channel `i` while a whole step fits before `ib`; answers where it stopped.
__attribute__((target("avx2"))) int mixRowAvx2(const quint16 *a, const quint16 *b, const quint16 *only, quint32 v,
                                                quint32 w, const quint16 *pattern, uchar *out, int i, int ib)
{
    const __m256i va = _mm256_set1_epi16(static_cast<short>(v << 8)), vb = _mm256_set1_epi16(static_cast<short>(w << 8));
    const quint16 *first = only ? only : a;
    for (; i + 32 <= ib; i += 32) {
        __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + i));
        __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + i + 16));
        if (!only) {
            m0 = _mm256_add_epi16(_mm256_mulhi_epu16(m0, va),
                                  _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), vb));
            m1 = _mm256_add_epi16(
                _mm256_mulhi_epu16(m1, va),
                _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 16)), vb));
        }
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pattern + (i & 31)));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pattern + ((i + 16) & 31)));
        m0 = _mm256_srli_epi16(_mm256_adds_epu16(m0, d0), 8);
        m1 = _mm256_srli_epi16(_mm256_adds_epu16(m1, d1), 8);
        // The pack works within each half of the register: put the quarters back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(m0, m1), 0xD8));
    }
    return i;
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

void layGlows(WideImage &img, QSizeF box, const QList<QColor> &colors, double intensity, double T)
{
    const double w = box.width(), h = box.height();
    if (!(w > 0) || !(h > 0) || colors.isEmpty() || img.width <= 0 || img.height <= 0)
        return;
    const double r = motion::auroraRadius(w, h), a0 = std::clamp(intensity, 0.0, 1.0);
    if (!(r > 0) || !(a0 > 0))
        return;
    const double sx = w / img.width, sy = h / img.height;
    for (int i = 0; i < colors.size(); ++i) {
        const QPointF c = motion::auroraCentre(i, w, h, T);
        const QColor col = colors[i];
        const float wide[3] = {col.blueF() * kTop, col.greenF() * kTop, col.redF() * kTop};
        // Only the rows the circle reaches, and on each only the pixels its chord spans.
        const int y0 = std::max(0, static_cast<int>(std::floor((c.y() - r) / sy))),
                  y1 = std::min(img.height - 1, static_cast<int>(std::ceil((c.y() + r) / sy)));
        for (int y = y0; y <= y1; ++y) {
            quint16 *line = img.row(y);
            const double dy = (y + 0.5) * sy - c.y();
            if (!(dy * dy < r * r))
                continue;
            // Pixel centres (x + 0.5) · sx within half a chord of the centre; the test
            // on each keeps the edge exact.
            const double half = std::sqrt(r * r - dy * dy);
            const int x0 = std::max(0, static_cast<int>(std::floor((c.x() - half) / sx - 0.5))),
                      x1 = std::min(img.width - 1, static_cast<int>(std::ceil((c.x() + half) / sx - 0.5)));
            auto lay = [&](int x) {
                const double dx = (x + 0.5) * sx - c.x();
                const double d = std::sqrt(dx * dx + dy * dy);
                if (d >= r)
                    return;
                const float a = static_cast<float>(a0 * (1 - d / r)), keep = 1.f - a;
                quint16 *px = line + 4 * x;
                for (int k = 0; k < 3; ++k)
                    px[k] = static_cast<quint16>(std::min(wide[k] * a + px[k] * keep + 0.5f, float(kTop)));
            };
            int x = x0;
#ifdef __SSE2__
            // Two pixels a step, each value worked out by the same operations in the same
            // order as above (IEEE square root, division and products), so the same to the
            // bit; a pair the edge of the disc cuts is laid one pixel at a time.
            const __m128d half2 = _mm_set1_pd(0.5), sx2 = _mm_set1_pd(sx), cx2 = _mm_set1_pd(c.x()),
                          dy2 = _mm_set1_pd(dy * dy), r2 = _mm_set1_pd(r), one2 = _mm_set1_pd(1), a02 = _mm_set1_pd(a0);
            const __m128 wide4 = _mm_setr_ps(wide[0], wide[1], wide[2], 0.f), one4 = _mm_set1_ps(1.f),
                         round4 = _mm_set1_ps(0.5f), top4 = _mm_set1_ps(float(kTop));
            const __m128i zero = _mm_setzero_si128(), bias32 = _mm_set1_epi32(32768),
                          bias16 = _mm_set1_epi16(static_cast<short>(0x8000)),
                          alpha = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
            for (; x + 1 <= x1; x += 2) {
                const __m128d at = _mm_add_pd(_mm_cvtepi32_pd(_mm_setr_epi32(x, x + 1, 0, 0)), half2);
                const __m128d dx = _mm_sub_pd(_mm_mul_pd(at, sx2), cx2);
                const __m128d d = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), dy2));
                if (_mm_movemask_pd(_mm_cmplt_pd(d, r2)) != 3) {
                    lay(x);
                    lay(x + 1);
                    continue;
                }
                const __m128 a = _mm_cvtpd_ps(_mm_mul_pd(a02, _mm_sub_pd(one2, _mm_div_pd(d, r2))));
                quint16 *px = line + 4 * x;
                const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i *>(px));
                auto mix = [&](__m128i channels, __m128 ai) {
                    const __m128 m = _mm_add_ps(_mm_add_ps(_mm_mul_ps(wide4, ai),
                                                           _mm_mul_ps(_mm_cvtepi32_ps(channels), _mm_sub_ps(one4, ai))),
                                                round4);
                    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_min_ps(m, top4)), bias32);
                };
                const __m128i mixed = _mm_xor_si128(
                    _mm_packs_epi32(mix(_mm_unpacklo_epi16(was, zero), _mm_shuffle_ps(a, a, 0x00)),
                                    mix(_mm_unpackhi_epi16(was, zero), _mm_shuffle_ps(a, a, 0x55))),
                    bias16);
                // The fourth channel (opacity) is left as it was.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(px),
                                 _mm_or_si128(_mm_andnot_si128(alpha, mixed), _mm_and_si128(alpha, was)));
            }
#endif
            for (; x <= x1; ++x)
                lay(x);
        }
    }
}

void WideImage::reset(int w, int h, const QColor &fill)
{
    width = std::max(w, 0);
    height = std::max(h, 0);
    channels.resize(static_cast<std::size_t>(width) * height * 4);
    const quint16 px[4] = {static_cast<quint16>(fill.blue() * 256), static_cast<quint16>(fill.green() * 256),
                           static_cast<quint16>(fill.red() * 256), kTop};
    for (std::size_t i = 0; i < channels.size(); i += 4)
        std::copy(px, px + 4, channels.begin() + static_cast<std::ptrdiff_t>(i));
}

void WideImage::fill(const QRect &box, const QColor &fill)
{
    const QRect r = box & QRect(0, 0, width, height);
    if (r.isEmpty())
        return;
    const quint16 px[4] = {static_cast<quint16>(fill.blue() * 256), static_cast<quint16>(fill.green() * 256),
                           static_cast<quint16>(fill.red() * 256), kTop};
    for (int y = r.top(); y <= r.bottom(); ++y) {
        quint16 *line = row(y);
        for (int x = r.left(); x <= r.right(); ++x)
            std::copy(px, px + 4, line + 4 * x);
    }
}

QRect scaledReach(const QRect &box, QSize src, QSize dst)
{
    if (box.isEmpty() || src.isEmpty() || dst.isEmpty())
        return {};
    // A pixel of dst mixes the two pixels of src its centre lies between: widened by a
    // pixel of src each way, and by one of dst for rounding.
    const double kx = double(dst.width()) / src.width(), ky = double(dst.height()) / src.height();
    const int x0 = static_cast<int>(std::floor((box.left() - 1) * kx)) - 1,
              x1 = static_cast<int>(std::ceil((box.right() + 2) * kx)) + 1,
              y0 = static_cast<int>(std::floor((box.top() - 1) * ky)) - 1,
              y1 = static_cast<int>(std::ceil((box.bottom() + 2) * ky)) + 1;
    return QRect(QPoint(x0, y0), QPoint(x1, y1)) & QRect(QPoint(0, 0), dst);
}

// Done by hand in two passes: the glows fill the screen, and the painter's general path
// for a scaled image costs several times as much and keeps 8 bits only.
void scaleDithered(const WideImage &src, QImage &dst, std::vector<quint16> &rows, const QRect &part)
{
    const int sw = src.width, sh = src.height, dw = dst.width(), dh = dst.height();
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || dst.depth() != 32)
        return;
    const QRect want = part.isEmpty() ? dst.rect() : part & dst.rect();
    if (want.isEmpty())
        return;
    // Whole steps of four pixels, as a whole row takes them below (a step mixes in 16
    // bits, the last few pixels of a row one by one): a part gives each pixel the value
    // the whole scaling gives it.
    const int xa = want.left() & ~3, xb = std::min(dw, (want.right() + 4) & ~3), ya = want.top(), yb = want.bottom() + 1;
    // A step scales a few bands of the same sizes: the taps are worked out once per size.
    struct KeptTaps {
        int from = -1, to = -1;
        Taps taps;
    };
    thread_local KeptTaps keptAcross, keptDown;
    auto kept = [](KeptTaps &k, int from, int to) -> const Taps & {
        if (k.from != from || k.to != to) {
            k.taps = tapsFor(from, to);
            k.from = from;
            k.to = to;
        }
        return k.taps;
    };
    const Taps &across = kept(keptAcross, sw, dw), &down = kept(keptDown, sh, dh);
    const int n = 4 * dw; // channels in an output row
    // Each source row widened first, then each output row mixed from two of them: only
    // the rows and columns the part needs (the taps only grow along an axis).
    rows.resize(static_cast<std::size_t>(sh) * static_cast<std::size_t>(n));
    for (int y = down.first[ya]; y <= down.second[yb - 1]; ++y) {
        const quint16 *in = src.row(y);
        quint16 *out = rows.data() + static_cast<std::size_t>(y) * n;
        int x = xa;
#ifdef __SSE2__
        // Two pixels a step, exactly as below: a channel is split in its high and low
        // bytes, so that each product fits a signed 16-bit multiply-add, and the two
        // sums joined again. 32768 is taken off before the signed pack, and put back.
        const __m128i lowBytes = _mm_set1_epi16(0x00FF), bias32 = _mm_set1_epi32(32768),
                      bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
        auto widened = [&](int at) {
            const quint32 w = across.weight[at], v = 256 - w;
            const __m128i pair = _mm_unpacklo_epi16(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 4 * across.first[at])),
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 4 * across.second[at])));
            const __m128i weights = _mm_set1_epi32(static_cast<int>(v | (w << 16)));
            const __m128i high = _mm_madd_epi16(_mm_srli_epi16(pair, 8), weights),
                          low = _mm_madd_epi16(_mm_and_si128(pair, lowBytes), weights);
            return _mm_sub_epi32(_mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(high, 8), low), 8), bias32);
        };
        for (; x + 2 <= xb; x += 2)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x),
                             _mm_xor_si128(_mm_packs_epi32(widened(x), widened(x + 1)), bias16));
#endif
        for (; x < xb; ++x) {
            const quint32 w = across.weight[x], v = 256 - w;
            const quint16 *a = in + 4 * across.first[x], *b = in + 4 * across.second[x];
            for (int k = 0; k < 4; ++k)
                out[4 * x + k] = static_cast<quint16>((a[k] * v + b[k] * w) >> 8);
        }
    }
    const int ia = 4 * xa, ib = 4 * xb; // the part's channels in a row
    for (int y = ya; y < yb; ++y) {
        const quint16 *a = rows.data() + static_cast<std::size_t>(down.first[y]) * n;
        const quint16 *b = rows.data() + static_cast<std::size_t>(down.second[y]) * n;
        uchar *out = dst.scanLine(y);
        const quint32 w = std::min<quint32>(down.weight[y], 256), v = 256 - w;
        // The row's thresholds for eight pixels, each over its four channels: a fraction
        // of a level, centred in its 1/64 share.
        alignas(16) quint16 pattern[32];
        for (int i = 0; i < 32; ++i)
            pattern[i] = static_cast<quint16>(kBayer[y & 7][i / 4] * 4 + 2);
        static_assert(sizeof(pattern) / sizeof(pattern[0]) == 32, "a step reads 16 thresholds at 0 or 16");
        int i = ia;
#ifdef __SSE2__
        // Eight channels a step. A weight of 256 does not fit a 16-bit factor: then the
        // row is one of the two as it stands.
        const quint16 *only = w == 0 ? a : (w == 256 ? b : nullptr);
        const __m128i va = _mm_set1_epi16(static_cast<short>(v << 8)), vb = _mm_set1_epi16(static_cast<short>(w << 8));
        auto mixed = [&](int at) {
            const __m128i ta = _mm_loadu_si128(reinterpret_cast<const __m128i *>((only ? only : a) + at));
            const __m128i m = only ? ta
                                   : _mm_add_epi16(_mm_mulhi_epu16(ta, va),
                                                   _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at)), vb));
            const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern + (at & 31)));
            return _mm_srli_epi16(_mm_adds_epu16(m, d), 8);
        };
#ifdef MV_GLOW_AVX2
        // `ia` is a multiple of 16 (whole steps of four pixels): a step's thresholds start
        // at 0 or 16 of the pattern.
        if (hasAvx2())
            i = mixRowAvx2(a, b, only, v, w, pattern, out, i, ib);
#endif
        for (; i + 16 <= ib; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(mixed(i), mixed(i + 8)));
#endif
        for (; i < ib; ++i) {
            const quint32 m = (a[i] * v + b[i] * w) >> 8;
            out[i] = static_cast<uchar>(std::min<quint32>(m + pattern[i & 31], 0xFFFF) >> 8);
        }
    }
}

} // namespace mv
