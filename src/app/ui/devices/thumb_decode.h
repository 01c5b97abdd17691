#pragma once

// Pictures from the thumbnail bytes devices and servers send. Those bytes are
// outside input: garbage, a cut-off file or a header declaring a huge picture
// decodes to a null image, never past the allocation limit.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QSize>

namespace mv {

struct ThumbDecodeLimits {
    // Pixels a header may declare; a device's thumbnail or preview is far smaller.
    static constexpr qint64 kMaxDeclaredPixels = 64LL * 1000 * 1000;
    static constexpr int kMaxSide = 16384;
    // What one decoded picture may take (QImageReader's allocation limit).
    static constexpr int kAllocationLimitMb = 64;
};

// The picture scaled to cover `size` (logical pixels) at `ratio`, decoded at no more
// than that where the format allows; with an empty `size` (the preview) at most
// `maxSide` on its longer side. Null for bytes that are not a whole picture.
QImage decodeThumbnail(const QByteArray &bytes, QSize size, qreal ratio, int maxSide = 1600);

// `image` with its corners cut round (`radius` in the image's own pixels, smoothed at
// the edge) and transparent outside them, so that a tile draws it with no clip. As it
// is for a radius of 0 or less, or a null image.
QImage withRoundCorners(const QImage &image, qreal radius);

// The same on a worker thread.
QCoro::Task<QImage> decodeThumbnailOffThread(QByteArray bytes, QSize size, qreal ratio, int maxSide = 1600);

} // namespace mv
