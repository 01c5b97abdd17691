#include "app/ui/devices/thumb_decode.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

// A JPEG whose bytes stop before its end marker is cut off: libjpeg would fill the
// missing rows with grey and call it a picture. Zero padding after the marker is
// allowed. (An end marker earlier on may be an embedded thumbnail's.)
bool jpegComplete(const QByteArray &bytes) {
    if (!bytes.startsWith("\xFF\xD8"))
        return true; // not a JPEG; its own reader judges it
    qsizetype end = bytes.size();
    while (end > 2 && bytes[end - 1] == '\0')
        --end;
    return end >= 4 && bytes[end - 2] == char(0xFF) && bytes[end - 1] == char(0xD9);
}

} // namespace

QImage decodeThumbnail(const QByteArray &bytes, QSize size, qreal ratio, int maxSide) {
    if (bytes.isEmpty() || !jpegComplete(bytes))
        return {};
    QByteArray data = bytes; // shared, not copied
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(ThumbDecodeLimits::kAllocationLimitMb);
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.width() > ThumbDecodeLimits::kMaxSide ||
        declared.height() > ThumbDecodeLimits::kMaxSide ||
        qint64(declared.width()) * declared.height() > ThumbDecodeLimits::kMaxDeclaredPixels)
        return {};
    QSize target;
    if (size.isEmpty()) {
        target = declared;
        if (std::max(declared.width(), declared.height()) > maxSide)
            target = declared.scaled(maxSide, maxSide, Qt::KeepAspectRatio);
    } else {
        const QSize device(std::max(1, int(std::ceil(size.width() * ratio))),
                           std::max(1, int(std::ceil(size.height() * ratio))));
        target = declared.scaled(device, Qt::KeepAspectRatioByExpanding);
        if (target.width() > declared.width() || target.height() > declared.height())
            target = declared; // never enlarged while decoding
    }
    reader.setScaledSize(target.expandedTo(QSize(1, 1)));
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    if (!size.isEmpty()) {
        // Centred and cropped to cover the tile.
        const QSize device(std::max(1, int(std::ceil(size.width() * ratio))),
                           std::max(1, int(std::ceil(size.height() * ratio))));
        const QSize cover = image.size().scaled(device, Qt::KeepAspectRatioByExpanding);
        if (cover != image.size())
            image = image.scaled(cover, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        image = image.copy((image.width() - device.width()) / 2, (image.height() - device.height()) / 2,
                           device.width(), device.height());
        image.setDevicePixelRatio(ratio);
    }
    return image;
}

QImage withRoundCorners(const QImage &image, qreal radius) {
    if (image.isNull() || radius <= 0)
        return image;
    QImage source = image;
    source.setDevicePixelRatio(1); // worked in the image's pixels; a copy only when it had another ratio
    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(source));
        p.drawRoundedRect(QRectF(out.rect()), radius, radius);
    }
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

QCoro::Task<QImage> decodeThumbnailOffThread(QByteArray bytes, QSize size, qreal ratio, int maxSide) {
    QFuture<QImage> future = QtConcurrent::run([bytes = std::move(bytes), size, ratio, maxSide] {
        return decodeThumbnail(bytes, size, ratio, maxSide);
    });
    QImage image = co_await future;
    co_return image;
}

} // namespace mv
