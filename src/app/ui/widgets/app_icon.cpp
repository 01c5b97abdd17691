/*
 * Renders embedded SVG icons in one colour and paints them to match font glyphs. paintKitIcon
 * picks the route by the kind of icon; the SVG route goes through paintAppIcon to appIconImage,
 * which asks rendererFor for a parsed drawing. Two caches in function statics save repeated work:
 * parsed renderers by name, which are never evicted, and finished images by name, pixel size and
 * colour.
 */
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/painted_icons.h"

#include "app/core/log.h"

#include <QCache>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QSvgRenderer>

#include <cmath>
#include <memory>

// Sits outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initIconResources()
{
    Q_INIT_RESOURCE(mv_icons);
}

namespace mv {

namespace {

// The icon font's glyphs fill about 20 of their 24 units; the SVGs fill their box.
constexpr double kSvgFill = 20.0 / 24.0;

QSvgRenderer *rendererFor(const char *name)
{
    static QHash<QByteArray, std::shared_ptr<QSvgRenderer>> renderers;
    static QSet<QByteArray> warned;
    const QByteArray key(name ? name : "");
    if (auto it = renderers.constFind(key); it != renderers.constEnd())
        return it->get();
    initIconResources();
    auto r = std::make_shared<QSvgRenderer>(QStringLiteral(":/mv/icons/%1.svg").arg(QString::fromLatin1(key)));
    if (!r->isValid()) {
        if (!warned.contains(key)) {
            warned.insert(key);
            Log::w(QStringLiteral("app"), QStringLiteral("icon \"%1\" is not embedded").arg(QString::fromLatin1(key)));
        }
        r.reset();
    }
    // A failed load is stored as a null pointer too, so a missing icon is looked up and logged
    // once.
    renderers.insert(key, r);
    return r.get();
}

} // namespace

QImage appIconImage(AppIcon icon, double px, const QColor &color, double dpr)
{
    // Size in device pixels, at least 1: 20 logical pixels at a ratio of 2 give 40.
    const int side = std::max(1, static_cast<int>(std::lround(px * dpr)));
    const QString key = QStringLiteral("%1|%2|%3").arg(QLatin1String(icon.name ? icon.name : "")).arg(side).arg(color.rgba(), 0, 16);
    static QCache<QString, QImage> cache(512);
    if (const QImage *hit = cache.object(key))
        return *hit;
    QSvgRenderer *r = rendererFor(icon.name);
    if (!r)
        return {};
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // Keep the drawing's own aspect inside the square.
        const QSizeF view = r->viewBoxF().size().isEmpty() ? QSizeF(16, 16) : r->viewBoxF().size();
        // A 16 by 8 drawing in a 40-pixel square becomes 40 by 20, placed 10 down.
        const QSizeF fit = view.scaled(QSizeF(side, side), Qt::KeepAspectRatio);
        r->render(&p, QRectF(QPointF((side - fit.width()) / 2, (side - fit.height()) / 2), fit));
        // The SVGs paint in currentColor (black here); keep their coverage, take the colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(img.rect(), color);
    }
    // Set only after drawing; any earlier, the painter would have worked in logical units instead
    // of the pixels used above.
    img.setDevicePixelRatio(dpr);
    // The cache owns its copy and may evict it, so the caller gets the local image.
    cache.insert(key, new QImage(img));
    return img;
}

void paintAppIcon(QPainter &p, const QRectF &box, AppIcon icon, double px, const QColor &color)
{
    const double drawn = px * kSvgFill;
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QImage img = appIconImage(icon, drawn, color, dpr);
    if (img.isNull())
        return;
    // For px 20 at a ratio of 1.25, the wanted 16.67 is rounded to 21 device pixels, which makes
    // 16.8 logical ones.
    const double side = img.width() / dpr; // whole device pixels: drawn without resampling
    const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, img);
    p.restore();
}

void paintKitIcon(QPainter &p, const QRectF &box, const KitIcon &icon, double px, const QColor &color)
{
    if (const auto *glyph = std::get_if<IconGlyph>(&icon))
        paintIcon(p, box, *glyph, px, color);
    else
        paintAppIcon(p, box, std::get<AppIcon>(icon), px, color);
}

QIcon kitQIcon(const KitIcon &icon, const QColor &color, double px)
{
    // Twice the logical size, matching the ratio of 2: px 18 gives 36 pixels, of which an SVG is
    // given 30.
    QImage image(QSize(int(std::ceil(px)), int(std::ceil(px))) * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintKitIcon(p, QRectF(0, 0, px, px), icon, px, color);
    p.end();
    return QIcon(QPixmap::fromImage(image));
}

} // namespace mv
