#pragma once

// Sample photos for the benchmarks that decode pictures (link Qt Gui to use it).

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QRandomGenerator>

namespace mv::bench {

// A w × h JPEG of gradients with random noise of up to `noise` levels per pixel, which
// compresses and decodes like a photo; more noise makes larger files.
// `seed`: the same picture every run (0: different noise each time).
inline QByteArray noisyJpeg(int w, int h, int noise, int quality = 90, quint32 seed = 0) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator seeded(seed);
    QRandomGenerator *rng = seed != 0 ? &seeded : QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(rng->bounded(noise));
            line[x] = qRgb((x / 16 + n) & 255, (y / 12 + n) & 255, ((x + y) / 28 + n) & 255);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

} // namespace mv::bench
