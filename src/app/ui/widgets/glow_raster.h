#pragma once

// The background glows worked out pixel by pixel: laid at a fraction of the screen's
// size with 8 bits below each 8-bit level, then scaled up and rounded through an
// ordered dither, so a faint ramp across a wide window shows no rings.

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSizeF>

#include <vector>

namespace mv {

// Colours with 8 bits below the 8-bit level (each channel is its value × 256), four
// channels a pixel in the byte order of a 32-bit RGB pixel: blue, green, red, unused.
struct WideImage {
    int width = 0, height = 0;
    std::vector<quint16> channels;
    void reset(int w, int h, const QColor &fill);
    // Sets the pixels of `box` (clipped to the image) to `fill`.
    void fill(const QRect &box, const QColor &fill);
    quint16 *row(int y) { return channels.data() + static_cast<std::size_t>(y) * width * 4; }
    const quint16 *row(int y) const { return channels.data() + static_cast<std::size_t>(y) * width * 4; }
};

// The glows of time T over `img`, which covers a box of `box` (each of its pixels stands
// for the part of the box under it): each glow's alpha falls linearly from `intensity`
// at its centre to 0 at its radius, later glows over earlier ones.
void layGlows(WideImage &img, QSizeF box, const QList<QColor> &colors, double intensity, double T);

// `src` scaled smoothly to fill `dst` (an opaque 32-bit image), each channel rounded to
// 8 bits through an 8 × 8 ordered dither. `rows` is scratch kept between calls. With
// `part`, only the pixels of dst inside it are worked out (the same values as a whole
// scaling gives them); the rest are left as they are.
void scaleDithered(const WideImage &src, QImage &dst, std::vector<quint16> &rows, const QRect &part = {});
// The pixels of a `dst` scaled from `src` that depend on the pixels of `box` in src.
QRect scaledReach(const QRect &box, QSize src, QSize dst);

} // namespace mv
